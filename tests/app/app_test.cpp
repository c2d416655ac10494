// The app's pieces that need no service: the summary of a pass, game names, cut
// messages, the offline status, the screen record under concurrency, the short link
// address and the screenshot file.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/linking.h"
#include "app/screen.h"
#include "app/sync_screen.h"
#include "app/trouble.h"
#include "api/http.h"
#include "device/clock.h"
#include "support/test_support.h"
#include "ui/png.h"

namespace quorvane::app {
namespace {

using ::testing::ElementsAre;
using testing::ScopedEnv;
using testing::TempDir;

engine::Result result(int saves, int up, int down, std::vector<std::string> waiting = {}, int conflicts = 0,
                      std::vector<std::string> errors = {}) {
  engine::Result r;
  r.Saves = saves;
  for (int i = 0; i < up; ++i) r.Uploaded.push_back("gba/Up" + std::to_string(i) + ".srm");
  for (int i = 0; i < down; ++i) r.Downloaded.push_back("gba/Down" + std::to_string(i) + ".srm");
  for (int i = 0; i < conflicts; ++i) r.Conflicts.push_back("gba/Both" + std::to_string(i) + ".srm");
  r.Waiting = std::move(waiting);
  r.Errors = std::move(errors);
  return r;
}

TEST(Summary, TurnsAResultIntoSentences) {
  const std::string conflictsOf3 =
      "3 changed here and on another device. Both are kept in your history on the website.";
  const std::string longError = "gba/Zelda.srm: " + std::string(100, 'x');
  const std::string full = api::ErrStorageFull.message();
  const std::string makeRoom =
      "Delete old versions at quorvane.com, or choose a bigger plan at quorvane.com/plan, then sync again.";
  struct Case {
    engine::Result in;
    Summary want;
  } cases[] = {
      {result(12, 0, 0), {"Up to date", ui::Green, {"12 saves"}}},
      {result(0, 0, 0), {"Up to date", ui::Green, {"0 saves"}}},
      {result(1, 1, 0), {"Up to date", ui::Green, {"1 save: 1 sent"}}},
      {result(1, 0, 1), {"Up to date", ui::Green, {"1 save: 1 received"}}},
      {result(5, 2, 1), {"Up to date", ui::Green, {"5 saves: 2 sent, 1 received"}}},
      {result(4, 0, 3), {"Up to date", ui::Green, {"4 saves: 3 received"}}},
      {result(7, 2, 1), {"Up to date", ui::Green, {"7 saves: 2 sent, 1 received"}}},
      // Saves that wait for their games: not "Up to date". The games in one line, in
      // the engine's order, each once; then the conflicts.
      {result(9, 0, 0, {"gba/Zelda.srm"}), {"Waiting for 1 game to close", ui::Amber, {"9 saves", "Zelda syncs when you close it."}}},
      {result(9, 0, 0, {"gba/Zelda.srm", "snes/Advance Wars.srm", "gba/Zelda.srm"}, 3),
       {"Waiting for 2 games to close",
        ui::Amber,
        {"9 saves", "Zelda and Advance Wars sync when you close them.", conflictsOf3}}},
      {result(9, 1, 0, {"gba/A.srm", "gba/B.srm", "gba/C.srm"}),
       {"Waiting for 3 games to close", ui::Amber, {"9 saves: 1 sent", "A, B and C sync when you close them."}}},
      {result(12, 0, 0, {"gba/A.srm", "gba/B.srm", "gba/C.srm", "gba/D.srm", "gba/E.srm", "gba/F.srm", "gba/G.srm"}),
       {"Waiting for 7 games to close", ui::Amber, {"12 saves", "A, B, C and 4 more sync when you close them."}}},
      // A name too long for the line is cut.
      {result(1, 0, 0, {"gba/" + std::string(60, 'n') + ".srm"}),
       {"Waiting for 1 game to close", ui::Amber, {"1 save", std::string(40, 'n') + "… syncs when you close it."}}},
      // The plural wording for every count, and only the first error shown.
      {result(3, 0, 0, {}, 0, {"gba/A.srm: disk full"}), {"1 saves didn't sync", ui::Red, {"3 saves", "gba/A.srm: disk full"}}},
      {result(3, 1, 0, {}, 0, {"gba/A.srm: one", "gba/B.srm: two", "gba/C.srm: three"}),
       {"3 saves didn't sync", ui::Red, {"3 saves: 1 sent", "gba/A.srm: one"}}},
      {result(2, 0, 0, {"gba/Run.srm"}, 1, {"gba/A.srm: bad"}),
       {"1 saves didn't sync",
        ui::Red,
        {"2 saves", "Run syncs when you close it.",
         "1 changed here and on another device. Both are kept in your history on the website.", "gba/A.srm: bad"}}},
      // A long error is cut to fit.
      {result(1, 0, 0, {}, 0, {longError}), {"1 saves didn't sync", ui::Red, {"1 save", longError.substr(0, 90) + "…"}}},
      // Saves refused for want of room: what happened and where to make some, instead
      // of the service's words.
      {result(4, 1, 0, {}, 0, {"gba/A.srm: " + full}),
       {"Your Quorvane storage is full", ui::Amber, {"4 saves: 1 sent", "1 save didn't sync.", makeRoom}}},
      {result(4, 0, 0, {"gba/Run.srm"}, 0, {"gba/A.srm: " + full, "gba/B.srm: uploading: " + full, "gba/C.srm: other"}),
       {"Your Quorvane storage is full",
        ui::Amber,
        {"4 saves", "Run syncs when you close it.", "3 saves didn't sync.", makeRoom}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.lines.front());
    EXPECT_EQ(summary(c.in), c.want);
  }
}

TEST(GameName, LastElementWithoutItsExtension) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"gba/Advance Wars.srm", "Advance Wars"},
      {"gba/Zelda.srm", "Zelda"},
      {"snes/Mario.World.srm", "Mario.World"},
      {"gba/NoExtension", "NoExtension"},
      {"gba/Zelda.srm/", "Zelda"},
      {"gba/.hidden", ""},
      {"Zelda.srm", "Zelda"},
      {"", ""},   // "." without its extension
      {"/", "/"},
      {"///", "/"},
      {"gba/Pokémon Émeraude.srm", "Pokémon Émeraude"},
  };
  for (const auto& c : cases) EXPECT_EQ(gameName(c.path), c.want) << c.path;
}

TEST(CutText, CutsBetweenCharactersAndMarksTheCut) {
  const std::string e = "é";  // two bytes
  struct Case {
    std::string in, want;
  } cases[] = {
      {std::string(90, 'a'), std::string(90, 'a')},
      {std::string(91, 'a'), std::string(90, 'a') + "…"},
      {"", ""},
      // A two-byte character across the limit goes whole.
      {std::string(89, 'a') + e + "b", std::string(89, 'a') + "…"},
      {std::string(88, 'a') + e + "b", std::string(88, 'a') + e + "…"},
      // A four-byte character is never split either.
      {std::string(87, 'a') + "😀" + "tail", std::string(87, 'a') + "…"},
      // A stray byte counts as a character of its own.
      {std::string(89, 'a') + "\xff" + "bc", std::string(89, 'a') + "\xff" + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(cutText(c.in), c.want) << c.in.size() << " bytes";
}

// What went wrong, told apart by what the error carries, never by its text: the
// same words in a message of another kind change nothing.
TEST(Describe, EachKindOfTroubleInWordsWithWhatToDo) {
  using api::TransportFailure;
  const device::WallTime rightNow = std::chrono::system_clock::now();
  const device::WallTime in1970{};
  auto transport = [](TransportFailure::Kind kind, int code) {
    // As the HTTP layer reports it: the method and address first, then libcurl's words.
    return wrap("listing gba", Error::typed(TransportFailure{kind, code},
                                            "PROPFIND \"http://127.0.0.1:47311/saves/gba/\": Failed to connect"));
  };
  const std::string wifi = "Check that Wi-Fi is on, then sync again.";
  struct Case {
    std::string name;
    Error err;
    device::WallTime now;
    std::string headline;
    std::vector<std::string> lines;
  } cases[] = {
      {"no address", transport(TransportFailure::Network, 6), rightNow, "Can't reach Quorvane",
       {"The handheld couldn't look up the service's address.", wifi}},
      {"refused", transport(TransportFailure::Network, 7), rightNow, "Can't reach Quorvane",
       {"The service didn't take the connection.", wifi}},
      {"broken off", transport(TransportFailure::Network, 56), rightNow, "Can't reach Quorvane",
       {"The connection to the service broke off.", wifi}},
      {"libcurl's time-out", transport(TransportFailure::TimedOut, 28), rightNow, "Can't reach Quorvane",
       {"The service didn't answer in time.", wifi}},
      {"the client's time-out", wrap("GET \"x\" (after 60000 ms)", api::ErrTimedOut), rightNow, "Can't reach Quorvane",
       {"The service didn't answer in time.", wifi}},
      {"a refused certificate", transport(TransportFailure::Tls, 60), rightNow, "Can't reach Quorvane safely",
       {"The service's certificate couldn't be checked.",
        "Wi-Fi that wants you to sign in first can do this. Sign in, then sync again."}},
      {"a refused certificate in 1970", transport(TransportFailure::Tls, 60), in1970, "The clock is wrong",
       {"This handheld thinks it's " + device::dayText(in1970) + ", so it can't check the service's certificate.",
        "Set the date and time, then sync again."}},
      // No network is no network whatever the clock says: Wi-Fi first (it may also set
      // the clock).
      {"no network in 1970", transport(TransportFailure::Network, 7), in1970, "Can't reach Quorvane",
       {"The service didn't take the connection.", wifi}},
      {"a 503", wrap("listing gba", api::statusError(503, "down for maintenance")), rightNow,
       "Quorvane isn't working right now", {"It answered with error 503.", "Try again in a few minutes."}},
      {"an answer that cannot be read", Error("reading the save list: no multistatus"), rightNow,
       "Quorvane isn't working right now", {"It sent an answer this handheld can't use.", "Try again in a few minutes."}},
      {"a full card", wrap("writing state", sysError("write", "/mnt/mmc/data/state.json", ENOSPC)), rightNow,
       "The SD card is full", {"Make room on it, then sync again."}},
      {"a read-only card", sysError("open", "/mnt/mmc/data/sync.lock", EROFS), rightNow, "The SD card is read-only",
       {"Restart the handheld, then sync again."}},
      {"a lock that fails", sysError("flock", "/mnt/mmc/data/sync.lock", EIO), rightNow, "Can't use the SD card",
       {"Input/output error.", "Restart the handheld, then sync again."}},
      {"Wi-Fi words in a local error", sysError("Failed to connect", "", EACCES), rightNow, "Can't use the SD card",
       {"Permission denied.", "Restart the handheld, then sync again."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trouble t = describe(c.err, Then::SyncAgain, c.now);
    EXPECT_EQ(t.headline, c.headline);
    EXPECT_EQ(t.tone, ui::Amber);
    EXPECT_EQ(t.lines, c.lines);
  }
}

TEST(Offline, LinkingSaysItTriesAgainAndOffersOnlyExit) {
  const Error refused = Error::typed(api::TransportFailure{api::TransportFailure::Network, 7}, "POST \"x\": refused");
  EXPECT_EQ(offline(refused, std::chrono::system_clock::now()),
            (ui::Status{.Device = "",
                        .Headline = "Can't reach Quorvane",
                        .Tone = ui::Amber,
                        .Lines = {"The service didn't take the connection.", "Check that Wi-Fi is on. Trying again…"},
                        .Background = "",
                        .Hints = {{"B", "Exit"}}}));
  // An answer without a code is the service's fault, not the network's.
  EXPECT_EQ(offline(Error("the service's pairing has no code"), std::chrono::system_clock::now()).Lines,
            (std::vector<std::string>{"It sent an answer this handheld can't use.", "Trying again…"}));
  EXPECT_EQ(pairingNote(refused, std::chrono::system_clock::now()), "Can't reach Quorvane. Trying again…");
  EXPECT_EQ(pairingNote(api::statusError(502, ""), std::chrono::system_clock::now()),
            "Quorvane isn't working right now. Trying again…");
}

// The clock is wrong exactly when it is before the build, less a day of slack.
TEST(Clock, WrongBeforeTheBuild) {
  EXPECT_TRUE(device::clockWrong(device::WallTime{}));
  EXPECT_TRUE(device::clockWrong(device::buildTime() - std::chrono::hours(25)));
  EXPECT_FALSE(device::clockWrong(device::buildTime() - std::chrono::hours(23)));
  EXPECT_FALSE(device::clockWrong(std::chrono::system_clock::now()));
  EXPECT_GT(device::buildTime(), device::WallTime(std::chrono::seconds(1'700'000'000))) << "no build time was compiled in";
}

// Every QUORVANE_ variable the program reads is handed on to the daemon or is the
// app's own, by name: a variable added to the network, firmware or data code without
// reaching the daemon (as the extra certificates once did not) fails here.
TEST(DaemonVariables, EveryVariableTheProgramReadsIsHandedOnOrTheAppsOwn) {
  std::set<std::string> read;
  const std::regex literal(R"re("(QUORVANE_[A-Z0-9_]+)")re");
  for (const auto& e : std::filesystem::recursive_directory_iterator(QUORVANE_SOURCE_DIR "/src")) {
    const std::string path = e.path().string();
    if (!e.is_regular_file() || !(path.ends_with(".cpp") || path.ends_with(".h"))) continue;
    if (path.ends_with("/app/linking.h")) continue;  // the lists themselves
    const std::string text = testing::readTestFile(path);
    for (std::sregex_iterator m(text.begin(), text.end(), literal), end; m != end; ++m) read.insert((*m)[1].str());
  }
  std::set<std::string> listed, handedOn;
  for (std::string_view v : daemonVariables) handedOn.insert(std::string(v));
  listed = handedOn;
  for (std::string_view v : appOnlyVariables) EXPECT_TRUE(listed.insert(std::string(v)).second) << v << " in both lists";
  EXPECT_EQ(read, listed);
  EXPECT_TRUE(handedOn.contains("QUORVANE_EXTRA_CA"));
}

TEST(DaemonVariables, TheUnitCarriesThemAsAbsolutePathsAndOrdersAfterTheirMounts) {
  TempDir here;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(here.path());
  ScopedEnv data("QUORVANE_DATA", "data");
  ScopedEnv ca("QUORVANE_EXTRA_CA", "certs/lan.pem");
  ScopedEnv cards("QUORVANE_CARDS", "/mnt/mmc::sd");
  ScopedEnv server("QUORVANE_SERVER", "https://lan:8443");
  ScopedEnv firmware("QUORVANE_FIRMWARE", "");
  ScopedEnv window("QUORVANE_WINDOW", "640x480");
  ScopedEnv shot("QUORVANE_SCREENSHOT", "/tmp/shot.png");
  boot::UnitSpec unit = backgroundUnit("/mnt/mmc/Roms/APPS/quorvane/quorvane");
  const std::string dir = std::filesystem::current_path().string();
  std::filesystem::current_path(cwd);
  EXPECT_EQ(unit.exe, "/mnt/mmc/Roms/APPS/quorvane/quorvane");
  EXPECT_EQ(unit.env, (std::map<std::string, std::string>{{"QUORVANE_DATA", dir + "/data"},
                                                          {"QUORVANE_EXTRA_CA", dir + "/certs/lan.pem"},
                                                          {"QUORVANE_CARDS", "/mnt/mmc:" + dir + ":" + dir + "/sd"},
                                                          {"QUORVANE_SERVER", "https://lan:8443"}}));
  EXPECT_EQ(unit.mountsFor,
            (std::vector<std::string>{"/mnt/mmc/Roms/APPS/quorvane", dir + "/data", "/mnt/mmc", dir, dir + "/sd"}));
}

TEST(PollInterval, TheServicesWishWithinTwoAndSixtySeconds) {
  using std::chrono::seconds;
  struct Case {
    int64_t asked;
    seconds want;
  } cases[] = {
      {0, seconds(2)},  {1, seconds(2)},   {-7, seconds(2)},  {2, seconds(2)},
      {5, seconds(5)},  {60, seconds(60)}, {61, seconds(60)}, {std::numeric_limits<int64_t>::max(), seconds(60)},
      {std::numeric_limits<int64_t>::min(), seconds(2)},
  };
  for (const auto& c : cases) EXPECT_EQ(pollInterval(c.asked), c.want) << c.asked;
}

TEST(LinkAddress, HostAndPathOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://quorvane.com/link?code=AB12-CD34", "quorvane.com/link"},
      {"http://127.0.0.1:8080/link?code=X#top", "127.0.0.1:8080/link"},
      {"https://user:secret@example.com/a/b", "example.com/a/b"},
      {"https://[::1]:9443/link", "[::1]:9443/link"},
      {"https://example.com/link/", "example.com/link/"},
      // What does not parse falls back to the service's own page.
      {"", "quorvane.com/link"},
      {"not an address", "quorvane.com/link"},
      {"https://", "quorvane.com/link"},
      {"javascript:alert(1)", "quorvane.com/link"},
      {"https://exa\nmple.com/link", "quorvane.com/link"},
      {std::string("https://example.com/\0link", 25), "quorvane.com/link"},
  };
  for (const auto& c : cases) EXPECT_EQ(linkAddress(c.in), c.want) << c.in;
}

TEST(Screen, TwoChangesBetweenFramesMakeOneRedrawShowingBoth) {
  Screen screen;
  int draws = 0;
  auto redraw = [&] { return screen.redraw([&](const ScreenState&) { ++draws; }); };
  EXPECT_TRUE(redraw()) << "the first frame is drawn at once";
  EXPECT_FALSE(redraw());
  screen.set([](ScreenState& s) { s.status.Headline = "Syncing…"; });
  screen.set([](ScreenState& s) { s.busy = true; });
  ScreenState seen;
  EXPECT_TRUE(screen.redraw([&](const ScreenState& s) { seen = s; }));
  EXPECT_EQ(seen.status.Headline, "Syncing…");
  EXPECT_TRUE(seen.busy);
  EXPECT_FALSE(redraw());
  EXPECT_EQ(draws, 1);
}

// Writers change two fields together while the frame loop draws: no frame may show one
// without the other, and the last change always reaches a frame.
TEST(Screen, AFrameNeverShowsHalfAChange) {
  Screen screen;
  constexpr int changes = 20000;
  std::atomic<int> writersDone{0};
  auto writer = [&](int id) {
    for (int i = 1; i <= changes; ++i) {
      screen.set([&](ScreenState& s) {
        std::string v = std::to_string(id) + ":" + std::to_string(i);
        s.status.Headline = v;
        s.status.Lines = {v};
        s.busy = (i % 2) == 1;
        s.status.Device = s.busy ? "odd" : "even";
      });
    }
    writersDone.fetch_add(1);
  };
  std::jthread a(writer, 1), b(writer, 2);
  int frames = 0;
  bool mixed = false;
  std::string last;
  auto drawOnce = [&] {
    screen.redraw([&](const ScreenState& s) {
      ++frames;
      if (!s.status.Lines.empty() && s.status.Lines.front() != s.status.Headline) mixed = true;
      if (s.status.Device != (s.busy ? "odd" : "even") && !s.status.Headline.empty()) mixed = true;
      last = s.status.Headline;
    });
  };
  while (writersDone.load() < 2) drawOnce();
  drawOnce();
  a.join();
  b.join();
  EXPECT_FALSE(mixed);
  EXPECT_GT(frames, 0);
  EXPECT_LE(frames, 2 * changes + 1);
  EXPECT_TRUE(last == "1:" + std::to_string(changes) || last == "2:" + std::to_string(changes)) << last;
  EXPECT_FALSE(screen.redraw([](const ScreenState&) {}));
}

TEST(SyncRequests, OneWaitsAndTheRestAreDropped) {
  SyncRequests q;
  EXPECT_TRUE(q.idle());
  EXPECT_TRUE(q.offer());
  EXPECT_FALSE(q.offer());
  EXPECT_FALSE(q.idle());
  std::stop_source stop;
  ASSERT_TRUE(q.take(stop.get_token()));
  EXPECT_FALSE(q.idle()) << "a request being handled keeps the queue busy";
  EXPECT_TRUE(q.offer()) << "one more may wait while one runs";
  q.finished();
  ASSERT_TRUE(q.take(stop.get_token()));
  q.finished();
  EXPECT_TRUE(q.idle());
  EXPECT_EQ(q.accepted(), 2);
  // A stop ends the wait for a request.
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(q.take(stop.get_token()));
}

TEST(SaveFrame, AtomicallyReplacedWithModeSixHundred) {
  TempDir dir;
  const std::string path = dir / "frame.png";
  ui::Canvas frame = ui::NewCanvas(64, 48);
  {
    ScopedEnv unset("QUORVANE_SCREENSHOT", std::nullopt);
    saveFrame(frame);
    ScopedEnv empty("QUORVANE_SCREENSHOT", "");
    saveFrame(frame);
  }
  EXPECT_FALSE(testing::fileExists(path));

  ScopedEnv shot("QUORVANE_SCREENSHOT", path);
  // A link planted at the temporary name is never written through.
  const std::string victim = dir / "victim";
  testing::writeTestFile(victim, "keep me");
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  ::umask(022);
  saveFrame(frame);
  EXPECT_EQ(testing::readTestFile(victim), "keep me");
  EXPECT_EQ(testing::readTestFile(path), ui::EncodePng(frame).value());
  EXPECT_EQ(testing::fileMode(path), 0600);
  EXPECT_FALSE(testing::fileExists(path + ".tmp"));

  // The old file is replaced, not rewritten in place: a reader holding it keeps a
  // whole picture.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  frame.Fill(ui::Green);
  saveFrame(frame);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(testing::readTestFile(path), ui::EncodePng(frame).value());

  // A folder that cannot take it: nothing happens, nothing is thrown.
  ScopedEnv missing("QUORVANE_SCREENSHOT", dir / "no/such/folder/frame.png");
  saveFrame(frame);
}

}  // namespace
}  // namespace quorvane::app
