// Which file this program runs from, and its digest.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sha256.h"

namespace quorvane::update {

// The path the kernel reports for the running executable (/proc/self/exe), links in
// it not yet resolved. After the file has been replaced, still the path it was run
// from, without the kernel's " (deleted)" mark.
ErrorOr<std::string> executablePath();

// `path` without a trailing " (deleted)", unless a file of exactly that name exists.
std::string withoutDeletedMark(std::string path);

// Resolves every symbolic link in `path`.
ErrorOr<std::string> resolveLinks(const std::string& path);

// executablePath() with every symbolic link resolved.
ErrorOr<std::string> executable();

// SHA-256 of the whole file at executable(), as 64 lower-case hexadecimal digits.
// After a self-update this is the new file's digest, though the old code still runs.
ErrorOr<std::string> SelfHash();

// SHA-256 of the code this process runs: the file it was started from, read through
// /proc/self/exe, which still reaches that file after another was renamed over its
// path. Read once per process (the running code never changes) and kept.
ErrorOr<std::string> RunningHash();

// The SHA-256 of the file at `path`, as sha256File gives it, kept in the file `memo`
// for that very file: its device, inode, size, modification and change times key the
// digest, so the file written again in place, or another one renamed over its path, is
// hashed afresh. A memo that is missing, damaged or for another file is replaced after
// hashing; one that cannot be read or written only costs the hashing. Nothing that a
// stale digest could mislead may rely on it: it names the version, while the
// self-update hashes the file itself.
//
// `hash` reads the open file as sha256Fd does (by default it is sha256Fd).
using FdHasher = std::function<ErrorOr<std::string>(int fd, std::string_view pathForErrors)>;
ErrorOr<std::string> rememberedDigest(const std::string& path, const std::string& memo, const FdHasher& hash = sha256Fd);

// SelfHash through rememberedDigest: the executable is not read again on every start.
ErrorOr<std::string> RememberedSelfHash(const std::string& memo, const FdHasher& hash = sha256Fd);

}  // namespace quorvane::update
