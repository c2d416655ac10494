#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "firmware/anbernic.h"
#include "firmware/muos_assign.h"
#include "firmware/firmware.h"
#include "firmware/minui.h"
#include "firmware/muos.h"
#include "firmware/rocknix.h"
#include "firmware/spruce.h"
#include "firmware/system_names.h"
#include "firmware/systems.h"
#include "support/save_lists.h"
#include "support/test_support.h"

namespace quorvane::firmware {
namespace {

using namespace std::string_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeTestFile;

// The files a look left out for having `remote`'s remote path, from its report lines
// ("<remote>: <file> is not synced: <kept> has the same name").
std::vector<std::string> leftOut(const SaveList& list, const std::string& remote) {
  std::vector<std::string> out;
  for (const std::string& line : list.problems) {
    if (!line.starts_with(remote + ": ")) continue;
    const std::string rest = line.substr(remote.size() + 2);
    out.push_back(rest.substr(0, rest.find(" is not synced: ")));
  }
  return out;
}

TEST(Stem, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Pokemon.gba", "Pokemon"}, {"a.b.c", "a.b"}, {"README", "README"}, {".srm", ""},
      {"dir.x/file", "dir.x/file"}, {"", ""}, {"a.", "a"}, {"x.tar.gz", "x.tar"},
  };
  for (const auto& c : cases) EXPECT_EQ(Stem(c.in), c.out) << c.in;
}

TEST(Skipped, Table) {
  EXPECT_TRUE(skipped("x.tmp"));
  EXPECT_TRUE(skipped("x.quorvane"));
  EXPECT_TRUE(skipped(".x"));
  EXPECT_FALSE(skipped("x.TMP"));
  EXPECT_FALSE(skipped("Zelda.srm"));
}

TEST(AnbernicSystem, TableAndFallback) {
  EXPECT_EQ(anbernicSystem("GBA"), "gba");
  EXPECT_EQ(anbernicSystem("gba"), "gba");
  EXPECT_EQ(anbernicSystem("Gba"), "gba");
  EXPECT_EQ(anbernicSystem("FC"), "nes");
  EXPECT_EQ(anbernicSystem("NES"), "nes");
  EXPECT_EQ(anbernicSystem("Dreamcast"), "dc");
  EXPECT_EQ(anbernicSystem("Arcade"), "arcade");
  EXPECT_EQ(anbernicSystem("vic20"), "vic-20");
}

TEST(CardsFromEnv, SplitsKeepsEmptyPiecesAndDefaults) {
  {
    ScopedEnv cards("QUORVANE_CARDS", "/a::/b");
    EXPECT_THAT(cardsFromEnv(), ElementsAre("/a", "", "/b"));
  }
  for (auto value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv cards("QUORVANE_CARDS", value);
    EXPECT_THAT(cardsFromEnv(), ElementsAre("/mnt/mmc", "/mnt/sdcard"));
  }
}

TEST(Detect, EnvironmentForcesOnlyTheExactName) {
  struct stat st {};
  if (::stat("/mnt/vendor/deep/retro", &st) == 0) GTEST_SKIP() << "this machine has the firmware marker";
  {
    ScopedEnv fw("QUORVANE_FIRMWARE", "anbernic");
    auto found = Detect();
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Name(), "Anbernic stock");
  }
  for (const char* value : {"Anbernic", "none", ""}) {
    ScopedEnv fw("QUORVANE_FIRMWARE", value);
    EXPECT_EQ(Detect(), nullptr) << value;
  }
}

// Two cards: the first with games in sub-folders, the second overlapping it.
class CardTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // Card 1.
    writeTestFile(mmc + "/Roms/GBA/RPG/zelda.GBA", "rom");
    writeTestFile(mmc + "/Roms/GBA/a/Foo.gba", "rom");
    writeTestFile(mmc + "/Roms/GBA/Imgs/Art.gba", "not a game");
    writeTestFile(mmc + "/Roms/GBA/.hidden/Secret.gba", "not a game");
    writeTestFile(mmc + "/Roms/GBA/skip.tmp", "");
    writeTestFile(mmc + "/Roms/FC/Mario.nes", "rom");
    writeTestFile(mmc + "/Roms/NES/Metroid.nes", "rom");
    writeTestFile(mmc + "/Roms/APPS/tool.sh", "");
    writeTestFile(mmc + "/Roms/Apps/Thing.app", "");
    writeTestFile(mmc + "/Roms/.hidden/Ghost.gb", "");
    writeTestFile(mmc + "/Roms/Imgs/Pic.png", "");
    writeTestFile(mmc + "/saves_RA/Roms/GBA/RPG/Zelda.srm", "save");
    writeTestFile(mmc + "/saves_RA/Roms/GBA/A/Foo.srm", "save");
    writeTestFile(mmc + "/saves_RA/Roms/GBA/x.tmp", "");
    writeTestFile(mmc + "/saves_RA/Roms/GBA/x.quorvane", "");
    writeTestFile(mmc + "/saves_RA/Roms/GBA/.x", "");
    writeTestFile(mmc + "/saves_RA/Roms/GBA/x.TMP", "");
    writeTestFile(mmc + "/saves_RA/Roms/APPS/tool.cfg", "");
    writeTestFile(mmc + "/saves_RA/Roms/.dot/hidden.srm", "");
    writeTestFile(mmc + "/saves_RA/Roms/FC/Imgs/Mario.srm", "");
    // Card 2: Foo.srm again (loses to card 1), its own game and save.
    writeTestFile(sd + "/Roms/GBA/b/foo.gb", "rom");
    writeTestFile(sd + "/Roms/GB/Tetris.gb", "rom");
    writeTestFile(sd + "/saves_RA/Roms/GBA/Foo.srm", "other");
    writeTestFile(sd + "/saves_RA/Roms/GB/Tetris.srm", "save");
    // A card with saves but no Roms folder contributes nothing.
    writeTestFile(noRoms + "/saves_RA/Roms/GBA/Lost.srm", "save");
  }

  std::shared_ptr<Anbernic> adapter() { return NewAnbernic({mmc, dir / "absent", noRoms, sd}); }

  TempDir dir;
  std::string mmc = dir / "mmc";
  std::string sd = dir / "sdcard";
  std::string noRoms = dir / "noroms";
};

TEST_F(CardTree, CardsWithoutRomsAreDropped) { EXPECT_THAT(adapter()->cards(), ElementsAre(mmc, sd)); }

TEST_F(CardTree, SavesListsEveryCardInPrecedenceWithRemotePaths) {
  auto saves = adapter()->Look()->Saves();
  ASSERT_TRUE(saves.has_value());
  // Unlike the game index, the saves walk enters APPS, dot-folders and Imgs; hidden,
  // .tmp and .quorvane files are never saves, and a name seen on an earlier card wins.
  EXPECT_THAT(remotes(saves->saves), UnorderedElementsAre(".dot/hidden.srm", "apps/tool.cfg", "gb/Tetris.srm",
                                                          "gba/Foo.srm", "gba/Zelda.srm", "gba/x.TMP", "nes/Mario.srm"));
  EXPECT_EQ(find(*saves, "gba/Foo.srm")->Local, mmc + "/saves_RA/Roms/GBA/A/Foo.srm");
  EXPECT_THAT(leftOut(*saves, "gba/Foo.srm"), ElementsAre(sd + "/saves_RA/Roms/GBA/Foo.srm"));
  EXPECT_THAT(saves->problems, ElementsAre("gba/Foo.srm: " + sd + "/saves_RA/Roms/GBA/Foo.srm is not synced: " + mmc +
                                           "/saves_RA/Roms/GBA/A/Foo.srm has the same name"));
  EXPECT_EQ(find(*saves, "gba/Zelda.srm")->Local, mmc + "/saves_RA/Roms/GBA/RPG/Zelda.srm");
}

TEST_F(CardTree, CopiesWithinOneCardAreOneSave) {
  // A copy in a folder of the only GB folder, and a save in both folders of the system
  // that two names stand for, neither with folders of its own.
  writeTestFile(sd + "/saves_RA/Roms/GB/Old/Tetris.srm", "stale");
  writeTestFile(mmc + "/saves_RA/Roms/GENESIS/Sonic.srm", "first");
  writeTestFile(mmc + "/saves_RA/Roms/MD/Sonic.srm", "copy");
  auto list = adapter()->Look()->Saves().value();
  const auto& saves = list.saves;
  for (const char* remote : {"gb/Tetris.srm", "genesis/Sonic.srm"}) {
    EXPECT_EQ(std::count_if(saves.begin(), saves.end(), [&](const Save& s) { return s.Remote == remote; }), 1)
        << remote;
  }
  ASSERT_NE(find(list, "gb/Tetris.srm"), nullptr);
  EXPECT_EQ(find(list, "gb/Tetris.srm")->Local, sd + "/saves_RA/Roms/GB/Tetris.srm");  // where its game puts it
  EXPECT_THAT(leftOut(list, "gb/Tetris.srm"), ElementsAre(sd + "/saves_RA/Roms/GB/Old/Tetris.srm"));
  ASSERT_NE(find(list, "genesis/Sonic.srm"), nullptr);
  EXPECT_EQ(find(list, "genesis/Sonic.srm")->Local, mmc + "/saves_RA/Roms/GENESIS/Sonic.srm");  // found first
  EXPECT_THAT(leftOut(list, "genesis/Sonic.srm"), ElementsAre(mmc + "/saves_RA/Roms/MD/Sonic.srm"));
}

TEST_F(CardTree, TheSaveAtItsOwnPlaceWinsOverCopiesFoundFirst) {
  // Both are found before the real save (GBA/RPG/Zelda.srm, where its game puts it).
  writeTestFile(mmc + "/saves_RA/Roms/GBA/Old/Zelda.srm", "stale");
  writeTestFile(mmc + "/saves_RA/Roms/GBA/Arch/Zelda.srm", "stale too");
  auto list = adapter()->Look()->Saves().value();
  ASSERT_NE(find(list, "gba/Zelda.srm"), nullptr);
  EXPECT_EQ(find(list, "gba/Zelda.srm")->Local, mmc + "/saves_RA/Roms/GBA/RPG/Zelda.srm");
  EXPECT_THAT(leftOut(list, "gba/Zelda.srm"), ElementsAre(mmc + "/saves_RA/Roms/GBA/Arch/Zelda.srm",
                                                           mmc + "/saves_RA/Roms/GBA/Old/Zelda.srm"));
}

TEST_F(CardTree, LinksAreSavesAndTheirOwnFiles) {
  // A link to a save and a link to nothing are files with remote paths of their own;
  // what they lead to is the engine's to find out.
  const std::string zeldaPath = mmc + "/saves_RA/Roms/GBA/RPG/Zelda.srm";
  ASSERT_EQ(::symlink(zeldaPath.c_str(), (sd + "/saves_RA/Roms/GB/Linked.srm").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (sd + "/saves_RA/Roms/GB/Dangling.srm").c_str()), 0);
  auto list = adapter()->Look()->Saves().value();
  ASSERT_NE(find(list, "gb/Dangling.srm"), nullptr);
  ASSERT_NE(find(list, "gb/Linked.srm"), nullptr);
  EXPECT_EQ(find(list, "gb/Linked.srm")->Local, sd + "/saves_RA/Roms/GB/Linked.srm");
  EXPECT_EQ(find(list, "gba/Zelda.srm")->Local, zeldaPath);
}

TEST_F(CardTree, EachLookSeesCardsAndGamesThatCameBeforeIt) {
  const std::string later = dir / "later";
  auto fw = NewAnbernic({mmc, later});
  EXPECT_THAT(fw->cards(), ElementsAre(mmc));
  auto before = fw->Look();
  EXPECT_EQ(before->LocalPath("gba/Zelda.srm"), mmc + "/saves_RA/Roms/GBA/RPG/Zelda.srm");  // indexed now
  writeTestFile(later + "/Roms/GB/Kirby.gb", "rom");
  writeTestFile(mmc + "/Roms/GBA/Metroid Fusion.gba", "rom");
  EXPECT_EQ(before->LocalPath("gb/Kirby.srm"), std::nullopt);
  EXPECT_EQ(before->LocalPath("gba/Metroid Fusion.srm"), std::nullopt);
  auto after = fw->Look();
  EXPECT_THAT(fw->cards(), ElementsAre(mmc, later));
  EXPECT_EQ(after->LocalPath("gb/Kirby.srm"), later + "/saves_RA/Roms/GB/Kirby.srm");
  EXPECT_EQ(after->LocalPath("gba/Metroid Fusion.srm"), mmc + "/saves_RA/Roms/GBA/Metroid Fusion.srm");

  // A pulled card: its games are gone, though the look's index still names them.
  ASSERT_EQ(::unlink((later + "/Roms/GB/Kirby.gb").c_str()), 0);
  EXPECT_EQ(after->LocalPath("gb/Kirby.srm"), std::nullopt);
  EXPECT_EQ(after->LocalPath("gb/Nothing.srm"), std::nullopt);
}

TEST_F(CardTree, SystemsComeFromIndexedGames) {
  // Only pictures, hidden folders and names that are no games: no system. A game deep
  // in sub-folders: a system.
  writeTestFile(mmc + "/Roms/PS/Imgs/Cover.png", "");
  writeTestFile(mmc + "/Roms/PS/.cache/Thing.bin", "");
  writeTestFile(mmc + "/Roms/PS/part.tmp", "");
  writeTestFile(mmc + "/Roms/N64/a/b/Mario.n64", "rom");
  auto look = adapter()->Look();
  EXPECT_THAT(look->Systems(), UnorderedElementsAre("gba", "nes", "apps", "gb", "n64"));
}

TEST_F(CardTree, LocalPathFollowsTheGame) {
  auto fw = adapter()->Look();
  struct Case {
    const char* remote;
    std::optional<std::string> local;
  } cases[] = {
      {"gba/Zelda.srm", mmc + "/saves_RA/Roms/GBA/RPG/Zelda.srm"},
      {"gba/ZELDA.state1", mmc + "/saves_RA/Roms/GBA/RPG/ZELDA.state1"},
      // Foo is on both cards and twice on card 1's walk order: GBA/a wins.
      {"gba/Foo.srm", mmc + "/saves_RA/Roms/GBA/a/Foo.srm"},
      {"nes/Mario.srm", mmc + "/saves_RA/Roms/FC/Mario.srm"},
      {"nes/Metroid.srm", mmc + "/saves_RA/Roms/NES/Metroid.srm"},
      {"gb/Tetris.srm", sd + "/saves_RA/Roms/GB/Tetris.srm"},
      {"apps/Thing.cfg", mmc + "/saves_RA/Roms/Apps/Thing.cfg"},
      {"Foo.srm", std::nullopt},
      {"gba/x/Foo.srm", std::nullopt},
      {"GBA/Foo.srm", std::nullopt},
      {"gba/Art.srm", std::nullopt},     // under Imgs: not a game
      {"gba/Secret.srm", std::nullopt},  // under a dot-folder: not a game
      {"gb/Ghost.srm", std::nullopt},    // dot ROM folder: not indexed
      {"gba/Unknown.srm", std::nullopt},
      // Names the walks would never list as saves, or that would break a path or a log
      // line, have no place even with a game of their stem.
      {"gba/.Zelda", std::nullopt},
      {"gba/Zelda.tmp", std::nullopt},
      {"gba/Zelda.quorvane", std::nullopt},
      {"gba/Zelda.s\nrm", std::nullopt},
      {"gba/Zelda.\x1b[2J", std::nullopt},
      {"gba/Zelda.\x7f", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fw->LocalPath(c.remote), c.local) << c.remote;
}

TEST_F(CardTree, LocalPathStaysInsideTheSavesFolderWhateverTheName) {
  writeTestFile(mmc + "/Roms/GBA/back\\slash.gba", "rom");
  auto fw = adapter()->Look();
  const std::string folder = mmc + "/saves_RA/Roms/GBA";
  std::string hostile[] = {
      "gba/.",          "gba/..",          "gba/",         "gba//etc/passwd", "/etc/passwd",
      "gba/../../x",    "../gba/Zelda.srm", "gba/..\\x.srm", "gba/back\\slash.srm",
      "gba/Zelda.srm\0/../../x"s, "gba/\0"s,
      "gba/... .srm",   "gba/.. .srm",
  };
  for (const std::string& name : hostile) {
    auto local = fw->LocalPath(name);
    if (!local) continue;
    EXPECT_EQ(local->find('\0'), std::string::npos) << name;
    EXPECT_TRUE(local->starts_with(folder + "/")) << name << " -> " << *local;
    EXPECT_EQ(local->find('/', folder.size() + 1), std::string::npos) << name << " -> " << *local;
    EXPECT_NE(local->substr(folder.size() + 1), "..") << name;
  }
  // The backslash is an ordinary character here: the save lands beside its game's saves.
  EXPECT_EQ(fw->LocalPath("gba/back\\slash.srm"), folder + "/back\\slash.srm");
}

TEST(Anbernic, UnreadableFoldersAreSkipped) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  writeTestFile(dir / "c/Roms/GBA/Zelda.gba", "");
  writeTestFile(dir / "c/Roms/GB/Tetris.gb", "");
  writeTestFile(dir / "c/saves_RA/Roms/GBA/Zelda.srm", "");
  writeTestFile(dir / "c/saves_RA/Roms/GB/Tetris.srm", "");
  ::chmod((dir / "c/Roms/GB").c_str(), 0);
  ::chmod((dir / "c/saves_RA/Roms/GB").c_str(), 0);
  EXPECT_TRUE(testing::runUnprivileged([&] {
    auto look = NewAnbernic({dir / "c"})->Look();
    return remotes(look->Saves().value().saves) == std::vector<std::string>{"gba/Zelda.srm"} &&
           look->Systems() == std::vector<std::string>{"gba"};
  }));
}

// Every walk over a card stops at a depth no firmware uses: a tree of thousands of
// nested folders, of games or of saves, takes neither the stack nor the process.
TEST(Anbernic, DeeplyNestedFoldersEndNoWalk) {
  TempDir dir;
  writeTestFile(dir / "c/Roms/GBA/Zelda.gba", "");
  writeTestFile(dir / "c/saves_RA/Roms/GBA/Zelda.srm", "");
  ASSERT_NO_FATAL_FAILURE(testing::makeNestedFolders(dir / "c/Roms/GB", 3000, "Tetris.gb"));
  ASSERT_NO_FATAL_FAILURE(testing::makeNestedFolders(dir / "c/saves_RA/Roms/GB", 3000, "Tetris.srm"));
  writeTestFile(dir / "c/Roms/GB/d/d/Mario.gb", "");
  auto fw = NewAnbernic({dir / "c"});
  auto look = fw->Look();
  const uint64_t print = Fingerprint(fw->SaveRoots());
  EXPECT_EQ(Fingerprint(fw->SaveRoots()), print);
  EXPECT_THAT(look->Systems(), ElementsAre("gb", "gba"));  // a game within reach counts
  auto saves = look->Saves();
  ASSERT_TRUE(saves.has_value());
  EXPECT_THAT(remotes(saves->saves), ElementsAre("gba/Zelda.srm"));
  ASSERT_EQ(saves->problems.size(), 1u);
  EXPECT_THAT(saves->problems[0], ::testing::StartsWith("gb: " + dir / "c/saves_RA/Roms/GB/d/d/"));
  EXPECT_TRUE(look->LocalPath("gb/Mario.srm").has_value());
  EXPECT_FALSE(look->LocalPath("gb/Tetris.srm").has_value());
  // A change within reach still moves the fingerprint.
  writeTestFile(dir / "c/saves_RA/Roms/GB/d/Near.srm", "");
  EXPECT_NE(Fingerprint(fw->SaveRoots()), print);
}

TEST(Anbernic, SymbolicLinksAreFilesNotFolders) {
  TempDir dir;
  writeTestFile(dir / "elsewhere/Roms/Game.gba", "");
  writeTestFile(dir / "elsewhere/saves/Game.srm", "");
  writeTestFile(dir / "c/Roms/GBA/Real.gba", "");
  writeTestFile(dir / "c/saves_RA/Roms/GBA/Real.srm", "");
  ASSERT_EQ(::symlink((dir / "elsewhere/Roms").c_str(), (dir / "c/Roms/GBA/linked").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "elsewhere/saves").c_str(), (dir / "c/saves_RA/Roms/GBA/linked").c_str()), 0);
  auto look = NewAnbernic({dir / "c"})->Look();
  // The link to a folder is not entered; as a "file" it is a game and a save of its own.
  EXPECT_EQ(look->LocalPath("gba/Game.srm"), std::nullopt);
  EXPECT_THAT(remotes(look->Saves().value().saves), UnorderedElementsAre("gba/Real.srm", "gba/linked"));
}

TEST(Anbernic, EmptyCardIsTheWorkingDirectory) {
  TempDir dir;
  writeTestFile(dir / "Roms/GBA/Zelda.gba", "");
  writeTestFile(dir / "saves_RA/Roms/GBA/Zelda.srm", "");
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto look = NewAnbernic({""})->Look();
  auto saves = look->Saves();
  auto local = look->LocalPath("gba/Zelda.srm");
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_EQ(saves->saves.size(), 1u);
  EXPECT_EQ(saves->saves[0].Local, "saves_RA/Roms/GBA/Zelda.srm");
  EXPECT_EQ(local, "saves_RA/Roms/GBA/Zelda.srm");
}

TEST(RunningCommandLines, ReadsProcessesAndSkipsTheRest) {
  TempDir proc;
  writeTestFile(proc / "1/cmdline", "/usr/bin/emulator\0-L\0core.so\0/mnt/mmc/Roms/GBA/Zelda.gba\0"s);
  writeTestFile(proc / "2/cmdline", "");  // a kernel thread
  writeTestFile(proc / "self/cmdline", "ignored\0"s);
  writeTestFile(proc / "12a/cmdline", "ignored");
  ::mkdir((proc / "3").c_str(), 0755);  // ended before its cmdline was read
  writeTestFile(proc / "40/cmdline", "sleep\0" "10\0\0"s);
  auto lines = runningCommandLinesIn(proc.path());
  EXPECT_THAT(lines, ElementsAre("/usr/bin/emulator\0-L\0core.so\0/mnt/mmc/Roms/GBA/Zelda.gba"s, "sleep\0" "10"s));
  EXPECT_TRUE(runningCommandLinesIn(proc / "missing").empty());
  // The real /proc lists this very test.
  auto real = RunningCommandLines();
  EXPECT_TRUE(std::any_of(real.begin(), real.end(), [](const std::string& l) {
    return l.find("firmware_test") != std::string::npos;
  }));
}

// Each firmware that loads a state by itself as a game starts says so after a pass, and
// where its own setting is, in its own menu's words.
TEST(Cautions, FirmwaresThatLoadStatesByThemselvesSayWhereToTurnItOff) {
  const std::pair<std::shared_ptr<Firmware>, std::string> cases[] = {
      {NewRocknix({}), "turn off Main Menu > Game Settings > Auto Save/Load"},
      {NewSpruce({}), "set \"RA: auto load state on launch\" to False"},
      {NewMinUI({}), "quit games from MinUI's menu before turning the handheld off"},
      {NewMuOS({}), "set Content Save State Launch to Start Fresh"},
  };
  for (const auto& [fw, where] : cases) EXPECT_THAT(fw->Caution(), ::testing::HasSubstr(where)) << fw->Name();
  EXPECT_EQ(NewAnbernic({})->Caution(), "");
}

// The table of systems is data that grows with every firmware: a name that stood for
// two systems would send one system's saves into the other's folder on the service.
TEST(SystemTable, EveryNameStandsForOneSystem) {
  std::map<std::string, std::string> owner;
  for (const SystemNames& row : systemNames()) {
    for (std::string_view names : {row.system, row.stock, row.batocera, row.rocknix, row.muos, row.spruce, row.minui,
                                   row.emudeck}) {
      for (std::string_view rest = names; !rest.empty();) {
        const auto space = rest.find(' ');
        std::string name = toLower(rest.substr(0, space));
        rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
        auto [at, added] = owner.emplace(name, std::string(row.system));
        EXPECT_EQ(at->second, row.system) << name << " stands for " << at->second << " and " << row.system;
      }
    }
  }
  EXPECT_GT(owner.size(), 500u);
}

// Folder names that firmwares really use, each with the one system its saves go under,
// whichever firmware made them.
TEST(SystemTable, TheNamesFirmwaresUseContinueUnderOneSystem) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"sg1000", "sg-1000", "SEGASGONE"}, "sg1000"},
      {{"megadrive", "MD", "genesis", "megadrive-japan", "megadrivejp", "genesiswide", "genh", "megadriveh"}, "genesis"},
      {{"snes", "SFC", "snesna", "sneshd", "snesh", "SUPA"}, "snes"},
      {{"nesh", "FC", "famicom"}, "nes"},
      {{"gbah", "MGBA", "GBA"}, "gba"},
      {{"gbh", "GB"}, "gb"},
      {{"gbch", "GBC"}, "gbc"},
      {{"tg-cd", "tg16cd", "pcenginecd", "PCECD"}, "turbografx-cd"},
      {{"msx2"}, "msx2"},
      {{"colecovision", "coleco", "COLECO"}, "colecovision"},
      {{"intellivision", "INTELLIVISION"}, "intellivision"},
      {{"tic80", "tic-80", "TIC"}, "tic80"},
      {{"jaguar", "atarijaguar"}, "jaguar"},
      {{"supergrafx", "sgfx", "SGFX"}, "supergrafx"},
      {{"pcfx", "PC-FX"}, "pcfx"},
      {{"naomi"}, "naomi"},
      {{"atomiswave"}, "atomiswave"},
      {{"gb2players"}, "gb2players"},
      {{"EIGHTHUNDRED", "atari800"}, "atari800"},
      {{"FIFTYTWOHUNDRED", "A5200"}, "atari5200"},
      {{"MAME2003PLUS", "mame", "fbneo", "cps1", "cps2", "cps3", "neogeo", "arcade"}, "arcade"},
      {{"FAKE08", "pico-8", "PICO8", "P8", "PICO"}, "pico-8"},
      {{"ngpc", "NGPC", "ngp"}, "neo-geo-pocket"},
      {{"wswanc", "wonderswancolor", "WS"}, "wonderswan"},
  };
  for (const auto& [names, system] : cases) {
    for (const std::string& name : names) EXPECT_EQ(canonicalSystem(name), system) << name;
  }
  // muOS matches its own names for a system whatever their case and spacing.
  EXPECT_EQ(muosAliasSystem("Nintendo Game Boy Advance"), "gba");
  EXPECT_EQ(muosAliasSystem("Sega SG-1000"), "sg1000");
  EXPECT_EQ(muosAliasSystem("Favourites"), std::nullopt);  // not a name muOS lists
  EXPECT_EQ(muosSystem("SNK Neo Geo"), "arcade");
  EXPECT_EQ(muosSystem("Sony PlayStation"), "psx");
}

}  // namespace
}  // namespace quorvane::firmware
