// Releases: the files of <data>/releases served as /downloads/quorvane-handheld/.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "server/request.h"
#include "server/web.h"

namespace quorvane::server {

inline constexpr std::string_view kReleasesPrefix = "/downloads/quorvane-handheld/";

// The answer to a GET or HEAD below kReleasesPrefix: a regular file inside the
// releases folder (symbolic links resolved, and not followed out of it), or 404.
Answer serveRelease(const std::string& dataDir, const Request& r);

// Writes a file below the releases folder atomically, making folders as needed.
Status writeRelease(const std::string& dataDir, std::string_view relativePath, std::string_view content);

}  // namespace quorvane::server
