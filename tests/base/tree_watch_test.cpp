// Change notification below the card's roots.
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/files.h"
#include "base/tree_watch.h"
#include "support/test_support.h"

namespace quorvane {
namespace {

using testing::TempDir;

TEST(TreeWatch, SeesChangesBelowItsRootsAndNothingElse) {
  TempDir dir;
  const std::string card = dir / "card", saves = card + "/saves_RA/Roms";
  testing::writeTestFile(saves + "/GBA/Zelda.srm", "v1");
  testing::writeTestFile(dir / "elsewhere/x", "");
  const std::string later = dir / "later/saves_RA/Roms";  // a card mounted after start
  // The second root does not exist yet, and opening must succeed all the same.
  auto watch = TreeWatch::Open({saves, later});
  ASSERT_TRUE(watch.has_value()) << watch.error().message();
  // Reads the watch once. An error fails the test here and counts as no change, so the steps after
  // it still run.
  auto changedNow = [&] {
    auto c = watch->changed();
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c.value_or(false);
  };
  EXPECT_FALSE(changedNow());

  // The steps share one tree and one watch and build on each other, so their order matters: a
  // folder is made, then written in, then replaced by a file, and the card is removed before it
  // comes back.
  struct Step {
    const char* name;
    std::function<void()> act;
    bool changed;
  } steps[] = {
      {"reading a save", [&] { (void)testing::readTestFile(saves + "/GBA/Zelda.srm"); }, false},
      {"a file outside the roots", [&] { testing::writeTestFile(dir / "elsewhere/x", "y"); }, false},
      {"rewriting a save", [&] { testing::writeTestFile(saves + "/GBA/Zelda.srm", "v2"); }, true},
      {"only its time", [&] { testing::setModTime(saves + "/GBA/Zelda.srm", 1'000'000'000); }, true},
      {"a new folder", [&] { ASSERT_EQ(::mkdir((saves + "/SFC").c_str(), 0755), 0); }, true},
      {"a save in the new folder", [&] { testing::writeTestFile(saves + "/SFC/Mario.srm", "m"); }, true},
      {"a folder tree moved in", [&] {
         // The tree is built outside the roots and arrives by one rename. The kernel reports only
         // the top folder, so the folders inside must be found and watched for the next step to be
         // seen.
         testing::writeTestFile(dir / "tree/Deep/er/a.srm", "");
         ASSERT_EQ(::rename((dir / "tree").c_str(), (saves + "/Tree").c_str()), 0);
       }, true},
      {"a save deep in the moved tree", [&] { testing::writeTestFile(saves + "/Tree/Deep/er/a.srm", "a"); }, true},
      {"the later card appears", [&] { ASSERT_TRUE(makeDirs(later + "/GB", 0755).has_value()); }, true},
      {"a save on the later card", [&] { testing::writeTestFile(later + "/GB/Tetris.srm", "t"); }, true},
      {"a folder replaced by a file", [&] {
         ASSERT_EQ(::system(("rm -rf '" + saves + "/SFC'").c_str()), 0);
         testing::writeTestFile(saves + "/SFC", "a file now");
       }, true},
      {"the first card removed", [&] { ASSERT_EQ(::system(("rm -rf '" + card + "'").c_str()), 0); }, true},
      {"it comes back", [&] { testing::writeTestFile(saves + "/GBA/Zelda.srm", "v3"); }, true},
      {"a save on it again", [&] { testing::writeTestFile(saves + "/GBA/Zelda.srm", "v4"); }, true},
      {"quiet", [] {}, false},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(changedNow(), step.changed) << step.name;
    // The first call must have taken in every event of the step, however many the step caused.
    EXPECT_FALSE(changedNow()) << step.name << ": seen once only";
  }
}

TEST(TreeWatch, ThousandsOfNestedFoldersAreWatchedOnlyAsDeepAsSavesAre) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(testing::makeNestedFolders(dir / "saves", 3000, "deep"));
  auto watch = TreeWatch::Open({dir / "saves"});
  ASSERT_TRUE(watch.has_value()) << watch.error().message();
  // Far fewer watches than the 3000 folders: the depth is capped.
  EXPECT_LE(watch->folders(), 40u);
  testing::writeTestFile(dir / "saves/d/d/d/near", "");
  EXPECT_TRUE(watch->changed().value());
}

TEST(TreeWatch, DroppedEventsCountAsAChangeAndTheWatchGoesOn) {
  TempDir dir;
  testing::writeTestFile(dir / "saves/a", "");
  auto watch = TreeWatch::Open({dir / "saves"});
  ASSERT_TRUE(watch.has_value());
  // More events than the kernel queues (16,384 by default): a creation and a close each.
  int limit = 16384;
  // Uses the limit of the running system; stoi stops at the newline after the number. The default
  // stands in when the file cannot be read.
  if (auto text = readFile("/proc/sys/fs/inotify/max_queued_events")) limit = std::stoi(*text);
  // With 16384 the loop makes 8209 files, thus 16418 events, 34 more than the queue holds.
  for (int i = 0; i <= limit / 2 + 16; ++i) testing::writeTestFile(dir / ("saves/f" + std::to_string(i)), "");
  // Made once the queue is full: the kernel drops the event that would tell of it.
  ASSERT_EQ(::mkdir((dir / "saves/late").c_str(), 0755), 0);
  auto overflowed = watch->changed();
  ASSERT_TRUE(overflowed.has_value()) << overflowed.error().message();
  EXPECT_TRUE(*overflowed);
  EXPECT_FALSE(watch->changed().value());
  testing::writeTestFile(dir / "saves/late/b", "");  // watched all the same
  // Seeing this write proves that the folder was found without its own event.
  EXPECT_TRUE(watch->changed().value());
}

}  // namespace
}  // namespace quorvane
