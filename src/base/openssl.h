// OpenSSL as every module here uses it: without its configuration file.
#pragma once

namespace quorvane {

// Settles, before any other OpenSSL call, that OpenSSL never reads a configuration
// file (OPENSSL_CONF, the system's openssl.cnf): a file on the device must not change
// what TLS accepts nor which digests there are. The first call of many kinds (a TLS
// context, a digest through EVP) would otherwise load the file, so main calls this
// first and every user of OpenSSL here calls it before its own first call. Cheap, and
// once per process: it starts none of TLS, which an idle daemon would then keep in
// memory.
void refuseOpenSslConfig();

}  // namespace quorvane
