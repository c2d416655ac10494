// Faults of the engine that the randomized multi-device test found, each as the
// smallest pass that shows it.
#include <fcntl.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/sha256.h"
#include "engine/engine.h"
#include "engine/memory_remote.h"
#include "firmware/anbernic.h"
#include "support/test_support.h"

namespace quorvane::engine {
namespace {

using testing::TempDir;
using testing::writeTestFile;

// A save changed on both sides whose game is not on this device (the save was copied
// there by hand, or the game was removed): keeping both uploads the device's copy and
// the service's copy again, then writes nothing, since a save is written only where
// its game is; nothing is recorded, so every later pass uploads both copies once more.
// The daemon does it every three minutes, each time adding two versions to the
// account's history. Found by the multi-device simulation (seed 1 of the normal run
// shows it in the quiet passes of d3: "conflicts [gba/Metroid.srm ...]" with nothing
// uploaded or downloaded, pass after pass).
TEST(EngineFindings, ConflictWithoutItsGameIsSentAgainByEveryPass) {
  TempDir card;
  writeTestFile(card / "Roms/SFC/Mario.sfc", "");  // a game, but not this save's
  writeTestFile(card / "saves_RA/Roms/GBA/Zelda.srm", "ours");
  testing::setModTime(card / "saves_RA/Roms/GBA/Zelda.srm", 1'700'000'000'000'000'000);
  auto remote = std::make_shared<testing::MemoryRemote>();
  remote->put("gba/Zelda.srm", "theirs", Time(std::chrono::seconds(1'800'000'000)));
  remote->uploadTime = Time(std::chrono::seconds(1'800'000'050));  // the service stamps what it stores
  writeTestFile(card / "data/state.json", R"({"synced":{"gba/Zelda.srm":")" + sha256Hex("base") + R"("},"hashes":{}})");
  const Time at(std::chrono::seconds(1'800'000'100));
  Engine e{.Remote = remote, .Firmware = firmware::NewAnbernic({card.path()}), .DataDir = card / "data",
           .Now = [at] { return at; }};

  auto first = e.Sync(Context());
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(remote->uploads.size(), 2u);  // both copies are in the history now
  auto second = e.Sync(Context());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(remote->uploads.size(), 2u) << "the second pass sent both copies again";
}

// A FAT32 card keeps times to 2 seconds, and the hash cache trusts a file's size and
// time once it was read 3 seconds after that time. When the clock is then set back
// (a correction of a fast clock), the emulator can rewrite the save within the same
// 2-second tick again: same size, same time, same file. The next pass takes the
// cached hash for the new content, sees the save as unchanged since it was last in
// step, and downloads the service's newer copy over it: the emulator's save is on
// neither side. Found by the multi-device simulation: QUORVANE_SEED=3886 (a rewrite
// hidden this way, never uploaded, so the devices never converge).
TEST(EngineFindings, ClockSetBackLetsTheCacheHideASameTickRewrite) {
  TempDir card;
  writeTestFile(card / "Roms/GBA/Zelda.gba", "");
  const std::string save = card / "saves_RA/Roms/GBA/Zelda.srm";
  const int64_t tick = 1'800'000'000'000'000'000;  // an even second: a FAT32 time
  writeTestFile(save, "first 8");
  testing::setModTime(save, tick);
  auto remote = std::make_shared<testing::MemoryRemote>();
  remote->uploadTime = Time(std::chrono::seconds(1'800'000'005));
  Time clock = Time(std::chrono::nanoseconds(tick)) + std::chrono::seconds(5);
  Engine e{.Remote = remote, .Firmware = firmware::NewAnbernic({card.path()}), .DataDir = card / "data",
           .Now = [&clock] { return clock; }};
  ASSERT_TRUE(e.Sync(Context()).has_value());  // uploaded; its hash is cached, read 5 s after the time
  ASSERT_EQ(remote->files["gba/Zelda.srm"].content, "first 8");

  remote->put("gba/Zelda.srm", "theirs", Time(std::chrono::seconds(1'800'000'006)));  // another handheld
  clock = Time(std::chrono::nanoseconds(tick)) + std::chrono::milliseconds(1200);      // the clock goes back 4 s
  {
    // The emulator saves in place within the same tick: the card keeps size and time.
    UniqueFd fd(::open(save.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    ASSERT_EQ(writeAll(fd.get(), "second!"), 0);
  }
  testing::setModTime(save, tick);
  auto pass = e.Sync(Context());
  ASSERT_TRUE(pass.has_value());
  bool kept = testing::readTestFile(save) == "second!";
  for (const auto& [path, content] : remote->uploads) kept = kept || content == "second!";
  EXPECT_TRUE(kept) << "the emulator's save was replaced by the service's copy and never sent";
}

}  // namespace
}  // namespace quorvane::engine
