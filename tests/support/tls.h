// Certificates made on the spot for tests that speak HTTPS to the local service.
#pragma once

#include <string>
#include <vector>

namespace quorvane::testing {

struct TestCertificates {
  std::string caPem;    // a certificate authority of its own
  std::string certPem;  // a server certificate it signed
  std::string keyPem;   // the server certificate's private key
};

// A new authority and a server certificate for `hosts` (IPv4 addresses or DNS names),
// valid from an hour ago for a day.
TestCertificates makeTestCertificates(const std::vector<std::string>& hosts = {"127.0.0.1", "localhost"});

}  // namespace quorvane::testing
