#include "update/executable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/sha256.h"

namespace quorvane::update {

std::string withoutDeletedMark(std::string path) {
  // Once a self-update has renamed a new file over ours, the kernel names our file
  // "<path> (deleted)". The path itself is what matters: it now holds the new file,
  // the one to hash and to execute again.
  constexpr std::string_view mark = " (deleted)";
  struct stat st {};
  if (path.ends_with(mark) && ::lstat(path.c_str(), &st) != 0) path.resize(path.size() - mark.size());
  return path;
}

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return fail(sysError("readlink", "/proc/self/exe", errno));
  if (static_cast<std::size_t>(n) == sizeof buf) return fail(sysError("readlink", "/proc/self/exe", ENAMETOOLONG));
  return withoutDeletedMark(std::string(buf, static_cast<std::size_t>(n)));
}

Result<std::string> resolveLinks(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return fail(sysError("realpath", path, errno));
  return std::string(resolved);
}

Result<std::string> executable() {
  auto path = executablePath();
  if (!path) return path;
  return resolveLinks(*path);
}

Result<std::string> SelfHash() {
  auto exe = executable();
  if (!exe) return exe;
  return sha256File(*exe);
}

}  // namespace quorvane::update
