#include "base/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

#include <fmt/chrono.h>

#include "base/files.h"
#include "base/text.h"

namespace quorvane {
namespace {

std::mutex logMutex;
UniqueFd logFile;  // guarded by logMutex

// A message's own line breaks and control characters would forge or split log lines
// (a file name or a service's answer can hold them): they are written as escapes.
void appendOnOneLine(std::string& line, std::string_view message) {
  for (char c : message) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if ((u < 0x20 && c != '\t') || u == 0x7f) {
      line += "\\x";
      appendHexByte(line, u);
    } else {
      line += c;
    }
  }
}

}  // namespace

void attachLogFile(UniqueFd file) {
  std::lock_guard lock(logMutex);
  logFile = std::move(file);
}

std::string formatLogLine(std::string_view message) {
  std::string line = fmt::format("{:%Y/%m/%d %H:%M:%S} ", fmt::localtime(::time(nullptr)));
  if (message.ends_with('\n')) message.remove_suffix(1);
  appendOnOneLine(line, message);
  line += '\n';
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
