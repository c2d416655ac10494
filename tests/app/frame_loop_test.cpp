// The app's frame loop with its tasks: passes asked for, linking again, Back during a
// pass, updates, an unsupported firmware and the screenshot.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/flow_fixture.h"
#include "ui/png.h"

namespace quorvane::app {
namespace {

using ::testing::ElementsAre;
using testing::fileExists;
using testing::readTestFile;
using testing::ScopedEnv;
using namespace std::chrono_literals;

// Fixture that runs App::run on a second thread while the test thread plays the user: it pushes
// input through out, watches app.screen() and holds or releases the pass lock to freeze a pass
// where it is needed. The App is a local of each test and goes before the fixture does, so a test
// waits for the loop to return before it ends.
class FrameLoop : public AppFlow {
 protected:
  AppOptions options() {
    AppOptions o;
    o.dir = data;
    o.fw = fw;
    o.hooks = hooks();
    // A short frame interval gives the loop many turns within a test, so waits counted in polls
    // end quickly.
    o.frameInterval = 2ms;
    return o;
  }
  // Runs the frame loop on a thread of its own, as the main thread would.
  void start(App& app) {
    runner = std::jthread([&] {
      // The result is stored before the flag is set, so a test that has seen returned as true may
      // read ending, which is not atomic.
      ending = app.run(out);
      returned.store(true);
    });
  }
  // Polls the flag instead of joining, so a loop that keeps running gives false after the limit.
  bool waitReturned(std::chrono::milliseconds limit = 20s) {
    return testing::eventually([&] { return returned.load(); }, limit);
  }

  testing::ScriptedOutput out;
  std::atomic<bool> returned{false};
  Ending ending = Ending::Back;
  // Declared last, so it is destroyed and joined first, while out, returned and ending still exist
  // for the thread.
  std::jthread runner;
};

TEST_F(FrameLoop, ConfirmAsksForAPassOnlyWhenNoPairingShowsAndNoPassRuns) {
  App app(options());
  start(app);
  ASSERT_TRUE(app.screen().waitUntil(hasPairing, 10s));
  out.push(ui::InputConfirm);
  // Without this wait, a count of zero could just mean that the loop had not read the press yet.
  ASSERT_TRUE(out.waitConsumed());
  EXPECT_EQ(app.requests().accepted(), 0) << "confirm on the pairing screen";

  // Another process's pass holds the lock: the first pass waits, busy.
  testing::HeldPassLock other(data);
  ASSERT_TRUE(other.locked());
  // Claimed while the lock is held, so the handheld is linked but its first pass cannot get past
  // waiting.
  ASSERT_TRUE(svc->claimPairing(app.screen().get().pairing->Code, "alice", "Pocket").has_value());
  ASSERT_TRUE(app.screen().waitUntil([](const ScreenState& s) { return s.busy && !s.pairing; }, 10s));
  out.push(ui::InputConfirm);
  ASSERT_TRUE(out.waitConsumed());
  EXPECT_EQ(app.requests().accepted(), 0) << "confirm during a pass";
  other.release();
  auto finished = [](const ScreenState& s) { return !s.busy && s.status.Headline == "Up to date"; };
  ASSERT_TRUE(app.screen().waitUntil(finished, 20s));

  // On the finished screen: one pass, and at most one more for presses that came
  // before it marked the record busy; the rest are dropped.
  testing::HeldPassLock again(data);
  // With the lock held again, a pass asked for here cannot finish between the presses and make
  // room for another.
  out.push(ui::InputConfirm);
  out.push(ui::InputConfirm);
  out.push(ui::InputConfirm);
  ASSERT_TRUE(out.waitConsumed());
  int asked = app.requests().accepted();
  EXPECT_GE(asked, 1);
  EXPECT_LE(asked, 2);
  again.release();
  // The screen said "Up to date" before the presses too, so waiting for that alone could match the
  // old state; the requests have to be idle first.
  ASSERT_TRUE(app.requests().waitIdle(20s));
  ASSERT_TRUE(app.screen().waitUntil(finished, 20s));
  EXPECT_EQ(app.screen().get().status.Lines, std::vector<std::string>{"2 saves"});

  out.push(ui::InputBack);
  ASSERT_TRUE(waitReturned());
  EXPECT_EQ(ending, Ending::Back);
}

// Turned off on the website, A links the handheld again, there and then.
TEST_F(FrameLoop, OnTheTurnedOffScreenALinksAgain) {
  linkWith("Pocket");
  // Switched off before the app starts, so the app meets it with a token that was valid when
  // saved.
  ASSERT_TRUE(svc->setSwitches("alice", {.turnedOff = true}).has_value());
  App app(options());
  start(app);
  ASSERT_TRUE(app.screen().waitUntil(
      [](const ScreenState& s) { return s.status.Headline == "This handheld was turned off on the website"; }, 20s));
  // Polled, so the test does not depend on whether the token is erased before or after the
  // headline appears.
  ASSERT_TRUE(testing::eventually([&] { return device::loadConfig(data).Token.empty(); }));
  ASSERT_TRUE(svc->setSwitches("alice", {}).has_value());
  out.push(ui::InputConfirm);
  ASSERT_TRUE(app.screen().waitUntil(hasPairing, 20s)) << "A did not start linking";
  ASSERT_TRUE(svc->claimPairing(app.screen().get().pairing->Code, "alice", "Pocket Again").has_value());
  ASSERT_TRUE(app.screen().waitUntil(
      [](const ScreenState& s) { return !s.busy && !s.pairing && s.status.Headline == "Up to date"; }, 20s));
  device::Config cfg = device::loadConfig(data);
  EXPECT_FALSE(cfg.Token.empty());
  // The new name shows that the second claim was saved, not that the first link's "Pocket" was
  // left in place.
  EXPECT_EQ(cfg.DeviceName, "Pocket Again");
  EXPECT_EQ(app.screen().get().status.Device, "Pocket Again");
  out.push(ui::InputBack);
  ASSERT_TRUE(waitReturned());
}

// The offline screen while linking tries again by itself offers no A: a press starts no
// second linking beside the first.
TEST_F(FrameLoop, ConfirmOnTheOfflineScreenWhileLinkingDoesNothing) {
  // The failing pairing request keeps a code from appearing, which leaves a headline on the screen
  // while linking is still under way.
  svc->injectFault({.method = "POST", .pathPrefix = "/v1/devices/pairings", .status = 503});
  App app(options());
  start(app);
  ASSERT_TRUE(app.screen().waitUntil([](const ScreenState& s) { return !s.status.Headline.empty(); }, 20s));
  out.push(ui::InputConfirm);
  ASSERT_TRUE(out.waitConsumed());
  EXPECT_EQ(app.requests().accepted(), 0);
  out.push(ui::InputBack);
  ASSERT_TRUE(waitReturned());
}

TEST_F(FrameLoop, BackDuringAPassEndsTheLoopAtOnceAndThePassIsCancelled) {
  linkWith("Pocket");
  testing::HeldPassLock other(data);
  App app(options());
  start(app);
  ASSERT_TRUE(app.screen().waitUntil([](const ScreenState& s) { return s.busy; }, 10s));
  out.push(ui::InputBack);
  ASSERT_TRUE(waitReturned()) << "the pass still waits for the lock; the loop must not";
  EXPECT_EQ(ending, Ending::Back);
  // Cancelled before the lock is released: in the other order the pass could get the lock and
  // start uploading first.
  app.cancel();
  other.release();
  // The pass ends without sending anything once it has the lock.
  ASSERT_TRUE(app.screen().waitUntil([](const ScreenState& s) { return !s.busy; }, 20s));
  EXPECT_EQ(svc->requestCount("PUT"), 0);
}

TEST_F(FrameLoop, AnUpdateWhileThePairingCodeShowsRestartsAtOnce) {
  std::atomic<bool> pairingShown{false};
  AppOptions o = options();
  // Holds the update back until the test has seen the code; checking ctx as well lets the hook end
  // if the app is cancelled first.
  o.update = [&](const Context& ctx) -> ErrorOr<bool> {
    while (!pairingShown.load() && !ctx.done()) std::this_thread::sleep_for(1ms);
    return true;
  };
  App app(std::move(o));
  start(app);
  ASSERT_TRUE(app.screen().waitUntil(hasPairing, 10s));
  pairingShown.store(true);
  ASSERT_TRUE(waitReturned());
  EXPECT_EQ(ending, Ending::Update);
  // The code is still up and no config was written, so the restart did not wait for linking to
  // finish.
  EXPECT_TRUE(app.screen().get().pairing.has_value());
  EXPECT_FALSE(fileExists(data + "/config.json"));
}

// A failed check (no network yet, a clock still wrong) is tried again minutes later,
// not at the next start.
TEST_F(FrameLoop, AFailedUpdateCheckIsTriedAgainAfterAFewMinutes) {
  std::atomic<int> checks{0};
  AppOptions o = options();
  o.fw = nullptr;
  o.updateRetry = 300ms;
  o.update = [&](const Context&) -> ErrorOr<bool> {
    // fetch_add returns the old value: the first call sees 0 and fails, the second sees 1 and
    // reports an update, leaving the count at 2.
    if (checks.fetch_add(1) == 0) return fail(Error("GET \"https://quorvane.com/downloads\": not yet valid"));
    return true;
  };
  App app(std::move(o));
  start(app);
  ASSERT_TRUE(waitReturned());
  EXPECT_EQ(ending, Ending::Update);
  EXPECT_EQ(checks.load(), 2);
  // One recorded wait of exactly updateRetry: the second check came after the pause, and none
  // followed the success.
  EXPECT_THAT(waits.waits(), ElementsAre(300ms));
}

TEST_F(FrameLoop, AnUpdateDuringAPassWaitsUntilItsOutcomeIsShown) {
  linkWith("Pocket");
  testing::HeldPassLock other(data);
  std::atomic<bool> passRunning{false};
  AppOptions o = options();
  // Becomes ready only once the pass is known to be busy, so the update cannot win before the pass
  // starts.
  o.update = [&](const Context& ctx) -> ErrorOr<bool> {
    while (!passRunning.load() && !ctx.done()) std::this_thread::sleep_for(1ms);
    return true;
  };
  App app(std::move(o));
  start(app);
  ASSERT_TRUE(app.screen().waitUntil([](const ScreenState& s) { return s.busy; }, 10s));
  passRunning.store(true);
  // Polls are counted only from here, since earlier turns would not have had an update to hold
  // back.
  ASSERT_TRUE(testing::eventually([&] { return app.updateReady(); }));
  // Several turns of the loop see the update and the pass: it keeps going.
  ASSERT_TRUE(out.waitPolls(5));
  EXPECT_FALSE(returned.load());
  other.release();
  ASSERT_TRUE(waitReturned());
  EXPECT_EQ(ending, Ending::Update);
  ScreenState s = app.screen().get();
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.status.Headline, "Up to date");
  // The state alone would not show that the outcome was drawn, so the last frame put out is
  // compared pixel by pixel.
  auto frames = out.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(testing::samePixels(frames.back(), testing::statusFrame(s.status))) << "the outcome was on the screen";
}

TEST_F(FrameLoop, WithoutASupportedFirmwareOnlyTheNoticeAndExit) {
  AppOptions o = options();
  o.fw = nullptr;
  App app(std::move(o));
  start(app);
  ASSERT_TRUE(out.waitPolls(2));
  out.push(ui::InputConfirm);
  ASSERT_TRUE(out.waitConsumed());
  EXPECT_EQ(app.requests().accepted(), 0);
  ui::Status notice{.Device = "",
                    .Headline = "This handheld's firmware isn't supported yet",
                    .Tone = ui::Amber,
                    .Lines = {"Quorvane syncs saves on Knulli, Batocera, ROCKNIX, muOS, MinUI, Spruce, the stock "
                              "firmware, EmuDeck and RetroArch on a PC."},
                    .Background = "",
                    .Hints = {{"B", "Exit"}}};
  EXPECT_EQ(app.screen().get().status, notice);
  auto frames = out.frames();
  // The loop polled several times and took a press, yet drew once: an unchanged state gives no new
  // frame.
  ASSERT_EQ(frames.size(), 1u) << "nothing changed after the first frame";
  EXPECT_TRUE(testing::samePixels(frames.front(), testing::statusFrame(notice)));
  out.push(ui::InputBack);
  ASSERT_TRUE(waitReturned());
  // Linking begins with a POST, so none means that it was never tried.
  EXPECT_EQ(svc->requestCount("POST"), 0);
}

TEST_F(FrameLoop, TheScreenshotHoldsTheLatestFrameAndIsNotRewrittenWhileNothingChanges) {
  const std::string shot = home / "frame.png";
  ScopedEnv env("QUORVANE_SCREENSHOT", shot);
  AppOptions o = options();
  // Without a firmware the notice stays put, so no pass or pairing changes the frame during the
  // test.
  o.fw = nullptr;
  App app(std::move(o));
  start(app);
  ASSERT_TRUE(testing::eventually([&] { return fileExists(shot); }));
  ASSERT_TRUE(out.waitPolls(3));
  struct stat first {};
  ASSERT_EQ(::stat(shot.c_str(), &first), 0);
  // The mask drops the file type bits and keeps the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ((first.st_mode & 07777), 0600u);
  EXPECT_EQ(readTestFile(shot), ui::EncodePng(out.frames().back()).value());
  ASSERT_TRUE(out.waitPolls(10));
  struct stat still {};
  ASSERT_EQ(::stat(shot.c_str(), &still), 0);
  // A file replaced by a new one would normally show another inode, even with the same bytes in
  // it.
  EXPECT_EQ(still.st_ino, first.st_ino);
  EXPECT_EQ(out.frames().size(), 1u);

  app.screen().set([](ScreenState& s) { s.status.Headline = "Changed"; });
  ASSERT_TRUE(testing::eventually([&] { return out.frames().size() == 2; }));
  // The frame counts as soon as it is put out; two more polls take the loop past that turn before
  // the file is read.
  ASSERT_TRUE(out.waitPolls(2));
  EXPECT_EQ(readTestFile(shot), ui::EncodePng(out.frames().back()).value());
  out.push(ui::InputBack);
  ASSERT_TRUE(waitReturned());
}

}  // namespace
}  // namespace quorvane::app
