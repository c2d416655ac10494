// Which certificates vouch for the service. The system's bundle where the system has
// one; otherwise the bundle compiled into this program (release builds carry Debian's
// ca-certificates), since a handheld's firmware may ship without any. Either way peer
// and host name verification stay on, and QUORVANE_EXTRA_CA only adds to the choice.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::api {

// The usual places of a system's CA bundle, in the order they are looked at.
std::vector<std::string> systemBundleFiles();

// The PEM bundle compiled into this build; empty when it was built without one.
std::string_view builtInBundle();

// Where to look for trust anchors. Tests name their own places and bundle.
struct TrustSource {
  std::vector<std::string> bundleFiles = systemBundleFiles();
  // Must outlive every request made with it (the compiled-in bundle always does).
  std::string_view builtIn = builtInBundle();
};

// What connections trust: a bundle file of the system's, or PEM text.
struct TrustAnchors {
  std::string file;  // when not empty, this file
  std::string_view pem;  // otherwise these certificates
};

// The first of source.bundleFiles that is a regular file with content; else the
// built-in bundle; fails, naming every place looked at, when there is neither.
ErrorOr<TrustAnchors> findTrustAnchors(const TrustSource& source);

}  // namespace quorvane::api
