// The app's pieces that need no service: the summary of a pass, game names, cut
// messages, the offline status, the screen record under concurrency, the short link
// address and the screenshot file.
#include <sys/stat.h>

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
      // Waiting games in the engine's order, each named, then the conflicts.
      {result(9, 0, 0, {"gba/Zelda.srm", "snes/Advance Wars.srm"}, 3),
       {"Up to date",
        ui::Green,
        {"9 saves", "Zelda syncs when you close it.", "Advance Wars syncs when you close it.", conflictsOf3}}},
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

TEST(Offline, TheStatusForAServiceOutOfReach) {
  ui::Status s = offline(Error("connecting to quorvane.com: connection refused"));
  EXPECT_EQ(s, (ui::Status{.Device = "",
                           .Headline = "Can't reach Quorvane",
                           .Tone = ui::Amber,
                           .Lines = {"Check that Wi-Fi is on. Trying again…", "connecting to quorvane.com: connection refused"},
                           .Background = "",
                           .Hints = {{"B", "Exit"}}}));
  EXPECT_EQ(offline(Error(std::string(90, 'm'))).Lines[1], std::string(90, 'm'));
  EXPECT_EQ(offline(Error(std::string(91, 'm'))).Lines[1], std::string(90, 'm') + "…");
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
