// The sync screen against the in-process local service: its counts, each outcome of a
// pass, the firmware's caution, the clock, a pass waiting for the background sync, and
// a key the service echoes.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/flow_fixture.h"
#include "app/sync_screen.h"

namespace quorvane::app {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::ScopedEnv;
using testing::writeTestFile;
using namespace std::chrono_literals;

TEST_F(AppFlow, TheSyncScreenCountsTheSavesThenSaysWhatHappened) {
  writeTestFile(card / "saves_RA/Roms/GBA/Fire.srm", "fire save");
  writeTestFile(card / "Roms/GBA/Fire.gba", "game");
  screen.set([](ScreenState& s) { s.status.Background = "note"; });
  syncNow(Context(), data, device::Config{"", svc.key, "Pocket"}, fw, screen);
  auto states = history();
  states.erase(states.begin());  // the note
  ASSERT_GE(states.size(), 2u);
  ScreenState first = states.front();
  EXPECT_TRUE(first.busy);
  EXPECT_EQ(first.status, (ui::Status{.Device = "Pocket",
                                      .Headline = "Syncing…",
                                      .Tone = ui::Bright,
                                      .Lines = {},
                                      .Background = "note",
                                      .Hints = {{"B", "Exit"}}}));
  std::vector<std::vector<std::string>> progress;
  for (const ScreenState& s : states) {
    if (s.busy) progress.push_back(s.status.Lines);
  }
  // It counts up to every save before it says what happened.
  ASSERT_FALSE(progress.empty());
  EXPECT_THAT(progress.back(), ElementsAre("3 of 3 saves"));
  EXPECT_FALSE(states.back().busy);
  EXPECT_EQ(states.back().status, upToDate("Pocket", {"3 saves: 3 sent"}, "note"));
}

const std::string kStatesCaution = "Turn off loading save states as a game starts: that can undo a synced save.";

// A firmware that loads save states by itself (as muOS and Spruce do), on the stock
// card's layout.
class StatesLoadingFirmware : public firmware::Firmware {
 public:
  explicit StatesLoadingFirmware(std::shared_ptr<firmware::Firmware> inner) : inner_(std::move(inner)) {}
  std::string Name() const override { return "states loading"; }
  std::unique_ptr<firmware::Layout> Look() const override { return inner_->Look(); }
  std::vector<std::string> SaveRoots() const override { return inner_->SaveRoots(); }
  std::string Caution() const override { return kStatesCaution; }

 private:
  std::shared_ptr<firmware::Firmware> inner_;
};

TEST_F(AppFlow, TheFirmwaresCautionIsSaidAfterTheFirstPassThatEndsWellOnly) {
  auto cautious = std::make_shared<StatesLoadingFirmware>(fw);
  {
    // A pass that fails says what failed, and nothing else.
    ScopedEnv unreachable("QUORVANE_SERVER", "http://127.0.0.1:1");
    syncNow(Context(), data, device::Config{"http://127.0.0.1:1", svc.key, "Pocket"}, cautious, screen);
    EXPECT_THAT(screen.get().status.Lines, Not(Contains(kStatesCaution)));
  }
  syncNow(Context(), data, device::Config{"", svc.key, "Pocket"}, cautious, screen);
  EXPECT_THAT(screen.get().status.Lines, ElementsAre("2 saves: 2 sent", kStatesCaution));
  syncNow(Context(), data, device::Config{"", svc.key, "Pocket"}, cautious, screen);
  EXPECT_THAT(screen.get().status.Lines, ElementsAre("2 saves"));
}

TEST_F(AppFlow, EachOutcomeOfAPass) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string headline;
    ui::Color tone;
    std::function<void(const std::vector<std::string>&)> checkLines;
    std::vector<ui::Hint> hints;
    bool tokenKept;
  };
  const std::vector<ui::Hint> both{{"A", "Sync again"}, {"B", "Exit"}};
  std::optional<ScopedEnv> unreachable;
  Case cases[] = {
      {"nothing to do",
       [] {},
       "Up to date",
       ui::Green,
       [](auto& lines) { EXPECT_THAT(lines, ElementsAre("2 saves")); },
       both,
       true},
      {"a save that could not be synced",
       [&] { writeTestFile(card / "saves_RA/Roms/GBA/old/Zelda.srm", "a stale copy"); },
       "1 saves didn't sync",
       ui::Red,
       [](auto& lines) {
         ASSERT_EQ(lines.size(), 2u);
         EXPECT_EQ(lines[0], "2 saves");
         EXPECT_THAT(lines[1], StartsWith("gba/Zelda.srm: "));
         EXPECT_THAT(lines[1], ::testing::EndsWith("…"));
         EXPECT_LE(lines[1].size(), 90u + std::string("…").size());
       },
       both,
       true},
      {"needs a plan",
       [&] { ASSERT_TRUE(svc->setSwitches("alice", {.needsPlan = true}).has_value()); },
       "Quorvane needs a plan",
       ui::Amber,
       [](auto& lines) { EXPECT_THAT(lines, ElementsAre("Choose one at quorvane.com/plan, then sync again.")); },
       both,
       true},
      {"out of reach",
       [&] { unreachable.emplace("QUORVANE_SERVER", "http://127.0.0.1:" + std::to_string(testing::freePort())); },
       "Can't reach Quorvane",
       ui::Amber,
       [](auto& lines) {
         // In words, with what to do; nothing retries here, so no promise of it.
         EXPECT_THAT(lines, ElementsAre("The service didn't take the connection.",
                                        "Check that Wi-Fi is on, then sync again."));
       },
       both,
       true},
      {"the service fails",
       [&] {
         svc->injectFault({.method = "PROPFIND", .pathPrefix = "/saves/", .status = 500, .body = "<h1>oops</h1>"});
       },
       "Quorvane isn't working right now",
       ui::Amber,
       [](auto& lines) { EXPECT_THAT(lines, ElementsAre("It answered with error 500.", "Try again in a few minutes.")); },
       both,
       true},
      {"the storage is full",
       [&] {
         ASSERT_TRUE(svc->setSwitches("alice", {.storageFull = true}).has_value());
         writeTestFile(card / "saves_RA/Roms/GBA/Zelda.srm", "a newer zelda save");
       },
       "Your Quorvane storage is full",
       ui::Amber,
       [](auto& lines) {
         EXPECT_THAT(lines, ElementsAre("2 saves", "1 save didn't sync.",
                                        "Delete old versions at quorvane.com, or choose a bigger plan at "
                                        "quorvane.com/plan, then sync again."));
       },
       both,
       true},
      {"turned off on the website",
       [&] { ASSERT_TRUE(svc->setSwitches("alice", {.turnedOff = true}).has_value()); },
       "This handheld was turned off on the website",
       ui::Amber,
       [](auto& lines) { EXPECT_THAT(lines, ElementsAre("Link it again to keep syncing.")); },
       {{"A", "Link again"}, {"B", "Exit"}},
       false},
  };
  // The first pass sends both saves; each case then runs one more.
  syncNow(Context(), data, device::Config{"", svc.key, "Pocket"}, fw, screen);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    linkWith("Pocket");
    c.arrange();
    screen.set([](ScreenState& s) { s.status.Background = "note"; });
    syncNow(Context(), data, device::Config{"", svc.key, "Pocket"}, fw, screen);
    unreachable.reset();
    svc->clearFaults();
    ASSERT_TRUE(svc->setSwitches("alice", {}).has_value());
    ::unlink((card / "saves_RA/Roms/GBA/old/Zelda.srm").c_str());
    ScreenState s = screen.get();
    EXPECT_FALSE(s.busy);
    EXPECT_EQ(s.status.Headline, c.headline);
    EXPECT_EQ(s.status.Tone, c.tone);
    c.checkLines(s.status.Lines);
    EXPECT_EQ(s.status.Hints, c.hints);
    EXPECT_EQ(s.status.Device, "Pocket");
    EXPECT_EQ(s.status.Background, "note");
    device::Config after = device::loadConfig(data);
    EXPECT_EQ(after.Token, c.tokenKept ? svc.key : "");
    EXPECT_EQ(after.DeviceName, "Pocket");
  }
}

// A certificate that cannot be checked reads as the network being down unless the
// screen says better: with a clock before this program's build, that the clock is
// wrong; with a right one, that the certificate could not be checked.
TEST_F(AppFlow, ARefusedCertificateWithAClockIn1970SaysTheClockIsWrong) {
  // A service whose authority this handheld does not trust: libcurl refuses it, as it
  // refuses any certificate "not yet valid" on a clock that stands in 1970.
  testing::LocalService tls(testing::Tls::On);
  ScopedEnv server("QUORVANE_SERVER", tls->baseURL());
  struct Case {
    device::WallTime now;
    std::string headline;
    std::vector<std::string> lines;
  } cases[] = {
      {device::WallTime{}, "The clock is wrong",
       {"This handheld thinks it's " + device::dayText(device::WallTime{}) + ", so it can't check the service's certificate.",
        "Set the date and time, then sync again."}},
      {std::chrono::system_clock::now(), "Can't reach Quorvane safely",
       {"The service's certificate couldn't be checked.",
        "Wi-Fi that wants you to sign in first can do this. Sign in, then sync again."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headline);
    syncNow(Context(), data, device::Config{"", tls.key, "Pocket"}, fw, screen, [&] { return c.now; });
    ScreenState s = screen.get();
    EXPECT_EQ(s.status.Headline, c.headline);
    EXPECT_EQ(s.status.Lines, c.lines);
  }
}

// While the daemon's pass holds the lock, the screen says what the pass waits for, and
// leaving the app ends the wait at once.
TEST_F(AppFlow, APassWaitingForTheBackgroundSyncSaysSoAndBackEndsTheWait) {
  {
    testing::HeldPassLock daemon(data);
    ASSERT_TRUE(daemon.locked());
    std::jthread pass([&] { syncNow(Context(), data, device::Config{"", svc.key, "Pocket"}, fw, screen); });
    ASSERT_TRUE(screen.waitUntil(
        [](const ScreenState& s) { return s.busy && s.status.Lines == std::vector<std::string>{std::string(waitingForOtherPass)}; },
        10s));
    EXPECT_EQ(screen.get().status.Headline, "Syncing…");
    daemon.release();
    pass.join();
  }
  EXPECT_EQ(screen.get().status, upToDate("Pocket", {"2 saves: 2 sent"}, ""));
  const int listings = svc->requestCount("PROPFIND");

  testing::HeldPassLock daemon(data);
  std::stop_source leave;
  std::jthread pass([&] { syncNow(Context(leave.get_token()), data, device::Config{"", svc.key, "Pocket"}, fw, screen); });
  ASSERT_TRUE(screen.waitUntil(
      [](const ScreenState& s) { return s.status.Lines == std::vector<std::string>{std::string(waitingForOtherPass)}; }, 10s));
  leave.request_stop();
  // The lock is still held: only the cancellation can end the wait.
  ASSERT_TRUE(screen.waitUntil([](const ScreenState& s) { return !s.busy; }, 10s));
  pass.join();
  EXPECT_EQ(svc->requestCount("PROPFIND"), listings) << "the cancelled pass listed nothing";
}

// A service that echoes the device key in every text it can send (failure bodies, a
// listing it breaks, a redirect's Location) and in every form (escaped, in another case,
// without its prefix, across the cut of a long body). The screen (and so every
// screenshot, drawn from nothing else) never shows the key in any of its forms.
TEST_F(AppFlow, AnEchoedKeyIsNeverOnTheScreen) {
  const std::string basic = "quorvane:" + svc.key;
  const std::vector<std::string> forms{svc.key, testing::base64(svc.key), basic, testing::base64(basic)};
  std::string echo = "key " + svc.key;
  std::string longBody;
  for (const auto& [form, body] : testing::echoedKeyForms(svc.key)) {
    if (body.size() < 1000) {
      echo += " | " + body;
    } else {
      longBody = body;
    }
  }
  auto fault = [](std::string method, int status, std::string body) {
    server::Fault f;
    f.method = std::move(method);
    f.pathPrefix = "/saves/";
    f.status = status;
    f.body = std::move(body);
    return f;
  };
  server::Fault redirect = fault("PUT", 301, echo);
  redirect.headers = {{"Location", "http://127.0.0.1:1/" + echo}};
  const std::vector<server::Fault> faults{fault("PUT", 500, echo), fault("PROPFIND", 503, echo),
                                              fault("PROPFIND", 207, "<multistatus><response>" + echo + "</x>"),
                                              redirect, fault("PUT", 500, longBody)};
  for (const server::Fault& f : faults) {
    SCOPED_TRACE(f.method + " " + std::to_string(f.status));
    svc->clearFaults();
    svc->injectFault(f);
    writeTestFile(card / "saves_RA/Roms/GBA/Zelda.srm", "changed for " + std::to_string(f.status));
    syncNow(Context(), data, device::Config{"", svc.key, "Pocket"}, fw, screen);
    EXPECT_NE(screen.get().status.Headline, "Up to date") << "the service's text never reached the screen";
  }
  std::vector<ScreenState> states = history();
  ASSERT_FALSE(states.empty());
  for (const ScreenState& s : states) {
    std::vector<std::string> texts{s.status.Device, s.status.Headline, s.status.Background};
    texts.insert(texts.end(), s.status.Lines.begin(), s.status.Lines.end());
    for (const ui::Hint& h : s.status.Hints) texts.insert(texts.end(), {h.Button, h.Label});
    for (const std::string& text : texts) {
      for (const std::string& form : forms) EXPECT_THAT(text, Not(HasSubstr(form)));
      EXPECT_TRUE(testing::noKeyIn(text, svc.key)) << text;
    }
  }
}

}  // namespace
}  // namespace quorvane::app
