// Dates as the screens say them.
#include <gtest/gtest.h>

#include "device/clock.h"
#include "support/test_support.h"

namespace quorvane::device {
namespace {

using testing::ScopedEnv;

// A day as the screens write it, in the device's own time zone.
TEST(Dates, TheDayInWords) {
  std::optional<ScopedEnv> tz(std::in_place, "TZ", "UTC");
  ::tzset();
  const auto day = std::chrono::sys_days(std::chrono::year(2026) / 12 / 8) + std::chrono::hours(14);
  EXPECT_EQ(dayText(device::WallTime(day)), "8 December 2026");
  EXPECT_EQ(dayText(device::WallTime(std::chrono::sys_days(std::chrono::year(1970) / 1 / 1))), "1 January 1970");
  tz.reset();
  ::tzset();
}

}  // namespace
}  // namespace quorvane::device
