#include "device/clock.h"

#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#ifndef QUORVANE_BUILD_TIME
#error QUORVANE_BUILD_TIME, seconds since the epoch, is set by the build
#endif

namespace quorvane::device {

WallTime buildTime() { return WallTime(std::chrono::seconds(QUORVANE_BUILD_TIME)); }

bool clockWrong(WallTime now) {
  // A day of slack: a build machine's clock a little ahead must not make a right one
  // wrong.
  return now < buildTime() - std::chrono::days(1);
}

std::string dayText(WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  if (::localtime_r(&secs, &local) == nullptr) return "an unknown day";
  return fmt::format("{} {:%B %Y}", local.tm_mday, local);
}

}  // namespace quorvane::device
