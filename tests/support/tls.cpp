/*
 * Issues a throwaway authority and then a server certificate signed by it; the order matters,
 * since the second call needs the first's result.
 */
#include "support/tls.h"

#include <stdexcept>

#include "server/certificate.h"

namespace quorvane::testing {
namespace {

// Turns an error into an exception, so that makeTestCertificates never goes on with an unusable
// certificate.
server::IssuedCertificate made(ErrorOr<server::IssuedCertificate> result) {
  if (!result) throw std::runtime_error("making a test certificate: " + result.error().message());
  return std::move(*result);
}

}  // namespace

TestCertificates makeTestCertificates(const std::vector<std::string>& hosts) {
  const auto day = std::chrono::hours(24);
  server::IssuedCertificate authority =
      made(server::makeCertificate({.commonName = "Quorvane test authority", .validFor = day, .authority = true}));
  server::IssuedCertificate serving = made(server::makeCertificate(
      {.commonName = hosts.empty() ? "server" : hosts.front(), .hosts = hosts, .validFor = day}, &authority));
  return TestCertificates{authority.certPem, serving.certPem, serving.keyPem};
}

}  // namespace quorvane::testing
