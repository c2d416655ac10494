#include "api/trust.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/quote.h"

namespace quorvane::api {

namespace embedded {
extern const std::string_view caBundle;
}

std::vector<std::string> systemBundleFiles() {
  return {
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu and their derivatives
      "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // the same, extracted
      "/etc/ssl/ca-bundle.pem",                             // openSUSE
      "/etc/ssl/cert.pem",                                  // Alpine and others
  };
}

std::string_view builtInBundle() { return embedded::caBundle; }

ErrorOr<TrustAnchors> findTrustAnchors(const TrustSource& source) {
  for (const std::string& path : source.bundleFiles) {
    // An empty file would leave nothing trusted and every request failing with a
    // message about certificates; the next place, or the built-in bundle, serves better.
    auto st = statPath(path);
    if (st && S_ISREG(st->st_mode) && st->st_size > 0) return TrustAnchors{.file = path, .pem = {}};
  }
  if (!source.builtIn.empty()) return TrustAnchors{.file = {}, .pem = source.builtIn};
  std::string places;
  for (const std::string& path : source.bundleFiles) places += (places.empty() ? "" : ", ") + quote(path);
  return fail(errorf("no CA certificates to check the service with: none at {} and none built in",
                     places.empty() ? "no place" : places));
}

}  // namespace quorvane::api
