// Small file helpers over POSIX calls, with errors as values.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace quorvane {

// Joins two path pieces with one "/" (an empty piece adds nothing).
std::string joinPath(std::string_view a, std::string_view b);

// The shortest equivalent path by pure lexical processing: repeated "/" become one,
// "." elements go, ".." removes the element before it (never above the root of an
// absolute path), no trailing "/". The empty path gives ".".
std::string cleanPath(std::string_view path);

// The folder part of a path ("." when there is none).
std::string dirName(std::string_view path);

// open(2) with O_CLOEXEC; the error names the path.
Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode = 0);

// Writes every byte, retrying short writes and EINTR. Returns 0 or an errno value.
int writeAll(int fd, std::string_view bytes);

// The whole content of a file.
Result<std::string> readFile(const std::string& path);

// Reads at most `limit` bytes from fd (to its end when shorter).
Result<std::string> readUpTo(int fd, std::size_t limit, std::string_view pathForErrors);

// stat(2) / lstat(2).
Result<struct stat> statPath(const std::string& path);
Result<struct stat> lstatPath(const std::string& path);

// Modification time of a status in nanoseconds since the Unix epoch.
int64_t modTimeNanos(const struct stat& st);

// mkdir -p with the given mode for created folders.
Status makeDirs(const std::string& path, mode_t mode);

struct DirEntry {
  std::string name;
  bool isDir = false;  // a real folder, not a symbolic link to one
};

// The entries of a folder (without "." and ".."), sorted by name bytes. A folder whose
// entries cannot all be read gives what could be read.
Result<std::vector<DirEntry>> listDir(const std::string& path);

// Atomically replaces `path`: writes `bytes` to `tmpPath` (created or truncated with
// `mode`, before umask), flushes it to storage, closes it and renames it onto `path`.
// On a write or flush failure the temporary file is removed; a failed rename leaves it
// behind. Readers of `path` see the old content or the new, never a mix.
Status replaceFile(const std::string& path, const std::string& tmpPath, std::string_view bytes, mode_t mode);

}  // namespace quorvane
