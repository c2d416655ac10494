// The daemon's schedule, driven by a fake clock, and the real daemon end to end.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/http.h"
#include "api/store.h"
#include "app/linking.h"
#include "base/files.h"
#include "base/log.h"
#include "base/sha256.h"
#include "device/config.h"
#include "device/pass.h"
#include "cli/daemon.h"
#include "firmware/anbernic.h"
#include "server/server.h"
#include "boot/background.h"
#include "support/services.h"
#include "support/test_support.h"
#include "update/update.h"

namespace quorvane::cli {
namespace {

using device::Config;
using device::loadConfig;
using device::saveConfig;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::readTestFile;
using testing::TempDir;
using testing::writeTestFile;
using Clock = DaemonLoop::Clock;

class Schedule : public ::testing::Test {
 protected:
  void SetUp() override {
    writeTestFile(card / "Roms/GBA/Zelda.gba", "");
    writeTestFile(save, "v0");
    ASSERT_TRUE(makeDirs(dir, 0755).has_value());
    link("key");
    loop.emplace(dir, firmware::NewAnbernic({card.path()}),
                 DaemonLoop::Hooks{
                     .now = [this] { return clock; },
                     .pass =
                         [this](const Config& cfg) -> ErrorOr<engine::Result> {
                           EXPECT_EQ(cfg.Token, expectedToken);
                           passes.push_back(clock);
                           if (duringPass) duringPass();
                           if (answers.empty()) return engine::Result{};
                           auto next = answers.front();
                           answers.erase(answers.begin());
                           // The pass (device::runPass, in the daemon's child) signs a
                           // device turned off out before it answers.
                           if (!next && next.error().is(api::ErrTurnedOff)) device::signOut(dir, cfg);
                           return next;
                         },
                     .updateAndRestart =
                         [] {
                           ADD_FAILURE() << "development builds never update";
                           return true;
                         },
                     .release = false,
                 });
    auto fd = openFile(dir + "/test.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_TRUE(fd.has_value());
    attachLogFile(std::move(*fd));
  }
  void TearDown() override { attachLogFile(UniqueFd()); }

  void link(const std::string& token) {
    ASSERT_TRUE(saveConfig(dir, Config{"", token, "Pocket"}).has_value());
  }
  // Runs one turn and advances the clock by the sleep it asks for.
  Clock::duration turn() {
    auto sleep = loop->turn();
    clock += sleep;
    return sleep;
  }
  // Changes the save so that its snapshot differs.
  void touchSave() {
    writeTestFile(save, "v" + std::to_string(++edits));
    testing::setModTime(save, 1'800'000'000'000'000'000 + edits);
  }
  std::string log() { return readTestFile(dir + "/test.log"); }

  TempDir card;
  testing::ScopedEnv server{"QUORVANE_SERVER", std::nullopt};
  std::string dir = card / "data";
  std::string save = card / "saves_RA/Roms/GBA/Zelda.srm";
  Clock::time_point clock = Clock::time_point(1000h);
  int edits = 0;
  std::vector<Clock::time_point> passes;
  std::vector<ErrorOr<engine::Result>> answers;  // what the next passes return, in order
  std::function<void()> duringPass;
  std::string expectedToken = "key";  // what every pass must be given
  std::optional<DaemonLoop> loop;
};

TEST_F(Schedule, FirstLinkedTurnSyncsAtOnceThenEveryThreeMinutes) {
  EXPECT_EQ(turn(), 5s);
  ASSERT_EQ(passes.size(), 1u);
  for (int i = 0; i < 37; ++i) turn();  // three minutes of quiet turns, and one
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_EQ(passes[1] - passes[0], 185s);  // the first turn that begins after the deadline
  EXPECT_EQ(log(), "");  // quiet passes and turns write nothing
}

TEST_F(Schedule, ChangeSyncsOnTheFirstQuietTurnAfterIt) {
  turn();
  touchSave();
  turn();  // sees the change: pending
  EXPECT_EQ(passes.size(), 1u);
  turn();  // quiet: the pass runs
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_EQ(passes[1] - passes[0], 10s);
}

TEST_F(Schedule, ChangesAtEveryTurnHoldThePassUntilThePeriodicDeadline) {
  turn();
  for (int i = 0; i < 40; ++i) {
    touchSave();
    turn();
  }
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_EQ(passes[1] - passes[0], 185s);
}

TEST_F(Schedule, FailureRetriesAfterThirtySeconds) {
  answers.push_back(fail(Error("connection refused")));
  answers.push_back(fail(Error("connection refused")));
  for (int i = 0; i < 15; ++i) turn();
  ASSERT_EQ(passes.size(), 3u);
  EXPECT_EQ(passes[1] - passes[0], 35s);
  EXPECT_EQ(passes[2] - passes[1], 35s);
  EXPECT_THAT(testing::splitLines(log()), ElementsAre(HasSubstr(" sync failed: connection refused"),
                                                      HasSubstr(" sync failed: connection refused")));
}

TEST_F(Schedule, TurnedOffClearsTheTokenAndStopsSyncing) {
  answers.push_back(fail(wrap("uploading gba/Zelda.srm", api::ErrTurnedOff)));
  EXPECT_EQ(turn(), 5s);
  EXPECT_THAT(log(), HasSubstr(" signed out on the website\n"));
  Config cfg = loadConfig(dir);
  EXPECT_EQ(cfg.Token, "");
  EXPECT_EQ(cfg.DeviceName, "Pocket");
  // Unlinked: three-minute turns, no passes, the pending change kept for later.
  touchSave();
  EXPECT_EQ(turn(), 180s);
  EXPECT_EQ(turn(), 180s);
  EXPECT_EQ(passes.size(), 1u);
}

TEST_F(Schedule, ALinkSavedBetweenTurnsIsReadAtTheNextTurn) {
  answers.push_back(fail(api::ErrTurnedOff));
  turn();                    // signed out: the daemon clears the key
  EXPECT_EQ(turn(), 180s);   // unlinked
  expectedToken = "new";     // the app links again, with a key as long as the old one
  link("new");
  EXPECT_EQ(turn(), 5s);
  EXPECT_EQ(passes.size(), 2u);
}

TEST_F(Schedule, TurnedOffWithATokenThatStaysWaitsLikeAnyPass) {
  // The token could not be cleared (a card remounted read-only): the configuration
  // still reads as linked, and the daemon must not ask the service every 5 seconds.
  answers.push_back(fail(api::ErrTurnedOff));
  answers.push_back(fail(api::ErrTurnedOff));
  turn();
  link("key");
  for (int i = 0; i < 36; ++i) turn();  // three minutes
  EXPECT_EQ(passes.size(), 1u);
  turn();
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_EQ(passes[1] - passes[0], 185s);
}

TEST_F(Schedule, DownloadsOfThePassAreNotAChange) {
  engine::Result downloaded;
  downloaded.Saves = 1;
  downloaded.Downloaded = {"gba/New.srm"};
  answers.push_back(downloaded);
  duringPass = [this] { writeTestFile(card / "saves_RA/Roms/GBA/New.srm", "downloaded"); };
  turn();
  duringPass = nullptr;
  turn();
  turn();
  EXPECT_EQ(passes.size(), 1u);
}

// The emulator saves while a pass that writes nothing ends, after it looked at the
// save: the change is not taken for the pass's own and waits for no periodic pass.
TEST_F(Schedule, AChangeDuringAPassThatWroteNothingSyncsAtTheNextQuietTurn) {
  duringPass = [this] { touchSave(); };
  turn();
  duringPass = nullptr;
  turn();  // quiet since the pass: the change is due
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_EQ(passes[1] - passes[0], 5s);
  turn();
  turn();
  EXPECT_EQ(passes.size(), 2u);  // the second pass changed nothing: back to quiet turns
}

TEST_F(Schedule, FailedPassKeepsTheChangeCounted) {
  turn();
  touchSave();
  answers.push_back(fail(Error("offline")));
  turn();  // pending
  turn();  // pass fails
  turn();  // nothing new: waits for the retry
  EXPECT_EQ(passes.size(), 2u);
}

TEST(ScheduleUpdates, EverySixHoursInReleaseBuildsOnly) {
  for (bool release : {true, false}) {
    TempDir card;
    ASSERT_TRUE(makeDirs(card / "data", 0755).has_value());  // unlinked: update checks still run
    Clock::time_point clock(1000h);
    int checks = 0;
    DaemonLoop loop(card / "data", firmware::NewAnbernic({card.path()}),
                    DaemonLoop::Hooks{.now = [&] { return clock; },
                                      .pass = [](const Config&) -> ErrorOr<engine::Result> { return engine::Result{}; },
                                      .updateAndRestart =
                                          [&] {
                                            ++checks;
                                            return true;
                                          },
                                      .release = release});
    while (clock < Clock::time_point(1000h + 13h)) clock += loop.turn();
    EXPECT_EQ(checks, release ? 3 : 0) << (release ? "release" : "development");
  }
}

// A check that fails (no network yet after boot, a clock still wrong) comes again a
// few minutes later, not six hours later; once one gets through, six hours again.
TEST(ScheduleUpdates, AFailedCheckComesAgainWithinMinutes) {
  TempDir card;
  ASSERT_TRUE(makeDirs(card / "data", 0755).has_value());
  Clock::time_point clock(1000h);
  std::vector<Clock::time_point> checks;
  DaemonLoop loop(card / "data", firmware::NewAnbernic({card.path()}),
                  DaemonLoop::Hooks{.now = [&] { return clock; },
                                    .pass = [](const Config&) -> ErrorOr<engine::Result> { return engine::Result{}; },
                                    .updateAndRestart =
                                        [&] {
                                          checks.push_back(clock);
                                          return checks.size() > 2;  // the first two fail
                                        },
                                    .release = true});
  while (clock < Clock::time_point(1000h + 7h)) clock += loop.turn();
  ASSERT_EQ(checks.size(), 4u);
  EXPECT_LE(checks[1] - checks[0], 10min);
  EXPECT_GE(checks[1] - checks[0], updateRetryInterval);
  EXPECT_LE(checks[2] - checks[1], 10min);
  EXPECT_GE(checks[3] - checks[2], updateInterval);
}

TEST(PassInChild, HandsBackWhatThePassReturned) {
  engine::Result full;
  full.Saves = 7;
  full.At = engine::Time(std::chrono::nanoseconds(1'797'334'475'469'787'962));
  full.Uploaded = {"gba/a.srm", ""};
  full.Downloaded = {"snes/b.srm", "snes/\xe9t\xe9 (Latin-1 card).srm", std::string("\0gba/marked", 11)};
  full.Conflicts = {std::string("nes/with\nline\0break", 20)};
  full.Waiting = {"psx/c.mcr"};
  full.Errors = {"gb/d.sav: read: no such file", std::string(100'000, 'e')};
  auto got = passInChild([&]() -> ErrorOr<engine::Result> { return full; });
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Saves, full.Saves);
  EXPECT_EQ(got->At, full.At);
  EXPECT_EQ(got->Uploaded, full.Uploaded);
  EXPECT_EQ(got->Downloaded, full.Downloaded);
  EXPECT_EQ(got->Conflicts, full.Conflicts);
  EXPECT_EQ(got->Waiting, full.Waiting);
  EXPECT_EQ(got->Errors, full.Errors);

  auto off = passInChild([]() -> ErrorOr<engine::Result> { return fail(wrap("list gba", api::ErrTurnedOff)); });
  ASSERT_FALSE(off.has_value());
  EXPECT_TRUE(off.error().is(api::ErrTurnedOff));

  auto failed = passInChild([]() -> ErrorOr<engine::Result> { return fail(Error("list gba: offline")); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "list gba: offline");
  EXPECT_FALSE(failed.error().is(api::ErrTurnedOff));
  auto latin1 = passInChild([]() -> ErrorOr<engine::Result> { return fail(Error("read snes/\xe9t\xe9.srm: EIO")); });
  ASSERT_FALSE(latin1.has_value());
  EXPECT_EQ(latin1.error().message(), "read snes/\xe9t\xe9.srm: EIO");

  // A pass that crashes fails that pass, not the daemon.
  auto crashed = passInChild([]() -> ErrorOr<engine::Result> {
    ::raise(SIGKILL);
    return engine::Result{};
  });
  ASSERT_FALSE(crashed.has_value());
  EXPECT_THAT(crashed.error().message(), HasSubstr("signal 9"));
}

// The real executable.
class RealDaemon : public ::testing::Test {
 protected:
  explicit RealDaemon(testing::Tls tls = testing::Tls::Off) : service(tls) {}

  void SetUp() override {
    writeTestFile(card / "Roms/GBA/Zelda.gba", "");
    ASSERT_TRUE(makeDirs(card / "data", 0755).has_value());
    testing::ScopedEnv s("QUORVANE_SERVER", service->baseURL());
    ASSERT_TRUE(saveConfig(card / "data", Config{"", key, "Pocket"}).has_value());
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "the daemon ended on its own";
    }
  }
  void start(const std::string& exe) {
    pid = ::fork();
    if (pid == 0) {
      int log = ::open((card / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, STDERR_FILENO);
      ::setenv("QUORVANE_DATA", (card / "data").c_str(), 1);
      ::setenv("QUORVANE_SERVER", service->baseURL().c_str(), 1);
      ::setenv("QUORVANE_FIRMWARE", "anbernic", 1);
      ::setenv("QUORVANE_CARDS", card.path().c_str(), 1);
      for (const auto& [name, value] : extraEnv) ::setenv(name.c_str(), value.c_str(), 1);
      if (!service.caFile.empty()) ::setenv(api::kExtraTrustVariable, service.caFile.c_str(), 1);
      ::execl(exe.c_str(), exe.c_str(), "daemon", nullptr);
      ::_exit(127);
    }
  }
  // True once the daemon's log holds `text` (the log may not exist yet).
  bool logHas(const std::string& text) {
    auto log = readFile(card / "data/quorvane.log");
    return log && log->find(text) != std::string::npos;
  }
  // True while the daemon's main thread sleeps: in the pause between turns, or while it
  // waits for a pass's child or for the service.
  bool daemonSleeping() const {
    auto stat = readFile(fmt::format("/proc/{}/stat", pid));
    if (!stat) return false;
    auto paren = stat->rfind(')');
    return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'S';
  }
  // Waits until the daemon's first pass has written state.json and the daemon sleeps. A
  // save written afterwards is a change the next turns see, also when the pass was still
  // ending: a pass that wrote no save takes no change for its own.
  bool waitForFirstPass() {
    return testing::eventually([&] { return testing::fileExists(card / "data/state.json") && daemonSleeping(); }, 20s);
  }
  // A copy of the release flavour at card/bin/quorvane, and a newer release of it
  // published on the service. Returns the copy's path; `newHash` is the release's digest.
  std::string publishNewerRelease(std::string& original, std::string& newHash) {
    std::string exe = card / "bin/quorvane";
    original = readTestFile(QUORVANE_RELEASE_EXE);
    writeTestFile(exe, original);
    EXPECT_EQ(::chmod(exe.c_str(), 0755), 0);
    std::string newer = original + "\n-- release 2 --\n";
    newHash = sha256Hex(newer);
    EXPECT_TRUE(service->writeReleaseFile("v2/quorvane", newer).has_value());
    EXPECT_TRUE(service
                    ->writeReleaseFile("latest.json", "{\"" + std::string(update::architecture) + "\": {\"sha256\": \"" +
                                                          newHash + "\", \"size\": " + std::to_string(newer.size()) +
                                                          ", \"path\": \"v2/quorvane\"}}")
                    .has_value());
    return exe;
  }
  testing::LocalService service;
  const std::string& key = service.key;
  TempDir card;
  pid_t pid = -1;
  std::vector<std::pair<std::string, std::string>> extraEnv;  // for the daemon's process
};

TEST_F(RealDaemon, SaveWrittenOnTheCardReachesTheService) {
  start(QUORVANE_EXE);
  // The first turn runs a pass at once.
  ASSERT_TRUE(waitForFirstPass());
  auto written = std::chrono::steady_clock::now();
  writeTestFile(card / "saves_RA/Roms/GBA/Zelda.srm", "saved in game");
  ASSERT_TRUE(testing::eventually([&] { return service->content("alice", "gba/Zelda.srm").has_value(); }, 20s))
      << readTestFile(card / "stderr");
  EXPECT_LT(std::chrono::steady_clock::now() - written, 15s);
  EXPECT_EQ(service->content("alice", "gba/Zelda.srm").value(), "saved in game");
  // The daemon logs the pass once it is over, a moment after the upload arrived.
  EXPECT_TRUE(testing::eventually([&] { return logHas("sync: 1 saves, up [gba/Zelda.srm]"); }, 20s))
      << readTestFile(card / "data/quorvane.log");
}

// Each firmware's boot hook, chosen by its adapter and written where the app writes it
// (the system's folders below a root of the test's own), run as its init runs it once
// the card holding the program is there, starts the real daemon with the variables the
// app gave it, and a save changed afterwards reaches the service; with the program gone,
// nothing stays running.
TEST_F(RealDaemon, EachFirmwaresBootHookStartsTheDaemonAndItSyncsAChange) {
  struct Case {
    std::string firmware;
    std::string card;                     // below the root: where the firmware finds it
    std::string exe, game, save, remote;  // below the card
    std::vector<std::string> boot;        // how the init runs the hook, below the root
  } cases[] = {
      {"knulli", "userdata", "roms/ports/quorvane/quorvane", "roms/gba/Zelda.gba", "saves/gba/Zelda.srm",
       "gba/Zelda.srm", {"userdata/system/custom.sh", "start"}},
      {"batocera", "userdata", "roms/ports/quorvane/quorvane", "roms/snes/Kirby.sfc", "saves/snes/Kirby.srm",
       "snes/Kirby.srm", {"userdata/system/custom.sh", "start"}},
      {"rocknix", "storage", "roms/ports/quorvane/quorvane", "roms/snes/Mario.sfc", "roms/snes/Mario.srm",
       "snes/Mario.srm", {"storage/.config/autostart/quorvane.sh"}},
      {"muos", "mnt/mmc", "MUOS/application/Quorvane/quorvane", "ROMS/GBA/Metroid.gba",
       "MUOS/save/file/mGBA/Metroid.srm", "gba/Metroid.srm", {"mnt/mmc/MUOS/init/quorvane.sh"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firmware);
    TempDir root;
    const std::string cardRoot = root / c.card;
    writeTestFile(cardRoot + "/" + c.game, "game");
    for (const char* folder : {"userdata/system", "storage/.config", "mnt/mmc/MUOS", "run"}) {
      ASSERT_TRUE(makeDirs(root / folder, 0755).has_value());
    }
    const std::string data = root / "data";
    ASSERT_TRUE(makeDirs(data, 0755).has_value());
    {
      testing::ScopedEnv s("QUORVANE_SERVER", service->baseURL());
      ASSERT_TRUE(saveConfig(data, Config{"", key, "Pocket"}).has_value());
    }
    // Installed while the program's card is not there yet: what Install starts ends.
    const std::string exe = cardRoot + "/" + c.exe;
    std::shared_ptr<firmware::Firmware> fw;
    {
      testing::ScopedEnv named("QUORVANE_FIRMWARE", c.firmware);
      testing::ScopedEnv cards("QUORVANE_CARDS", cardRoot);
      fw = firmware::Detect();
    }
    ASSERT_NE(fw, nullptr);
    auto bg = app::backgroundFor(fw->Boot(exe, root.path()), exe, root.path());
    boot::UnitSpec spec{.exe = exe,
                           .env = {{"QUORVANE_SERVER", service->baseURL()},
                                   {"QUORVANE_DATA", data},
                                   {"QUORVANE_FIRMWARE", c.firmware},
                                   {"QUORVANE_CARDS", cardRoot}},
                           .mountsFor = {}};
    ASSERT_TRUE(bg->Install(spec).has_value());
    writeTestFile(exe, readTestFile(QUORVANE_EXE));
    ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);

    std::vector<std::string> argv{"/bin/sh", root / c.boot.front()};
    argv.insert(argv.end(), c.boot.begin() + 1, c.boot.end());
    ASSERT_EQ(testing::runProcess(argv).exitStatus, 0);
    ASSERT_TRUE(testing::eventually([&] { return testing::fileExists(data + "/state.json"); }, 30s))
        << "the hook started no daemon that synced";
    writeTestFile(cardRoot + "/" + c.save, "saved on " + c.firmware);
    EXPECT_TRUE(testing::eventually([&] { return service->content("alice", c.remote).value_or("") == "saved on " + c.firmware; }, 30s))
        << (testing::fileExists(data + "/quorvane.log") ? readTestFile(data + "/quorvane.log") : "no log");

    // The app's folder removed and the daemon ended: its loop finds no program and ends
    // by itself (background_test shows that), with no daemon started again.
    ::unlink(exe.c_str());
    boot::stopDaemons(exe);
    EXPECT_TRUE(testing::eventually(
        [&] {
          for (auto& e : std::filesystem::directory_iterator("/proc")) {
            auto cmdline = readFile(e.path() / "cmdline");
            if (cmdline && cmdline->starts_with(exe + std::string(1, '\0') + "daemon")) return false;
          }
          return true;
        },
        30s))
        << "the daemon still runs";
  }
}

// Where the kernel refuses change notification (its watch limit reached), the daemon says
// so once and finds changes by looking at every save each turn.
TEST_F(RealDaemon, WithoutChangeNotificationASaveStillSyncsWithinSeconds) {
  extraEnv = {{"LD_PRELOAD", QUORVANE_NO_INOTIFY}, {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1"}};
  start(QUORVANE_EXE);
  // The first turn's pass writes state.json; then the turn ends in its sleep, and a save
  // written from then on is a change of its own.
  ASSERT_TRUE(waitForFirstPass()) << readTestFile(card / "stderr");
  const std::string fallback = "watching the saves: watching " + card.path() +
                               "/saves_RA/Roms: the kernel's limit of watched folders is reached; looking at every "
                               "save at each turn instead";
  auto written = std::chrono::steady_clock::now();
  writeTestFile(card / "saves_RA/Roms/GBA/Zelda.srm", "saved in game");
  ASSERT_TRUE(testing::eventually([&] { return logHas("sync: 1 saves, up [gba/Zelda.srm]"); }, 30s))
      << readTestFile(card / "stderr");
  EXPECT_LT(std::chrono::steady_clock::now() - written, 15s);
  EXPECT_EQ(service->content("alice", "gba/Zelda.srm").value(), "saved in game");
  std::string log = readTestFile(card / "data/quorvane.log");
  EXPECT_THAT(log, HasSubstr(fallback));
  EXPECT_EQ(log.find(fallback), log.rfind(fallback)) << "said once";
}

// Self-update only ever talks to an https service.
class RealReleaseDaemon : public RealDaemon {
 protected:
  RealReleaseDaemon() : RealDaemon(testing::Tls::On) {}
};

TEST_F(RealReleaseDaemon, UpdatesItselfAndComesBackAsTheDaemon) {
  if (update::architecture.empty()) GTEST_SKIP() << "no releases for this processor";
  ASSERT_TRUE(service->baseURL().starts_with("https://"));
  std::string original, newHash;
  std::string exe = publishNewerRelease(original, newHash);
  start(exe);
  std::string restarted = "quorvane " + newHash.substr(0, 12) + " daemon";
  ASSERT_TRUE(testing::eventually([&] { return logHas(restarted); }, 30s))
      << readTestFile(card / "stderr");
  std::string log = readTestFile(card / "data/quorvane.log");
  EXPECT_THAT(log, HasSubstr("quorvane " + sha256Hex(original).substr(0, 12) + " daemon\n"));
  EXPECT_THAT(log, HasSubstr(" updated; restarting\n"));
  EXPECT_EQ(sha256Hex(readTestFile(exe)), newHash);
  EXPECT_FALSE(testing::fileExists(exe + ".new"));
  // Same process, now running the new program: it keeps syncing as the daemon. (The
  // old program updated before its first pass, so state.json is the new one's.)
  ASSERT_TRUE(waitForFirstPass());
  writeTestFile(card / "saves_RA/Roms/GBA/Zelda.srm", "after the update");
  ASSERT_TRUE(testing::eventually([&] { return service->content("alice", "gba/Zelda.srm").has_value(); }, 20s));
  EXPECT_EQ(::kill(pid, 0), 0);
}

TEST_F(RealDaemon, ReleaseBuildWillNotUpdateFromAPlainHttpService) {
  if (update::architecture.empty()) GTEST_SKIP() << "no releases for this processor";
  std::string original, newHash;
  std::string exe = publishNewerRelease(original, newHash);
  start(exe);
  ASSERT_TRUE(testing::eventually([&] { return logHas(" update: the service address is not https; updates are off\n"); }, 30s))
      << readTestFile(card / "stderr");
  EXPECT_EQ(readTestFile(exe), original);
  EXPECT_FALSE(testing::fileExists(exe + ".new"));
  // It goes on syncing with the old program.
  ASSERT_TRUE(waitForFirstPass());
  writeTestFile(card / "saves_RA/Roms/GBA/Zelda.srm", "saved in game");
  ASSERT_TRUE(testing::eventually([&] { return service->content("alice", "gba/Zelda.srm").has_value(); }, 20s));
  EXPECT_EQ(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace quorvane::cli
