#include "device/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>

#include "base/child.h"
#include "base/files.h"
#include "base/log.h"
#include "base/quote.h"
#include "update/executable.h"

namespace quorvane::device {
namespace {

constexpr off_t maxLogSize = 1 << 20;

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : fallback;
}

// sha256Fd in a child process. OpenSSL's first digest sets up its whole table of
// algorithms, calling into code all over the library, and a daemon started now would
// keep those pages resident for the rest of its life; called while the process has one
// thread (at start).
ErrorOr<std::string> sha256InChild(int fd, std::string_view pathForErrors) {
  return tryInChild([&] { return sha256Fd(fd, pathForErrors); });
}

}  // namespace

bool isRelease() { return std::strcmp(releaseFlag, "true") == 0; }

std::string dataDir() {
  if (const char* v = std::getenv("QUORVANE_DATA"); v != nullptr && *v != '\0') return v;
  auto exe = update::executablePath();
  if (!exe) return "data";
  auto resolved = update::resolveLinks(*exe);
  return joinPath(dirName(resolved ? *resolved : *exe), "data");
}

std::string server() {
  std::string s = envOr("QUORVANE_SERVER", defaultServer);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string version() {
  if (!isRelease()) return "dev";
  // The digest is remembered in the data folder: reading megabytes of executable from
  // the card on every start would cost more than all the rest of starting.
  auto sum = update::RememberedSelfHash(joinPath(dataDir(), "executable.sha256"), sha256InChild);
  if (!sum) return "unknown";
  return sum->substr(0, 12);
}

Status checkDataDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return fail(errorf("cannot use the data folder {}: {}", quote(dir), std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return fail(errorf("the data folder {} is a file, not a folder", quote(dir)));
  if (::access(dir.c_str(), R_OK | W_OK | X_OK) != 0) {
    return fail(errorf("cannot use the data folder {}: {}", quote(dir), std::strerror(errno)));
  }
  return {};
}

void setupLog(const std::string& dir) {
  if (!makeDirs(dir, 0755)) return;
  std::string path = joinPath(dir, "quorvane.log");
  if (auto st = statPath(path); st && st->st_size > maxLogSize) {
    (void)std::rename(path.c_str(), (path + ".1").c_str());
  }
  auto fd = openFile(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!fd) return;
  attachLogFile(std::move(*fd));
}

}  // namespace quorvane::device
