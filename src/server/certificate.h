// X.509 certificates made on the spot with OpenSSL: the server's own self-signed one
// (tls_self_signed.h) and the authorities and server certificates that tests make.
// One builder for both, so that what a test trusts is made the way the server makes
// what it serves. Not part of the handheld client.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::server {

// A certificate and its private key, both PEM.
struct IssuedCertificate {
  std::string certPem;
  std::string keyPem;
};

struct CertificateRequest {
  std::string commonName;
  // Put in the subjectAltName: IPv4 addresses as IP entries, anything else as DNS names.
  std::vector<std::string> hosts;
  // Valid from this long before now (clocks differ a little) for `validFor` after now.
  std::chrono::seconds validBefore{std::chrono::hours(1)};
  std::chrono::seconds validFor{std::chrono::hours(24)};
  // An authority signs other certificates and serves nothing; any other certificate is
  // for a server only and can vouch for no other certificate.
  bool authority = false;
};

// A new ECDSA P-256 key and a certificate for it with a random serial number, signed
// with SHA-256 by `issuer` (an authority made here), or by its own key when null.
ErrorOr<IssuedCertificate> makeCertificate(const CertificateRequest& request,
                                           const IssuedCertificate* issuer = nullptr);

// True when `host` is an IPv4 address in dotted form.
bool isIPv4(std::string_view host);

}  // namespace quorvane::server
