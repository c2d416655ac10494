#include "update/executable.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/sha256.h"

namespace quorvane::update {

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return fail(sysError("readlink", "/proc/self/exe", errno));
  if (static_cast<std::size_t>(n) == sizeof buf) return fail(sysError("readlink", "/proc/self/exe", ENAMETOOLONG));
  return std::string(buf, static_cast<std::size_t>(n));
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
