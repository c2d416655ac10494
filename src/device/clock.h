// The wall clock against the time this program was built. A handheld without a clock
// battery starts at 1970 or at its firmware's build date; no certificate is valid yet
// then, and every secure connection fails as if the network were down.
#pragma once

#include <chrono>
#include <string>

namespace quorvane::device {

using WallTime = std::chrono::system_clock::time_point;

// When this program's source was last committed (or, without git, when the build was
// configured; SOURCE_DATE_EPOCH, when set, in place of either): a moment the real
// time is surely past.
WallTime buildTime();

// True when `now` lies more than a day before buildTime(): such a clock is wrong.
bool clockWrong(WallTime now);

// The day of `t` in local time as the screen says it: "1 January 1970".
std::string dayText(WallTime t);

}  // namespace quorvane::device
