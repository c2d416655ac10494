#include "base/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

#include "base/files.h"

namespace quorvane {
namespace {

std::mutex logMutex;
UniqueFd logFile;  // guarded by logMutex

}  // namespace

void attachLogFile(UniqueFd file) {
  std::lock_guard lock(logMutex);
  logFile = std::move(file);
}

std::string formatLogLine(std::string_view message) {
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = prefix;
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void logLine(std::string_view message) {
  std::string line = formatLogLine(message);
  std::lock_guard lock(logMutex);
  // A log that cannot be written has nowhere to report it; the line is dropped.
  if (logFile) (void)writeAll(logFile.get(), line);
  (void)writeAll(STDERR_FILENO, line);
}

}  // namespace quorvane
