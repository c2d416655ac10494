// Work run in a child process, and how its end is told.
#include <signal.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/child.h"
#include "base/error.h"
#include "support/test_support.h"

namespace quorvane {
namespace {

TEST(Child, HandsBackTheAnswerOrSaysHowTheChildEnded) {
  // An answer larger than a pipe holds: the parent reads while the child writes.
  std::string big(1 << 20, 'x');
  EXPECT_EQ(runInChild([&] { return big; }).value(), big);
  EXPECT_EQ(runInChild([] { return std::string(); }).value(), "");

  struct Case {
    const char* name;
    std::function<std::string()> work;
    const char* said;
  };
  const Case cases[] = {
      {"killed", [] { ::raise(SIGKILL); return std::string("never"); }, "signal 9"},
      {"exited", [] { ::_exit(3); return std::string("never"); }, "status 3"},
  };
  for (const Case& c : cases) {
    auto got = runInChild(c.work);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_THAT(got.error().message(), ::testing::HasSubstr(c.said)) << c.name;
  }
  // Nothing the child did is left in this process.
  int inParent = 0;
  ASSERT_TRUE(runInChild([&] { inParent = 1; return std::string(); }).has_value());
  EXPECT_EQ(inParent, 0);

  // Work that may fail: a value (whatever its first byte) or the error's message.
  EXPECT_EQ(tryInChild([]() -> ErrorOr<std::string> { return "!not an error"; }).value(), "!not an error");
  EXPECT_EQ(tryInChild([]() -> ErrorOr<std::string> { return ""; }).value(), "");
  auto failed = tryInChild([]() -> ErrorOr<std::string> { return fail(Error("the disk is gone")); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "the disk is gone");
  auto killed = tryInChild([]() -> ErrorOr<std::string> { ::raise(SIGKILL); return "never"; });
  ASSERT_FALSE(killed.has_value());
  EXPECT_THAT(killed.error().message(), ::testing::HasSubstr("signal 9"));
}

}  // namespace
}  // namespace quorvane
