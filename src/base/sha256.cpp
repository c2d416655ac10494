#include "base/sha256.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "base/openssl.h"
#include "base/text.h"

namespace quorvane {

namespace {

// OpenSSL could not give SHA-256 (out of memory, in practice). No caller can go on
// without the digest, and none may be handed a wrong one.
[[noreturn]] void digestFailed(const char* step) {
  std::fprintf(stderr, "quorvane: SHA-256: %s failed (OpenSSL error %lu)\n", step, ERR_peek_last_error());
  std::abort();
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() {
  // Fetching the digest would otherwise load the configuration file first, and one
  // that names other providers leaves no SHA-256 at all.
  refuseOpenSslConfig();
  impl_ = std::make_unique<Impl>();
  if (impl_->ctx == nullptr) digestFailed("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) digestFailed("EVP_DigestInit_ex");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()) != 1) digestFailed("EVP_DigestUpdate");
}

std::string Sha256::hexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, md, &len) != 1) digestFailed("EVP_DigestFinal_ex");
  return hexOf(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hexDigest();
}

ErrorOr<std::string> sha256Fd(int fd, std::string_view pathForErrors) {
  Sha256 h;
  char buf[128 * 1024];
  auto read = readPieces(fd, buf, SIZE_MAX, pathForErrors, [&](std::string_view piece) { h.update(piece); });
  if (!read) return fail(read.error());
  return h.hexDigest();
}

ErrorOr<std::string> sha256File(const std::string& path) {
  auto fd = openFile(path, O_RDONLY);
  if (!fd) return fail(fd.error());
  return sha256Fd(fd->get(), path);
}

}  // namespace quorvane
