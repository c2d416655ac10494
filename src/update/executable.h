// Which file this program runs from, and its digest.
#pragma once

#include <string>

#include "base/error.h"

namespace quorvane::update {

// The path the kernel reports for the running executable (/proc/self/exe), links in
// it not yet resolved.
Result<std::string> executablePath();

// Resolves every symbolic link in `path`.
Result<std::string> resolveLinks(const std::string& path);

// executablePath() with every symbolic link resolved.
Result<std::string> executable();

// SHA-256 of the whole file at executable(), as 64 lower-case hexadecimal digits.
// After a self-update this is the new file's digest, though the old code still runs.
Result<std::string> SelfHash();

}  // namespace quorvane::update
