/*
 * Runs OpenSSL's initialisation call once per process; concurrent first callers wait for it.
 */
#include "base/openssl.h"

#include <openssl/crypto.h>

#include <mutex>

namespace quorvane {

void refuseOpenSslConfig() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); });
}

}  // namespace quorvane
