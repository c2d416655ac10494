// Cancellation and deadlines of a Context.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/error.h"
#include "support/test_support.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

TEST(Context, DefaultNeverEnds) {
  Context ctx;
  EXPECT_FALSE(ctx.done());
  EXPECT_FALSE(ctx.sleepFor(1ms).has_value());
}

TEST(Context, CanEndOnlyWithAStopSourceOrADeadline) {
  std::stop_source source;
  EXPECT_FALSE(Context().canEnd());
  EXPECT_FALSE(Context(std::stop_token()).canEnd());
  EXPECT_TRUE(Context(source.get_token()).canEnd());
  EXPECT_TRUE(Context().withTimeout(1h).canEnd());
}

// Sleep has to return soon after the stop request, not after its full time.
TEST(Context, CancellationEndsSleepEarly) {
  std::stop_source source;
  Context ctx(source.get_token());
  // The thread holds source by reference. It is declared after source, so its destructor joins it
  // first, even when an ASSERT leaves the test early.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    source.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto err = ctx.sleepFor(30s);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->is(ErrCanceled));
  EXPECT_EQ(err->message(), "context canceled");
  // The bound lies far above the 20 ms until the stop and far below the 30 s asked for, so a slow
  // machine still passes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Context, DeadlineExpiresAndOnlyShortens) {
  Context ctx = Context().withTimeout(10ms);
  Context later = ctx.withTimeout(1h);
  // Asking for 1 h on a context with 10 ms left keeps the earlier deadline.
  EXPECT_EQ(ctx.deadline(), later.deadline());
  auto err = later.sleepFor(1h);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->is(ErrDeadlineExceeded));
  EXPECT_EQ(err->message(), "context deadline exceeded");
}

}  // namespace
}  // namespace quorvane
