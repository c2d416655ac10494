// The certificate the service makes for itself when it listens on a network address
// and was given none: a self-signed one in <data>/tls/, made on the first start and
// used from then on, so that a device trusts it once (QUORVANE_EXTRA_CA pointing at a
// copy of cert.pem) and the service's traffic on the LAN is never plain text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::server {

struct SelfSigned {
  std::string certFile, keyFile;  // <data>/tls/cert.pem and key.pem (mode 0600)
  std::string certPem, keyPem;
  std::string fingerprint;  // SHA-256 of the certificate, "AB:CD:..." as browsers show it
  bool made = false;        // made by this call (else read from the files)
  // Hosts the service is reached at that a reused certificate does not name: clients
  // that use them refuse it. Removing the tls folder makes a new one at the next start.
  std::vector<std::string> missingHosts;
};

// True for 127.0.0.0/8 and "localhost": addresses no other machine can reach.
bool isLoopbackHost(std::string_view host);

// The host of an address such as "https://saves.home.arpa:8443/x"; empty when none.
std::string hostOfURL(std::string_view url);

// The certificate of <dataDir>/tls/, made for `hosts` (IPv4 addresses or DNS names,
// all in its subjectAltName) when the folder holds none. Valid for ten years, with an
// ECDSA P-256 key.
ErrorOr<SelfSigned> selfSignedCertificate(const std::string& dataDir, const std::vector<std::string>& hosts);

// The hosts a certificate for a service listening on `listenHost` (and reached at
// `publicURL`, when set) must name: those two, the machine's own IPv4 addresses when
// it listens on all of them (0.0.0.0), and 127.0.0.1 and localhost.
std::vector<std::string> hostsToCertify(std::string_view listenHost, std::string_view publicURL);

}  // namespace quorvane::server
