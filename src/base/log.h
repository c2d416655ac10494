// The process-wide log.
//
// Every line is "YYYY/MM/DD HH:MM:SS <message>\n" in local time, written with one
// write(2) to the log file (once one is attached) and one to standard error, under
// one mutex, so lines from different threads never interleave and reach both places
// in the same order. There are no levels.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/unique_fd.h"

namespace quorvane {

// Attaches the file that every later line is also written to (the process keeps it
// open for good). Until then lines go to standard error alone.
void attachLogFile(UniqueFd file);

// Writes one log line. A trailing newline is added unless the message has one; line
// breaks and other control characters inside the message are written as escapes
// (\n, \r, \xNN), so that a message is always exactly one line.
void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// The line as it would be written now: the date-and-time prefix, the message on one
// line and a newline.
std::string formatLogLine(std::string_view message);

}  // namespace quorvane
