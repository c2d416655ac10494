#include "base/sha256.h"

#include <fcntl.h>
// The one-shot SHA-256 functions, not EVP: fetching a digest through EVP starts
// OpenSSL's provider machinery, which touches a megabyte or more of its tables and code
// that an idle daemon would then keep resident. These run the same assembly.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "base/files.h"

namespace quorvane {

struct Sha256::Impl {
  SHA256_CTX ctx;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { SHA256_Init(&impl_->ctx); }

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { SHA256_Update(&impl_->ctx, bytes.data(), bytes.size()); }

std::string Sha256::hexDigest() {
  unsigned char md[SHA256_DIGEST_LENGTH];
  constexpr unsigned int len = SHA256_DIGEST_LENGTH;
  SHA256_Final(md, &impl_->ctx);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 0xf];
  }
  return hex;
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hexDigest();
}

Result<std::string> sha256Fd(int fd, std::string_view pathForErrors) {
  Sha256 h;
  char buf[128 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", pathForErrors, errno));
    }
    if (n == 0) break;
    h.update(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  return h.hexDigest();
}

Result<std::string> sha256File(const std::string& path) {
  auto fd = openFile(path, O_RDONLY);
  if (!fd) return fail(fd.error());
  return sha256Fd(fd->get(), path);
}

}  // namespace quorvane
