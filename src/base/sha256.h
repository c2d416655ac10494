// SHA-256 through OpenSSL's EVP interface, which runs the processor's SHA instructions
// where it has them (SHA-NI, the ARMv8 crypto extensions). It reads no OpenSSL
// configuration file: the digest comes from the built-in default provider.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane {

// Incremental SHA-256. Feed with update(), then read hexDigest() once. Should OpenSSL
// fail to give SHA-256 at all (out of memory), the process ends: no caller could go on
// without the digest, and none may be handed a wrong one.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // 64 lower-case hexadecimal digits, most significant nibble first.
  std::string hexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// SHA-256 of a whole file, streamed; open and read errors are returned.
ErrorOr<std::string> sha256File(const std::string& path);

// SHA-256 of what is left to read from `fd`, read to its end; read errors name
// `pathForErrors`.
ErrorOr<std::string> sha256Fd(int fd, std::string_view pathForErrors);

}  // namespace quorvane
