// Which file this program runs from, and its digest.
#pragma once

#include <string>

#include "base/error.h"

namespace quorvane::update {

// The path the kernel reports for the running executable (/proc/self/exe), links in
// it not yet resolved. After the file has been replaced, still the path it was run
// from, without the kernel's " (deleted)" mark.
Result<std::string> executablePath();

// `path` without a trailing " (deleted)", unless a file of exactly that name exists.
std::string withoutDeletedMark(std::string path);

// Resolves every symbolic link in `path`.
Result<std::string> resolveLinks(const std::string& path);

// executablePath() with every symbolic link resolved.
Result<std::string> executable();

// SHA-256 of the whole file at executable(), as 64 lower-case hexadecimal digits.
// After a self-update this is the new file's digest, though the old code still runs.
Result<std::string> SelfHash();

}  // namespace quorvane::update
