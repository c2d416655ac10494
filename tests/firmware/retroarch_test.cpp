// The firmwares whose RetroArch keeps saves by core or in one folder (muOS, Spruce,
// RetroArch on a PC, EmuDeck), on trees laid out as each lays out its cards, and the
// reading of retroarch.cfg they share.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "engine/engine.h"
#include "engine/memory_remote.h"
#include "engine/pass.h"
#include "firmware/core_folders.h"
#include "firmware/emudeck.h"
#include "firmware/firmware.h"
#include "firmware/muos.h"
#include "firmware/retroarch.h"
#include "firmware/retroarch_cfg.h"
#include "firmware/spruce.h"
#include "firmware/systems.h"
#include "support/save_lists.h"
#include "support/test_support.h"

namespace quorvane::firmware {
namespace {

using namespace std::string_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeTestFile;

SaveList savesOf(const Firmware& fw) {
  auto list = fw.Look()->Saves();
  EXPECT_TRUE(list.has_value());
  return list ? *list : SaveList{};
}

// ---- retroarch.cfg ----

TEST(RetroArchConfig, ParsesSettingLines) {
  struct Case {
    std::string text;
    RetroArchConfig want;
  } cases[] = {
      {"a = \"x\"\nb=y\n# c = \"z\"\n\n  d  =  \" spaced \"  \n", {{"a", "x"}, {"b", "y"}, {"d", " spaced "}}},
      {"a = \"1\"\na = \"2\"", {{"a", "2"}}},                      // the later line wins
      {"a = \"x\"\r\nb = \"y\"\r\n", {{"a", "x"}, {"b", "y"}}},    // written on Windows
      {"no equals sign\n= \"no key\"\nk = \"x=y\"", {{"k", "x=y"}}},  // the first "=" splits
      {"a = \"\"\nb = \"", {{"a", ""}, {"b", "\""}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRetroArchConfig(c.text), c.want) << c.text;
}

TEST(RetroArchConfig, ReadsOnlyASettingsFile) {
  TempDir dir;
  writeTestFile(dir / "retroarch.cfg", "savefile_directory = \"~/saves\"\n");
  auto read = readRetroArchConfig(dir / "retroarch.cfg");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->at("savefile_directory"), "~/saves");

  writeTestFile(dir / "huge.cfg", std::string((1u << 20) + 1, '#'));
  ASSERT_EQ(::mkfifo((dir / "fifo.cfg").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((dir / "folder.cfg").c_str(), 0755), 0);
  for (const char* name : {"missing.cfg", "huge.cfg", "fifo.cfg", "folder.cfg"}) {
    // A pipe at the name would hold a reader that waits for a writer for good.
    EXPECT_TRUE(testing::endsWithin(std::chrono::seconds(10), [&] { return !readRetroArchConfig(dir / name); }))
        << name;
  }
}

TEST(RetroArchConfig, SavesSettingsResolved) {
  struct Case {
    std::optional<std::string> directory;  // savefile_directory, none: missing
    std::string want;
  } cases[] = {
      {"~/saves", "/home/u/saves"},   {"~", "/home/u"},           {":/saves", "/cfg/ra/saves"},
      {":", "/cfg/ra"},               {"default", ""},            {"", ""},
      {std::nullopt, ""},             {"/abs/../x//y/", "/x/y"},  {"rel/saves", "/cfg/ra/rel/saves"},
  };
  for (const auto& c : cases) {
    RetroArchConfig config;
    if (c.directory) config["savefile_directory"] = *c.directory;
    EXPECT_EQ(retroArchSaves(config, "/cfg/ra", "/home/u").directory, c.want) << c.directory.value_or("(missing)");
  }
  const RetroArchSaves flags = retroArchSaves(
      {{"sort_savefiles_enable", "true"}, {"sort_savefiles_by_content_enable", "false"}, {"savefiles_in_content_dir", "yes"}},
      "/cfg", "/home");
  EXPECT_EQ(flags.sortByCore, true);
  EXPECT_EQ(flags.sortByContent, false);
  EXPECT_EQ(flags.inContentDir, std::nullopt);  // not a value the setting takes: the default stands
}

// ---- cores and systems ----

TEST(CoreSystems, NamesIgnoringCaseAndUnknownCores) {
  EXPECT_THAT(coreSystems("mGBA"), UnorderedElementsAre("gba", "gb", "gbc"));
  EXPECT_THAT(coreSystems("MGBA"), UnorderedElementsAre("gba", "gb", "gbc"));
  EXPECT_THAT(coreSystems("Snes9x"), ElementsAre("snes"));
  EXPECT_THAT(coreSystems("Snes9x 2005 Plus"), ElementsAre("snes"));
  EXPECT_THAT(coreSystems("Genesis Plus GX"), AllOf(Contains("genesis"), Contains("sms"), Contains("gamegear")));
  EXPECT_THAT(coreSystems("Some Core"), IsEmpty());
  EXPECT_THAT(coreSystems(""), IsEmpty());
  // Every system a core names is one of the table's, so that a save gets the remote
  // path the other firmwares give it.
  for (const char* core : {"mGBA", "Gambatte", "Genesis Plus GX", "PicoDrive", "FinalBurn Neo", "Beetle PCE Fast",
                           "Beetle NeoPop", "Beetle Cygne", "Handy", "PCSX-ReARMed", "Stella", "PokeMini"}) {
    for (const std::string& system : coreSystems(core)) {
      EXPECT_EQ(canonicalSystem(system), system) << core << ": " << system;
    }
  }
}

// ---- muOS ----

// Two cards and a USB stick that is not there; muOS's storage (MUOS/) on card 1, games
// on both cards.
class MuOSCards : public ::testing::Test {
 protected:
  void SetUp() override {
    writeTestFile(mmc + "/ROMS/GBA/Zelda.gba", "rom");
    writeTestFile(mmc + "/ROMS/GBA/RPG/Golden Sun.gba", "rom");
    writeTestFile(mmc + "/ROMS/GBA/New Game.gba", "rom");
    writeTestFile(mmc + "/ROMS/GB/Tetris.gb", "rom");
    writeTestFile(mmc + "/ROMS/GBC/Link's Awakening DX.gbc", "rom");
    writeTestFile(sd + "/ROMS/SNES/Super Metroid.sfc", "rom");
    writeTestFile(sd + "/ROMS/SNES/Mario World.smc", "rom");
    writeTestFile(sd + "/ROMS/MD/Sonic.md", "rom");
    writeTestFile(sd + "/ROMS/FC/Mario.nes", "rom");
    writeTestFile(sd + "/ROMS/Nintendo Game Boy Advance/Metroid Fusion.gba", "rom");  // muOS's name for gba
    for (const char* save : {"mGBA/Zelda.srm", "mGBA/Golden Sun.srm", "Gambatte/Tetris.srm",
                             "Gambatte/Link's Awakening DX.srm", "Snes9x/Super Metroid.srm", "Genesis Plus GX/Sonic.srm",
                             "gpSP/Metroid Fusion.srm", "mGBA/Lost.srm", "Some Core/Thing.srm"}) {
      writeTestFile(saves(save), "save");
    }
    // Never saves: files the walks skip, a file beside the core folders, a folder
    // inside one.
    for (const char* other : {"mGBA/x.tmp", "mGBA/.hidden", "mGBA/Zelda.srm.quorvane", "stray.srm", "mGBA/old/Zelda.srm",
                              ".trash/mGBA/Tetris.srm"}) {
      writeTestFile(saves(other), "");
    }
  }

  std::string saves(const std::string& rel) const { return mmc + "/MUOS/save/file/" + rel; }
  std::shared_ptr<MuOS> adapter() const {
    return std::make_shared<MuOS>(std::vector<std::string>{mmc, sd, usb}, storage, share);
  }
  void settings(const std::string& text) const { writeTestFile(mmc + "/MUOS/info/config/retroarch.cfg", text); }

  TempDir dir;
  std::string mmc = dir / "mmc", sd = dir / "sdcard", usb = dir / "usb";
  std::string storage = dir / "run/muos/storage";  // where muOS binds MUOS/ of one card
  std::string share = dir / "opt/muos/share";      // muOS's own storage
};

TEST_F(MuOSCards, SavesTakeTheSystemOfTheirGameElseOfTheirCore) {
  const SaveList list = savesOf(*adapter());
  EXPECT_THAT(remotes(list), UnorderedElementsAre("gba/Zelda.srm", "gba/Golden Sun.srm", "gb/Tetris.srm",
                                                  "gbc/Link's Awakening DX.srm", "snes/Super Metroid.srm",
                                                  "genesis/Sonic.srm", "gba/Metroid Fusion.srm"));
  ASSERT_NE(find(list, "gba/Zelda.srm"), nullptr);
  EXPECT_EQ(find(list, "gba/Zelda.srm")->Local, saves("mGBA/Zelda.srm"));
  // No game, and a core of three systems or one no table knows: said, never guessed.
  EXPECT_THAT(list.problems,
              UnorderedElementsAre(saves("mGBA") + ": not synced, as no game of the same name was found to tell the "
                                                   "system: Lost.srm",
                                   saves("Some Core") + ": not synced, as no game of the same name was found to tell "
                                                        "the system: Thing.srm"));
  EXPECT_THAT(adapter()->Look()->Systems(), UnorderedElementsAre("gba", "gb", "gbc", "snes", "genesis", "nes"));
}

TEST_F(MuOSCards, GamesOfTwoSystemsWithOneNameAreReportedNotGuessed) {
  writeTestFile(mmc + "/ROMS/GB/Pokemon.gb", "rom");
  writeTestFile(sd + "/ROMS/GBC/pokemon.gbc", "rom");
  writeTestFile(saves("Gambatte/Pokemon.srm"), "save");
  // One name in gb and snes: Gambatte runs only one of them.
  writeTestFile(sd + "/ROMS/SNES/Tetris.sfc", "rom");
  auto look = adapter()->Look();
  const SaveList list = look->Saves().value();
  EXPECT_EQ(find(list, "gb/Pokemon.srm"), nullptr);
  EXPECT_EQ(find(list, "gbc/Pokemon.srm"), nullptr);
  EXPECT_THAT(list.problems, Contains("gb/Pokemon.srm or gbc/Pokemon.srm: " + saves("Gambatte/Pokemon.srm") +
                                      " is not synced: there are games of that name in gb and gbc, and its folder "
                                      "does not tell which"));
  EXPECT_THAT(remotes(list), Contains("gb/Tetris.srm"));
  // Nor is the file given to either system's save from the service.
  EXPECT_EQ(look->LocalPath("gb/Pokemon.srm"), std::nullopt);
  EXPECT_EQ(look->LocalPath("gbc/Pokemon.srm"), std::nullopt);
}

TEST_F(MuOSCards, LocalPathFollowsTheGameIntoACoreFolder) {
  auto look = adapter()->Look();
  struct Case {
    const char* remote;
    std::optional<std::string> local;
  } cases[] = {
      {"gba/Zelda.srm", saves("mGBA/Zelda.srm")},                    // where it is
      {"gba/Zelda.rtc", saves("mGBA/Zelda.rtc")},                    // mGBA and gpSP hold gba saves: the default
      {"gba/New Game.srm", saves("mGBA/New Game.srm")},
      {"gb/Tetris.srm", saves("Gambatte/Tetris.srm")},
      {"snes/Mario World.srm", saves("Snes9x/Mario World.srm")},     // game on card 2, saves on the storage card
      {"genesis/Sonic.rtc", saves("Genesis Plus GX/Sonic.rtc")},
      {"genesis/Sonic.state", std::nullopt},  // only save RAM goes into a saves folder
      {"gba/ZELDA.srm", std::nullopt},  // on FAT the same file as Zelda.srm
      {"nes/Mario.srm", std::nullopt},  // no nes saves yet and no default core for nes
      {"gba/Metroid Fusion.srm", saves("gpSP/Metroid Fusion.srm")},  // where it is, its game in muOS's gba folder
      {"gba/Lost.srm", std::nullopt},             // no game
      {"GBA/Zelda.srm", std::nullopt},
      {"gba/x/Zelda.srm", std::nullopt},
      {"Zelda.srm", std::nullopt},
      {"/Zelda.srm", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(look->LocalPath(c.remote), c.local) << c.remote;
}

TEST_F(MuOSCards, LocalPathStaysInsideTheSavesFolderWhateverTheName) {
  writeTestFile(mmc + "/ROMS/GBA/back\\slash.gba", "rom");
  writeTestFile(mmc + "/ROMS/GBA/..gba", "rom");
  auto look = adapter()->Look();
  const std::string folder = saves("mGBA");
  std::string hostile[] = {
      "gba/.",          "gba/..",          "gba/",             "gba//etc/passwd", "/etc/passwd",
      "gba/../../x",    "../gba/Zelda.srm", "gba/..\\x.srm",   "gba/back\\slash.srm",
      "gba/Zelda.srm\0/../../x"s, "gba/\0"s, "gba/... .srm", "gba/.. .srm", "gba/Zelda.s\nrm", "gba/.srm",
      "gba/Zelda.tmp",  "gba/Zelda.quorvane",
  };
  for (const std::string& name : hostile) {
    auto local = look->LocalPath(name);
    if (!local) continue;
    EXPECT_EQ(local->find('\0'), std::string::npos) << name;
    EXPECT_TRUE(local->starts_with(folder + "/")) << name << " -> " << *local;
    EXPECT_EQ(local->find('/', folder.size() + 1), std::string::npos) << name << " -> " << *local;
    EXPECT_FALSE(local->ends_with("/..") || local->ends_with("/.")) << name;
  }
  EXPECT_EQ(look->LocalPath("gba/back\\slash.srm"), folder + "/back\\slash.srm");
}

TEST_F(MuOSCards, ANewCardGetsTheDefaultCoreAndAPulledOneNothing) {
  TempDir fresh;
  writeTestFile(fresh / "mmc/ROMS/GBA/Zelda.gba", "rom");
  writeTestFile(fresh / "mmc/ROMS/SNES/Zelda3.sfc", "rom");
  ASSERT_TRUE(makeDirs(fresh / "mmc/MUOS/save/file", 0755).has_value());
  MuOS muos({fresh / "mmc"}, fresh / "run");
  auto look = muos.Look();
  EXPECT_EQ(look->LocalPath("gba/Zelda.srm"), fresh / "mmc/MUOS/save/file/mGBA/Zelda.srm");
  EXPECT_EQ(look->LocalPath("snes/Zelda3.srm"), std::nullopt);  // no default core known for snes

  // Card 2 pulled: its games are gone though the look still names them.
  auto before = adapter()->Look();
  ASSERT_EQ(before->LocalPath("snes/Mario World.srm"), saves("Snes9x/Mario World.srm"));
  ASSERT_EQ(::unlink((sd + "/ROMS/SNES/Mario World.smc").c_str()), 0);
  EXPECT_EQ(before->LocalPath("snes/Mario World.srm"), std::nullopt);
  // The storage gone (a bare mount point): no place, not even where the look saw the
  // save, nor for the default core.
  ASSERT_EQ(::rename((mmc + "/MUOS").c_str(), (mmc + "/MUOS.gone").c_str()), 0);
  EXPECT_EQ(before->LocalPath("gba/Zelda.srm"), std::nullopt);
  ASSERT_EQ(::rename((fresh / "mmc/MUOS").c_str(), (fresh / "mmc/MUOS.gone").c_str()), 0);
  EXPECT_EQ(look->LocalPath("gba/Zelda.srm"), std::nullopt);
}

TEST_F(MuOSCards, LiveSettingsMoveTheSaves) {
  writeTestFile(saves("Tetris.srm"), "flat");
  writeTestFile(sd + "/Saves RA/Zelda.srm", "moved");
  writeTestFile(sd + "/Saves RA/Gambatte/Tetris.srm", "a core folder, which a flat layout does not look in");
  writeTestFile(mmc + "/MUOS/save/moved/mGBA/Golden Sun.srm", "moved");
  const std::vector<std::string> everyCard = {mmc + "/MUOS/save/file", sd + "/MUOS/save/file",
                                              usb + "/MUOS/save/file"};
  struct Case {
    std::string settings;
    std::vector<std::string> roots;
    std::vector<std::string> saves;
    std::string problem;  // a part of the one problem line, if any
  } cases[] = {
      {"savefile_directory = \"/mnt/sdcard/Saves RA\"\nsort_savefiles_enable = \"false\"\n",
       {sd + "/Saves RA"}, {"gba/Zelda.srm"}, ""},
      {"sort_savefiles_enable = \"false\"\n", everyCard, {"gb/Tetris.srm"}, "stray.srm"},
      {"savefile_directory = \"/run/muos/storage/save/moved\"\n",
       {mmc + "/MUOS/save/moved", sd + "/MUOS/save/moved", usb + "/MUOS/save/moved"}, {"gba/Golden Sun.srm"}, ""},
      {"savefile_directory = \"default\"\n", everyCard,
       {"gba/Zelda.srm", "gba/Golden Sun.srm", "gb/Tetris.srm", "gbc/Link's Awakening DX.srm",
        "snes/Super Metroid.srm", "genesis/Sonic.srm", "gba/Metroid Fusion.srm"},
       "Lost.srm"},
      {"savefiles_in_content_dir = \"true\"\n", {}, {}, "(savefiles_in_content_dir) are not synced"},
      {"sort_savefiles_by_content_enable = \"true\"\n", {}, {}, "(sort_savefiles_by_content_enable) are not synced"},
  };
  for (const auto& c : cases) {
    settings(c.settings);
    auto muos = adapter();
    EXPECT_EQ(muos->SaveRoots(), c.roots) << c.settings;
    const SaveList list = savesOf(*muos);
    EXPECT_THAT(remotes(list), ::testing::UnorderedElementsAreArray(c.saves)) << c.settings;
    if (c.problem.empty()) {
      EXPECT_THAT(list.problems, IsEmpty()) << c.settings;
    } else {
      EXPECT_THAT(list.problems, Contains(HasSubstr(c.problem))) << c.settings;
    }
  }
  // Settings that cannot be read are said to be so; the default places stand.
  ::unlink((mmc + "/MUOS/info/config/retroarch.cfg").c_str());
  ASSERT_EQ(::mkfifo((mmc + "/MUOS/info/config/retroarch.cfg").c_str(), 0644), 0);
  const SaveList list = savesOf(*adapter());
  EXPECT_THAT(remotes(list), Contains("gba/Zelda.srm"));
  EXPECT_THAT(list.problems, Contains(HasSubstr(mmc + "/MUOS/info/config/retroarch.cfg: not read")));
}

TEST_F(MuOSCards, TheStorageMuOSBindsComesFirst) {
  // Both cards have muOS storage folders with a save of Zelda; muOS binds card 2's.
  writeTestFile(sd + "/MUOS/save/file/mGBA/Zelda.srm", "live");
  writeTestFile(sd + "/MUOS/info/config/retroarch.cfg", "savefile_directory = \"/run/muos/storage/save/file\"\n");
  settings("sort_savefiles_enable = \"false\"\n");
  // Nothing bound: card 1's settings, all saves in one folder.
  EXPECT_EQ(find(savesOf(*adapter()), "gba/Zelda.srm"), nullptr);
  ASSERT_TRUE(makeDirs(dirName(storage), 0755).has_value());
  for (const char* part : {"save", "info"}) {
    ASSERT_TRUE(makeDirs(storage, 0755).has_value());
    ASSERT_EQ(::symlink((sd + "/MUOS/" + part).c_str(), (storage + "/" + part).c_str()), 0);
  }
  auto muos = adapter();
  EXPECT_EQ(muos->SaveRoots(),
            (std::vector<std::string>{sd + "/MUOS/save/file", mmc + "/MUOS/save/file", usb + "/MUOS/save/file"}));
  auto look = muos->Look();
  const SaveList list = look->Saves().value();
  ASSERT_NE(find(list, "gba/Zelda.srm"), nullptr);
  EXPECT_EQ(find(list, "gba/Zelda.srm")->Local, sd + "/MUOS/save/file/mGBA/Zelda.srm");
  EXPECT_THAT(list.problems, Contains("gba/Zelda.srm: " + saves("mGBA/Zelda.srm") + " is not synced: " + sd +
                                     "/MUOS/save/file/mGBA/Zelda.srm has the same name"));
  // A save new to the device goes to the bound storage too.
  EXPECT_EQ(look->LocalPath("gba/New Game.srm"), sd + "/MUOS/save/file/mGBA/New Game.srm");
}

// muOS mostly does not care what a folder of games is called: the user's assignment of
// a core to the folder names its system, else muOS's own names for the system (any
// case, without spaces, "-", "_" or "+"), also in a folder of folders; the games there
// then tell their saves' systems, and a save from the service finds its game.
TEST_F(MuOSCards, FoldersAreOfTheSystemMuOSAssignsThem) {
  writeTestFile(sd + "/ROMS/Sony Playstation/Crash.chd", "rom");
  writeTestFile(sd + "/ROMS/Sony Playstation/Vagrant Story.chd", "rom");
  writeTestFile(sd + "/ROMS/SEGA/Master System/Alex Kidd.sms", "rom");
  writeTestFile(sd + "/ROMS/My Faves/Tomba.chd", "rom");
  writeTestFile(share + "/info/core/My Faves/core.cfg",
                "pcsx_rearmed_libretro.so\nSony PlayStation\nSony PlayStation\n0\npcsx rearmed");
  writeTestFile(mmc + "/ROMS/GB/Wario Land.gbc", "rom");  // a folder the user gave Game Boy Color
  writeTestFile(mmc + "/MUOS/info/core/GB/core.cfg", "gambatte_libretro.so\nNintendo Game Boy Color\n0");
  for (const char* save : {"PCSX-ReARMed/Crash.srm", "PCSX-ReARMed/Tomba.srm", "SMS Plus GX/Alex Kidd.srm",
                           "Gambatte/Wario Land.srm"}) {
    writeTestFile(saves(save), "save");
  }
  auto look = adapter()->Look();
  const SaveList list = look->Saves().value();
  EXPECT_THAT(remotes(list), ::testing::IsSupersetOf({"gba/Metroid Fusion.srm", "psx/Crash.srm", "psx/Tomba.srm",
                                                      "sms/Alex Kidd.srm", "gbc/Wario Land.srm"}));
  EXPECT_THAT(list.problems, ::testing::Not(Contains(HasSubstr("Metroid Fusion"))));
  EXPECT_EQ(look->LocalPath("psx/Vagrant Story.srm"), saves("PCSX-ReARMed/Vagrant Story.srm"));

  // A system with no saves on the device yet: the core the user gave its folder.
  writeTestFile(sd + "/ROMS/Famicom/Zelda II.nes", "rom");
  writeTestFile(share + "/info/content/Famicom/core.cfg",
                "nestopia_libretro.so\nNintendo NES - Famicom\nNintendo NES - Famicom\n0\nnestopia");
  EXPECT_EQ(adapter()->Look()->LocalPath("nes/Zelda II.srm"), saves("Nestopia/Zelda II.srm"));
}

// Since 2508.1 muOS keeps RetroArch's settings in /opt/muos/share/info/config, off the
// cards: they come before a card's older copy.
TEST_F(MuOSCards, SettingsInMuOSsOwnStorageComeFirst) {
  settings("sort_savefiles_enable = \"false\"\n");  // an older copy left on the card
  writeTestFile(share + "/info/config/retroarch.cfg",
                "savefile_directory = \"/run/muos/storage/save/file\"\nsort_savefiles_enable = \"true\"\n");
  const SaveList list = savesOf(MuOS({mmc, sd, usb}, storage, share));
  ASSERT_NE(find(list, "gba/Zelda.srm"), nullptr);
  EXPECT_EQ(find(list, "gba/Zelda.srm")->Local, saves("mGBA/Zelda.srm"));
}

TEST_F(MuOSCards, FilesOfOneRemotePathKeepTheOneAtItsPlace) {
  // Zelda's save in two gba cores: mGBA, muOS's own, is where a download would go.
  writeTestFile(saves("gpSP/Zelda.srm"), "other core");
  writeTestFile(saves("VBA-M/Zelda.srm"), "third core");
  auto look = adapter()->Look();
  const SaveList list = look->Saves().value();
  ASSERT_NE(find(list, "gba/Zelda.srm"), nullptr);
  EXPECT_EQ(find(list, "gba/Zelda.srm")->Local, saves("mGBA/Zelda.srm"));
  EXPECT_THAT(list.problems, AllOf(Contains(HasSubstr(saves("gpSP/Zelda.srm") + " is not synced")),
                                   Contains(HasSubstr(saves("VBA-M/Zelda.srm") + " is not synced"))));
}

TEST_F(MuOSCards, OddNamesAndCaseTwins) {
  // Names as a card written elsewhere may hold them: not UTF-8, not Latin script, and
  // folders and files that differ only in letter case (one file on FAT).
  writeTestFile(mmc + "/ROMS/GBA/Pok\xe9mon.gba", "rom");
  writeTestFile(saves("mGBA/Pok\xe9mon.srm"), "save");
  writeTestFile(sd + "/ROMS/GBA/\xe3\x82\xbc\xe3\x83\xab\xe3\x83\x80.gba", "rom");
  writeTestFile(saves("mGBA/\xe3\x82\xbc\xe3\x83\xab\xe3\x83\x80.srm"), "save");
  writeTestFile(sd + "/ROMS/gba/ZELDA.GBA", "the same game as card 1's Zelda.gba");
  writeTestFile(saves("MGBA/Zelda.srm"), "a twin of mGBA's");
  auto look = adapter()->Look();
  const SaveList list = look->Saves().value();
  EXPECT_THAT(remotes(list), AllOf(Contains("gba/Pok\xe9mon.srm"), Contains("gba/\xe3\x82\xbc\xe3\x83\xab\xe3\x83\x80.srm")));
  // The twin core folder's copy is reported; mGBA, muOS's own spelling, is synced.
  EXPECT_EQ(find(list, "gba/Zelda.srm")->Local, saves("mGBA/Zelda.srm"));
  EXPECT_THAT(list.problems, Contains("gba/Zelda.srm: " + saves("MGBA/Zelda.srm") + " is not synced: " +
                                     saves("mGBA/Zelda.srm") + " has the same name"));
  EXPECT_EQ(look->LocalPath("gba/Pok\xe9mon.rtc"), saves("mGBA/Pok\xe9mon.rtc"));
  EXPECT_EQ(look->LocalPath("gba/NEW GAME.srm"), saves("mGBA/NEW GAME.srm"));  // the game is New Game.gba
  EXPECT_THAT(look->Systems(), Contains("gba"));
}

// ---- Spruce ----

// muOS runs init scripts from the second card's MUOS/init when that folder is there,
// even empty, else from the first card's: the hook goes there, wherever the app is.
TEST(MuOSBoot, TheInitHookGoesWhereMuOSRunsInitScripts) {
  TempDir root;
  const std::string onSecond = root / "mnt/sdcard/MUOS/application/Quorvane/quorvane";
  std::filesystem::create_directories(root / "mnt/sdcard/MUOS");
  BootHook hook = MuOS({}).Boot(onSecond, root.path());
  EXPECT_EQ(hook.runner, BootRunner::initScripts);
  EXPECT_EQ(hook.script, root / "mnt/mmc/MUOS/init/quorvane.sh") << "a MUOS/init made on the second card hides the first's";
  EXPECT_EQ(hook.stamp, root / "run/quorvane-init-ran");
  std::filesystem::create_directories(root / "mnt/sdcard/MUOS/init");
  const std::string onFirst = root / "mnt/mmc/MUOS/application/Quorvane/quorvane";
  EXPECT_EQ(MuOS({}).Boot(onFirst, root.path()).script, root / "mnt/sdcard/MUOS/init/quorvane.sh");
}

TEST(Spruce, CoreFoldersOfTheCardsWithoutDefaultCores) {
  TempDir dir;
  const std::string card = dir / "SDCARD", second = dir / "second";
  writeTestFile(card + "/Roms/GBA/Zelda.gba", "rom");
  writeTestFile(card + "/Roms/GBA/New.gba", "rom");
  writeTestFile(card + "/Roms/GBA/Imgs/Boxart.gba", "not a game");
  writeTestFile(card + "/Roms/MS/Alex Kidd.sms", "rom");
  writeTestFile(card + "/Roms/FBNEO/mslug.zip", "rom");
  writeTestFile(card + "/Roms/SFC/Zelda3.sfc", "rom");
  writeTestFile(card + "/Saves/saves/mGBA/Zelda.srm", "save");
  writeTestFile(card + "/Saves/saves/mGBA/Boxart.srm", "no game: only a picture has the name");
  writeTestFile(card + "/Saves/saves/Genesis Plus GX/Alex Kidd.srm", "save");
  writeTestFile(card + "/Saves/saves/FinalBurn Neo/mslug.srm", "save");
  writeTestFile(second + "/Roms/GB/Tetris.gb", "rom");
  writeTestFile(second + "/Saves/saves/Gambatte/Tetris.srm", "save");

  Spruce spruce({card, second});
  EXPECT_EQ(spruce.SaveRoots(), (std::vector<std::string>{card + "/Saves/saves", second + "/Saves/saves"}));
  auto look = spruce.Look();
  const SaveList list = look->Saves().value();
  EXPECT_THAT(remotes(list),
              UnorderedElementsAre("gba/Zelda.srm", "sms/Alex Kidd.srm", "arcade/mslug.srm", "gb/Tetris.srm"));
  EXPECT_THAT(list.problems, ElementsAre(HasSubstr("Boxart.srm")));
  EXPECT_THAT(look->Systems(), UnorderedElementsAre("gba", "sms", "arcade", "snes", "gb"));
  EXPECT_EQ(look->LocalPath("gba/New.srm"), card + "/Saves/saves/mGBA/New.srm");
  EXPECT_EQ(look->LocalPath("gb/Tetris.srm"), second + "/Saves/saves/Gambatte/Tetris.srm");
  // No snes saves on the card and no default core: no place.
  EXPECT_EQ(look->LocalPath("snes/Zelda3.srm"), std::nullopt);
}

// For some cores Spruce keeps saves in "<core>-64" (or "-32", by the RetroArch build)
// and binds that folder over "<core>" while RetroArch runs: the suffixed folder is the
// save, "<core>" an old copy that is neither sent nor written. Before that split, the
// core's own folder holds them.
TEST(Spruce, SavesOfTheCoresItSplitsByBuildAreInTheSuffixedFolder) {
  TempDir dir;
  const std::string card = dir / "SDCARD", saves = card + "/Saves/saves";
  for (const char* game : {"PS/FF7.chd", "PS/Vagrant Story.chd", "NGP/Sonic Pocket.ngp", "GBA/Zelda.gba"}) {
    writeTestFile(card + "/Roms/" + game, "rom");
  }
  writeTestFile(saves + "/PCSX-ReARMed/FF7.srm", "the copy left from before the split");
  writeTestFile(saves + "/PCSX-ReARMed-64/FF7.srm", "what the game reads");
  writeTestFile(saves + "/RACE/Sonic Pocket.srm", "not split yet");
  writeTestFile(saves + "/armGBA/Zelda.srm", "Spruce's own GBA core");
  auto look = Spruce({card}).Look();
  const SaveList list = look->Saves().value();
  EXPECT_THAT(remotes(list), UnorderedElementsAre("psx/FF7.srm", "neo-geo-pocket/Sonic Pocket.srm", "gba/Zelda.srm"));
  EXPECT_THAT(list.problems, IsEmpty());
  ASSERT_NE(find(list, "psx/FF7.srm"), nullptr);
  EXPECT_EQ(find(list, "psx/FF7.srm")->Local, saves + "/PCSX-ReARMed-64/FF7.srm");
  EXPECT_EQ(look->LocalPath("psx/FF7.srm"), saves + "/PCSX-ReARMed-64/FF7.srm");
  EXPECT_EQ(look->LocalPath("psx/Vagrant Story.srm"), saves + "/PCSX-ReARMed-64/Vagrant Story.srm");
  EXPECT_EQ(look->LocalPath("neo-geo-pocket/Sonic Pocket.srm"), saves + "/RACE/Sonic Pocket.srm");
}

// ---- RetroArch on a PC ----

class DesktopFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    writeTestFile(native + "/retroarch.cfg", "savefile_directory = \"default\"\n");
    writeTestFile(native + "/saves/Snes9x/Zelda3.srm", "save");
    writeTestFile(native + "/saves/Beetle PSX HW/FF7.srm", "save");
    writeTestFile(native + "/saves/mGBA/Zelda.srm", "which of three systems?");
    writeTestFile(flatpak + "/retroarch.cfg",
                  "savefile_directory = \"~/Games/saves\"\nsort_savefiles_enable = \"true\"\n");
    writeTestFile(home + "/Games/saves/Snes9x/Mario World.srm", "save");
    writeTestFile(home + "/Games/saves/PCSX-ReARMed/FF7.srm", "the same game's save of the other RetroArch");
    writeTestFile(noSettings + "/saves/Snes9x/Ignored.srm", "no retroarch.cfg beside it");
  }
  DesktopRetroArch adapter() const { return DesktopRetroArch({native, noSettings, flatpak}, home); }

  TempDir dir;
  std::string home = dir / "home";
  std::string native = dir / "home/.config/retroarch";
  std::string flatpak = dir / "home/.var/app/org.libretro.RetroArch/config/retroarch";
  std::string noSettings = dir / "elsewhere";
};

TEST_F(DesktopFolders, SavesOfCoresOfOneSystem) {
  EXPECT_EQ(adapter().SaveRoots(), (std::vector<std::string>{native + "/saves", home + "/Games/saves"}));
  auto look = adapter().Look();
  const SaveList list = look->Saves().value();
  EXPECT_THAT(remotes(list), UnorderedElementsAre("snes/Zelda3.srm", "psx/FF7.srm", "snes/Mario World.srm"));
  EXPECT_EQ(find(list, "psx/FF7.srm")->Local, native + "/saves/Beetle PSX HW/FF7.srm");
  EXPECT_THAT(list.problems,
              UnorderedElementsAre(native + "/saves/mGBA: not synced, as the folder does not tell the system and "
                                            "games are not looked for here: Zelda.srm",
                                   "psx/FF7.srm: " + home + "/Games/saves/PCSX-ReARMed/FF7.srm is not synced: " +
                                       native + "/saves/Beetle PSX HW/FF7.srm has the same name"));
  EXPECT_THAT(look->Systems(), IsEmpty());  // the PC's games are not known
}

TEST_F(DesktopFolders, NewSavesGoOnlyWhereTheirSystemsSavesAre) {
  auto look = adapter().Look();
  struct Case {
    const char* remote;
    std::optional<std::string> local;
  } cases[] = {
      {"snes/Zelda3.srm", native + "/saves/Snes9x/Zelda3.srm"},
      // Snes9x folders in both: the first RetroArch's.
      {"snes/Chrono Trigger.srm", native + "/saves/Snes9x/Chrono Trigger.srm"},
      {"psx/FF7.srm", native + "/saves/Beetle PSX HW/FF7.srm"},
      {"psx/FF8.srm", native + "/saves/Beetle PSX HW/FF8.srm"},
      {"gba/Zelda.srm", std::nullopt},  // mGBA's folder tells no system
      {"genesis/Sonic.srm", std::nullopt},
      {"snes/../../Mario.srm", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(look->LocalPath(c.remote), c.local) << c.remote;

  // Two cores of one system in the first folder: neither is guessed.
  writeTestFile(native + "/saves/bsnes/Earthbound.srm", "save");
  EXPECT_EQ(adapter().Look()->LocalPath("snes/Chrono Trigger.srm"), std::nullopt);
}

TEST_F(DesktopFolders, SavesInOneFolderAreReported) {
  writeTestFile(native + "/retroarch.cfg", "savefile_directory = \":/flat\"\nsort_savefiles_enable = \"false\"\n");
  writeTestFile(native + "/flat/Zelda3.srm", "save");
  writeTestFile(native + "/flat/Sonic.srm", "save");
  writeTestFile(flatpak + "/retroarch.cfg", "savefiles_in_content_dir = \"true\"\n");
  auto look = adapter().Look();
  const SaveList list = look->Saves().value();
  EXPECT_THAT(remotes(list), IsEmpty());
  EXPECT_THAT(list.problems, UnorderedElementsAre(HasSubstr(native + "/flat: not synced, as the folder does not tell "
                                                                     "the system and games are not looked for here: "
                                                                     "Sonic.srm, Zelda3.srm"),
                                                  HasSubstr("(savefiles_in_content_dir) are not synced")));
  EXPECT_EQ(look->LocalPath("snes/Zelda3.srm"), std::nullopt);
}

TEST(DesktopRetroArch, ConfigurationFoldersFollowTheEnvironment) {
  ScopedEnv home("HOME", "/home/u");
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/home/u/xdg");
    EXPECT_THAT(retroArchFolders(),
                ElementsAre("/home/u/xdg/retroarch", "/home/u/.var/app/org.libretro.RetroArch/config/retroarch"));
  }
  for (auto value : {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("rel")}) {
    ScopedEnv xdg("XDG_CONFIG_HOME", value);
    EXPECT_EQ(retroArchFolders()[0], "/home/u/.config/retroarch") << value.value_or("(unset)");
  }
}

// ---- EmuDeck ----

TEST(PlainAssignment, ReadsValuesWithoutRunningTheScript) {
  struct Case {
    std::string text;
    std::optional<std::string> value;  // none: no assignment
    bool error = false;
  } cases[] = {
      {"romsPath=/home/deck/Emulation/roms\n", "/home/deck/Emulation/roms"},
      {"romsPath=\"/run/media/mmcblk0p1/Emulation/roms\"", "/run/media/mmcblk0p1/Emulation/roms"},
      {"export romsPath='/a b/roms'  # the SD card\n", "/a b/roms"},
      {"  romsPath=/first\nromsPath=/second\r\n", "/second"},
      {"romsPath=/a#b", "/a#b"},
      {"#romsPath=/commented\nromsPathOld=/x\nmyromsPath=/y\n", std::nullopt},
      {"romsPath=\n", ""},
      // The forms EmuDeck writes: its template, and its app's settings through jq without -r.
      {"romsPath=~/Emulation/roms", "/home/deck/Emulation/roms"},
      {"romsPath=\"/run/media/deck/SD\"/Emulation/roms", "/run/media/deck/SD/Emulation/roms"},
      {"romsPath=$HOME/Emulation/roms", "/home/deck/Emulation/roms"},
      {"romsPath=\"${HOME}/Emulation roms\"  # spaces", "/home/deck/Emulation roms"},
      {"romsPath=~", "/home/deck"},
      {"romsPath='/a'\"b\"c'~'", "/abc~"},
      {"romsPath=/a~b", "/a~b"},
      {"romsPath='~/x'", "~/x"},
      {"romsPath=$HOMEDIR/roms", std::nullopt, true},
      {"romsPath=~deck/roms", std::nullopt, true},
      {"romsPath=/a:~/b", std::nullopt, true},
      {"romsPath=\"${emulationPath}/roms\"", std::nullopt, true},
      {"romsPath=`cat /etc/x`", std::nullopt, true},
      {"romsPath=\"$HOME`id`\"", std::nullopt, true},
      {"romsPath=/a\\ b", std::nullopt, true},
      {"romsPath=/a b", std::nullopt, true},  // runs the command "b"
      {"romsPath=/a; rm -rf /", std::nullopt, true},
      {"romsPath=\"/unterminated", std::nullopt, true},
      {"romsPath=/ok\nromsPath=\"$(whoami)\"", std::nullopt, true},  // the last one decides
  };
  for (const auto& c : cases) {
    auto got = plainAssignment(c.text, "romsPath", "/home/deck");
    ASSERT_EQ(!got.has_value(), c.error) << c.text;
    if (got) {
      EXPECT_EQ(*got, c.value) << c.text;
    }
  }
}

class EmuDeckHome : public ::testing::Test {
 protected:
  void SetUp() override {
    writeTestFile(home + "/.config/EmuDeck/settings.sh",
                  "#!/bin/bash\nexpert=false\nemulationPath=" + emulation + "\nromsPath=" + emulation +
                      "/roms\nexport savesPath=\"" + emulation + "/saves\"  # where saves go\n");
    writeTestFile(emulation + "/roms/gba/Zelda.gba", "rom");
    writeTestFile(emulation + "/roms/gba/Tetris.gba", "rom");
    writeTestFile(emulation + "/roms/gb/tetris.gb", "rom");
    writeTestFile(emulation + "/roms/megadrive/Sonic.md", "rom");
    writeTestFile(emulation + "/roms/gamegear/Shinobi.gg", "rom");
    writeTestFile(emulation + "/roms/atarilynx/Chip's Challenge.lnx", "rom");
    writeTestFile(emulation + "/roms/switch/Zelda BOTW.nsp", "not RetroArch's");
    writeTestFile(emulation + "/roms/gba/metadata.txt", "");
    for (const char* save : {"Zelda.srm", "Sonic.srm", "Tetris.srm", "Shinobi.srm", "Orphan.srm", "sub/Zelda.srm"}) {
      writeTestFile(saves + "/" + save, "save");
    }
  }
  EmuDeck adapter() const { return EmuDeck({home}); }

  TempDir dir;
  std::string home = dir / "deck", emulation = dir / "sdcard/Emulation";
  std::string saves = emulation + "/saves/retroarch/saves";
};

TEST_F(EmuDeckHome, OneFolderOfSavesAndTheGamesTellTheirSystems) {
  EXPECT_EQ(adapter().SaveRoots(), std::vector<std::string>{saves});
  auto look = adapter().Look();
  const SaveList list = look->Saves().value();
  EXPECT_THAT(remotes(list), UnorderedElementsAre("gba/Zelda.srm", "genesis/Sonic.srm", "gamegear/Shinobi.srm"));
  EXPECT_THAT(list.problems,
              UnorderedElementsAre("gb/Tetris.srm or gba/Tetris.srm: " + saves +
                                       "/Tetris.srm is not synced: there are games of that name in gb and gba, and its "
                                       "folder does not tell which",
                                   saves + ": not synced, as no game of the same name was found to tell the system: "
                                           "Orphan.srm"));
  EXPECT_THAT(look->Systems(), UnorderedElementsAre("gba", "gb", "genesis", "gamegear", "lynx"));
  struct Case {
    const char* remote;
    std::optional<std::string> local;
  } cases[] = {
      {"gba/Zelda.srm", saves + "/Zelda.srm"},
      {"lynx/Chip's Challenge.srm", saves + "/Chip's Challenge.srm"},
      {"gb/Tetris.srm", std::nullopt},  // the file there could be either system's
      {"genesis/Streets of Rage.srm", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(look->LocalPath(c.remote), c.local) << c.remote;
}

TEST_F(EmuDeckHome, RetroArchsOwnSettingsWin) {
  writeTestFile(home + "/.var/app/org.libretro.RetroArch/config/retroarch/retroarch.cfg",
                "savefile_directory = \"~/RA saves\"\nsort_savefiles_enable = \"true\"\n");
  writeTestFile(home + "/RA saves/Genesis Plus GX/Sonic.srm", "save");
  writeTestFile(home + "/RA saves/Zelda.srm", "beside the core folders");
  EXPECT_EQ(adapter().SaveRoots(), std::vector<std::string>{home + "/RA saves"});
  auto look = adapter().Look();
  EXPECT_THAT(remotes(look->Saves().value()), ElementsAre("genesis/Sonic.srm"));
  // No default cores on a PC: gba has no saves in a core folder yet.
  EXPECT_EQ(look->LocalPath("gba/Zelda.srm"), std::nullopt);
  EXPECT_EQ(look->LocalPath("genesis/Sonic.srm"), home + "/RA saves/Genesis Plus GX/Sonic.srm");
}

// RetroArch's saves kept, unsorted, in a folder of games: only save RAM is a save there,
// never a game, and no game is written there from the service.
TEST_F(EmuDeckHome, AFlatSavesFolderAmongTheGamesHoldsOnlyItsSaves) {
  writeTestFile(home + "/.var/app/org.libretro.RetroArch/config/retroarch/retroarch.cfg",
                "savefile_directory = \"" + emulation + "/roms/gba\"\nsort_savefiles_enable = \"false\"\n");
  writeTestFile(emulation + "/roms/gba/Zelda.srm", "save");
  auto look = adapter().Look();
  const SaveList list = look->Saves().value();
  EXPECT_THAT(remotes(list), ElementsAre("gba/Zelda.srm"));
  EXPECT_THAT(list.problems, IsEmpty());
  EXPECT_EQ(look->LocalPath("gba/Zelda.srm"), emulation + "/roms/gba/Zelda.srm");
  for (const char* game : {"gba/Zelda.gba", "gba/Tetris.gba", "gba/metadata.txt"}) {
    EXPECT_EQ(look->LocalPath(game), std::nullopt) << game;
  }
}

// settings.sh as each EmuDeck writes it: the paths below the home that holds it.
TEST_F(EmuDeckHome, SettingsAsEmuDeckWritesThem) {
  const std::string own = home + "/Emulation";
  writeTestFile(own + "/roms/gba/Metroid.gba", "rom");
  writeTestFile(own + "/saves/retroarch/saves/Metroid.srm", "save");
  const std::string forms[] = {
      // its app's settings: jq without -r keeps the JSON string's quotes
      "romsPath=\"" + home + "\"/Emulation/roms\nsavesPath=\"" + home + "\"/Emulation/saves\n",
      // its shipped template
      "romsPath=~/Emulation/roms\nsavesPath=~/Emulation/saves\n",
      "export romsPath=$HOME/Emulation/roms\nsavesPath=\"${HOME}/Emulation/saves\"\n",
  };
  for (const std::string& form : forms) {
    writeTestFile(home + "/.config/EmuDeck/settings.sh", "#!/bin/bash\n" + form);
    const SaveList list = adapter().Look()->Saves().value();
    EXPECT_THAT(remotes(list), ElementsAre("gba/Metroid.srm")) << form;
    EXPECT_THAT(list.problems, IsEmpty()) << form;
  }
}

TEST_F(EmuDeckHome, SettingsThatNeedTheShellAreNotGuessed) {
  writeTestFile(home + "/.config/EmuDeck/settings.sh",
                "romsPath=\"${emulationPath}/roms\"\nsavesPath=" + emulation + "/saves\n");
  auto look = adapter().Look();
  const SaveList list = look->Saves().value();
  EXPECT_THAT(remotes(list), IsEmpty());  // no games: no system for any save
  EXPECT_THAT(list.problems, Contains(home + "/.config/EmuDeck/settings.sh: romsPath: \"${emulationPath}/roms\" "
                                             "needs the shell to tell its value, and the file is not run"));
  writeTestFile(home + "/.config/EmuDeck/settings.sh", "expert=true\n");
  EXPECT_THAT(adapter().SaveRoots(), IsEmpty());
  EXPECT_THAT(savesOf(adapter()).problems, UnorderedElementsAre(HasSubstr("romsPath names no folder"),
                                                                 HasSubstr("savesPath names no folder")));
}

// ---- every adapter ----

// A tree of each firmware in one folder, with the adapters over it.
struct FourTrees {
  explicit FourTrees(const TempDir& root) : dir(root) {
    writeTestFile(dir / "mmc/ROMS/GBA/Zelda.gba", "");
    writeTestFile(dir / "mmc/ROMS/SNES/Super Metroid.sfc", "");
    writeTestFile(dir / "mmc/MUOS/save/file/mGBA/Zelda.srm", "");
    writeTestFile(dir / "mmc/MUOS/save/file/Snes9x/Super Metroid.srm", "");
    writeTestFile(dir / "SDCARD/Roms/MS/Alex Kidd.sms", "");
    writeTestFile(dir / "SDCARD/Roms/GBA/Zelda.zip", "");
    writeTestFile(dir / "SDCARD/Saves/saves/Genesis Plus GX/Alex Kidd.srm", "");
    writeTestFile(dir / "SDCARD/Saves/saves/mGBA/Zelda.srm", "");
    writeTestFile(dir / "ra/retroarch.cfg", "");
    writeTestFile(dir / "ra/saves/Snes9x/Zelda3.srm", "");
    writeTestFile(dir / "ra/saves/Beetle PSX HW/FF7.srm", "");
    writeTestFile(dir / "deck/.config/EmuDeck/settings.sh",
                  "romsPath=" + dir / "Emulation/roms" + "\nsavesPath=" + dir / "Emulation/saves" + "\n");
    writeTestFile(dir / "Emulation/roms/megadrive/Sonic.md", "");
    writeTestFile(dir / "Emulation/roms/gba/Zelda.zip", "");
    writeTestFile(dir / "Emulation/saves/retroarch/saves/Sonic.srm", "");
    writeTestFile(dir / "Emulation/saves/retroarch/saves/Zelda.srm", "");
  }
  std::vector<std::pair<std::string, std::shared_ptr<Firmware>>> adapters() const {
    return {{"muos", std::make_shared<MuOS>(std::vector<std::string>{dir / "mmc"}, dir / "run", dir / "opt")},
            {"spruce", NewSpruce({dir / "SDCARD"})},
            {"retroarch", std::make_shared<DesktopRetroArch>(std::vector<std::string>{dir / "ra"}, dir / "home")},
            {"emudeck", NewEmuDeck({dir / "deck"})}};
  }
  const TempDir& dir;
};

// A save from the service for a game whose name a game of another system shares, where
// the two games' saves share one file (one core of both systems, or one folder for all):
// writing it would hand one game the other's save, so it gets no place, whether the
// file is there yet or not. A name of one system keeps its place.
TEST(CoreFolderFirmwares, ADownloadGetsNoPlaceWhereAnotherSystemsGameReadsIt) {
  TempDir dir;
  FourTrees trees(dir);
  writeTestFile(dir / "mmc/ROMS/MD/Sonic.md", "");
  writeTestFile(dir / "mmc/ROMS/GG/Sonic.gg", "");
  writeTestFile(dir / "mmc/ROMS/MD/Streets of Rage.md", "");
  writeTestFile(dir / "SDCARD/Roms/MD/Sonic.md", "");
  writeTestFile(dir / "SDCARD/Roms/GG/Sonic.gg", "");
  writeTestFile(dir / "SDCARD/Roms/MD/Streets of Rage.md", "");
  // The core's folder holds a save of the system already.
  writeTestFile(dir / "mmc/MUOS/save/file/Genesis Plus GX/Golden Axe.srm", "");
  writeTestFile(dir / "mmc/ROMS/MD/Golden Axe.md", "");
  writeTestFile(dir / "SDCARD/Saves/saves/Genesis Plus GX/Golden Axe.srm", "");
  writeTestFile(dir / "SDCARD/Roms/MD/Golden Axe.md", "");
  writeTestFile(dir / "Emulation/roms/gamegear/Sonic.gg", "");
  writeTestFile(dir / "Emulation/roms/megadrive/Streets of Rage.md", "");
  for (const auto& [name, fw] : trees.adapters()) {
    if (name == "retroarch") continue;  // a PC's games are not looked for
    for (bool fileThere : {false, true}) {
      SCOPED_TRACE(name + (fileThere ? ", the file there" : ", no file yet"));
      const std::string folder = name == "muos"     ? dir / "mmc/MUOS/save/file/Genesis Plus GX"
                                 : name == "spruce" ? dir / "SDCARD/Saves/saves/Genesis Plus GX"
                                                    : dir / "Emulation/saves/retroarch/saves";
      if (fileThere) {
        writeTestFile(folder + "/Sonic.srm", "the save of one of them");
      } else {
        ::unlink((folder + "/Sonic.srm").c_str());
      }
      auto look = fw->Look();
      EXPECT_EQ(look->LocalPath("genesis/Sonic.srm"), std::nullopt);
      EXPECT_EQ(look->LocalPath("gamegear/Sonic.srm"), std::nullopt);
      EXPECT_EQ(look->LocalPath("genesis/Streets of Rage.srm"), folder + "/Streets of Rage.srm");
    }
  }
}

// The command lines that run a game on each firmware, with a launcher in between where
// the firmware uses one: the save of the game named, and only it, counts as running.
TEST(CoreFolderFirmwares, TheRunningGameRuleHoldsOnEveryAdaptersSaves) {
  TempDir dir;
  FourTrees trees(dir);
  // A name the shell must have escaped, on the Steam Deck.
  writeTestFile(dir / "Emulation/roms/megadrive/Sonic & Knuckles.md", "");
  writeTestFile(dir / "Emulation/saves/retroarch/saves/Sonic & Knuckles.srm", "");
  struct Case {
    const char* firmware;
    std::string commandLine;
    std::set<std::string> running;  // remote paths
  } cases[] = {
      {"muos",
       "retroarch\0-v\0-f\0-c\0/run/muos/storage/info/config/retroarch.cfg\0-L\0/run/muos/storage/core/"
       "mgba_libretro.so\0/mnt/mmc/ROMS/GBA/Zelda.gba"s,
       {"gba/Zelda.srm"}},
      {"muos", "retroarch\0-v\0-f\0-L\0snes9x_libretro.so\0/mnt/union/ROMS/SNES/Super Metroid.sfc"s,
       {"snes/Super Metroid.srm"}},
      {"spruce",
       "/bin/sh\0/mnt/SDCARD/Emu/.emu_setup/standard_launch.sh\0/mnt/SDCARD/Roms/MS/Alex Kidd.sms"s,
       {"sms/Alex Kidd.srm"}},
      {"spruce", "ra64\0-v\0-L\0/mnt/SDCARD/RetroArch/.retroarch/cores/mgba_libretro.so\0/mnt/SDCARD/Roms/GBA/Zelda.zip"s,
       {"gba/Zelda.srm"}},
      {"retroarch", "retroarch\0-L\0/home/u/.config/retroarch/cores/snes9x_libretro.so\0/home/u/Games/SNES/Zelda3.sfc"s,
       {"snes/Zelda3.srm"}},
      {"retroarch",
       "bwrap\0--args\0" "40\0retroarch\0-L\0/home/u/.var/app/org.libretro.RetroArch/config/retroarch/cores/"
       "mednafen_psx_hw_libretro.so\0/home/u/ROMs/psx/FF7.chd"s,
       {"psx/FF7.srm"}},
      {"emudeck",
       "/bin/bash\0/home/deck/Emulation/tools/launchers/retroarch.sh\0-L\0/home/deck/.var/app/"
       "org.libretro.RetroArch/config/retroarch/cores/genesis_plus_gx_libretro.so\0"
       "/run/media/mmcblk0p1/Emulation/roms/megadrive/Sonic.md"s,
       {"genesis/Sonic.srm"}},
      {"emudeck", "flatpak\0run\0org.libretro.RetroArch\0-L\0mgba_libretro.so\0/home/deck/Emulation/roms/gba/Zelda.zip"s,
       {"gba/Zelda.srm"}},
      // muOS: script/mux/launch.sh hands lr-general.sh the content's name, the core and
      // the file, which runs 'retroarch -v -f -c "$RA_CONF" $RA_ARGS -L "<card>/MUOS/core/
      // $CORE" "$FILE"' (MustardOS/internal, script/launch/lr-general.sh): quoted for the
      // shell in the script, so the path reaches both command lines as it is.
      {"muos",
       "/bin/sh\0/opt/muos/script/launch/lr-general.sh\0Zelda\0mgba_libretro.so\0/mnt/mmc/ROMS/GBA/Zelda.gba"s,
       {"gba/Zelda.srm"}},
      {"muos",
       "retroarch\0-v\0-f\0-c\0/run/muos/storage/info/config/retroarch.cfg\0-L\0/mnt/mmc/MUOS/core/"
       "snes9x_libretro.so\0/mnt/mmc/ROMS/SNES/Super Metroid.sfc"s,
       {"snes/Super Metroid.srm"}},
      // Spruce: an Emu's config.json names "../../spruce/scripts/emu/standard_launch.sh"
      // (spruceUI/spruceOS, Emu/GBA/config.json), started with the ROM's path; it runs
      // 'HOME="$RA_DIR/" "$RA_DIR/$RA_BIN" -v -L "$CORE_PATH" "$ROM_FILE"'
      // (spruce/scripts/emu/standard_launch.sh, Emu/.emu_setup/standard_launch.sh before).
      {"spruce",
       "/bin/sh\0/mnt/SDCARD/Emu/GBA/../../spruce/scripts/emu/standard_launch.sh\0/mnt/SDCARD/Roms/GBA/Zelda.zip"s,
       {"gba/Zelda.srm"}},
      {"spruce",
       "/mnt/SDCARD/RetroArch/ra64.miyoo\0-v\0-L\0/mnt/SDCARD/RetroArch/.retroarch/cores64/mgba_libretro.so\0"
       "/mnt/SDCARD/Roms/GBA/Zelda.zip"s,
       {"gba/Zelda.srm"}},
      // EmuDeck's ES-DE: es_find_rules.xml names the launcher for RETROARCH
      // (dragoonDorise/EmuDeck, configs/emulationstation/custom_systems/es_find_rules.xml
      // at 07ef522; later ones name RetroArch's flatpak) in es_systems.xml's
      // "%EMULATOR_RETROARCH% -L %CORE_RETROARCH%/<core> %ROM%"; ES-DE escapes %ROM% with
      // backslashes and starts the line with popen() after adding " 2>&1 &"
      // (RetroDECK/ES-DE, es-core/src/utils/FileSystemUtil.cpp getEscapedPath,
      // es-core/src/utils/PlatformUtil.cpp launchGameUnix): that shell lives until it has
      // started the launcher.
      {"emudeck",
       "sh\0-c\0/run/media/mmcblk0p1/Emulation/tools/launchers/retroarch.sh -L /home/deck/.var/app/"
       "org.libretro.RetroArch/config/retroarch/cores/genesis_plus_gx_libretro.so /run/media/mmcblk0p1/Emulation/roms/"
       "megadrive/Sonic\\ \\&\\ Knuckles.md 2>&1 &"s,
       {"genesis/Sonic & Knuckles.srm"}},
      {"retroarch", "retroarch\0--menu"s, {}},
      {"emudeck", "/usr/bin/vim\0/home/deck/notes/Sonics.txt"s, {}},
  };
  std::map<std::string, std::vector<Save>> saves;
  for (const auto& [name, fw] : trees.adapters()) saves[name] = savesOf(*fw).saves;
  for (const auto& c : cases) {
    ASSERT_FALSE(saves[c.firmware].empty()) << c.firmware;
    std::set<std::string> running;
    for (const Save& s : saves[c.firmware]) {
      if (engine::isRunning({c.commandLine}, s.Remote)) running.insert(s.Remote);
    }
    EXPECT_EQ(running, c.running) << c.firmware << ": " << c.commandLine;
  }
}

TEST(CoreFolderFirmwares, DetectionOrderAndEnvironment) {
  ScopedEnv home("HOME", "/home/u");
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv cards("QUORVANE_CARDS", std::nullopt);
  {
    ScopedEnv fw("QUORVANE_FIRMWARE", std::nullopt);
    struct Case {
      std::vector<std::string> markers;  // below the root; a trailing "/" makes a folder
      std::optional<std::string> name;
    } cases[] = {
        {{"opt/muos/", "mnt/vendor/deep/retro/"}, "muOS"},
        {{"mnt/SDCARD/spruce/", "mnt/vendor/deep/retro/"}, "Spruce"},
        {{"mnt/SDCARD/Roms/", "mnt/vendor/deep/retro/"}, "Anbernic stock"},
        {{"home/u/.config/EmuDeck/settings.sh", "home/u/.config/retroarch/retroarch.cfg"}, "EmuDeck"},
        {{"home/u/.config/retroarch/retroarch.cfg"}, "RetroArch"},
        {{"home/u/.var/app/org.libretro.RetroArch/config/retroarch/"}, "RetroArch"},
        {{"home/u/.config/retroarch/"}, std::nullopt},  // a folder without settings
        {{"opt/muosx/", "mnt/SDCARD/spruce.txt/x"}, std::nullopt},
    };
    for (const auto& c : cases) {
      TempDir root;
      for (const std::string& m : c.markers) {
        if (m.ends_with('/')) {
          ASSERT_TRUE(makeDirs(root / m, 0755).has_value());
        } else {
          writeTestFile(root / m, "");
        }
      }
      auto found = detectUnder(root.path());
      EXPECT_EQ(found ? std::optional(found->Name()) : std::nullopt, c.name) << c.markers[0];
    }
  }
  // Detection tries the firmwares on top of the stock system before it, the PC's last.
  const auto names = SupportedFirmwares();
  auto at = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("muos"), at("spruce"));
  EXPECT_LT(at("spruce"), at("anbernic"));
  EXPECT_LT(at("anbernic"), at("emudeck"));
  EXPECT_LT(at("emudeck"), at("retroarch"));
  EXPECT_LT(at("retroarch"), static_cast<std::ptrdiff_t>(names.size()));
}

TEST(CoreFolderFirmwares, TheEnvironmentForcesTheAdapterAndItsRoots) {
  TempDir dir;
  FourTrees trees(dir);
  ScopedEnv home("HOME", dir / "home");
  struct Case {
    const char* firmware;
    std::string cards;
    const char* name;
    std::vector<std::string> saves;
  } cases[] = {
      {"muos", dir / "mmc" + "::" + dir / "absent", "muOS", {"gba/Zelda.srm", "snes/Super Metroid.srm"}},
      {"spruce", dir / "SDCARD", "Spruce", {"sms/Alex Kidd.srm", "gba/Zelda.srm"}},
      {"retroarch", dir / "ra", "RetroArch", {"snes/Zelda3.srm", "psx/FF7.srm"}},
      {"emudeck", dir / "deck", "EmuDeck", {"genesis/Sonic.srm", "gba/Zelda.srm"}},
  };
  for (const auto& c : cases) {
    ScopedEnv fw("QUORVANE_FIRMWARE", c.firmware);
    ScopedEnv cards("QUORVANE_CARDS", c.cards);
    auto found = Detect();
    ASSERT_NE(found, nullptr) << c.firmware;
    EXPECT_EQ(found->Name(), c.name);
    EXPECT_THAT(remotes(savesOf(*found)), ::testing::UnorderedElementsAreArray(c.saves)) << c.firmware;
  }
}

// A save made on one firmware continues on the others under the same remote path, into
// each one's own place for it, and back.
TEST(CoreFolderFirmwares, ASaveTravelsBetweenFirmwares) {
  TempDir dir;
  FourTrees trees(dir);
  auto remote = std::make_shared<testing::MemoryRemote>();
  auto pass = [&](const std::string& name) {
    for (const auto& [n, fw] : trees.adapters()) {
      if (n != name) continue;
      engine::Engine e{.Remote = remote, .Firmware = fw, .DataDir = dir / ("data-" + name)};
      auto result = e.Sync(Context());
      EXPECT_TRUE(result.has_value()) << name;
      return result ? *result : engine::Result{};
    }
    ADD_FAILURE() << name;
    return engine::Result{};
  };
  const std::string muosZelda = dir / "mmc/MUOS/save/file/mGBA/Zelda.srm";
  const std::string deckZelda = dir / "Emulation/saves/retroarch/saves/Zelda.srm";
  const std::string spruceZelda = dir / "SDCARD/Saves/saves/mGBA/Zelda.srm";
  const std::string deckMetroid = dir / "Emulation/saves/retroarch/saves/Super Metroid.srm";
  writeTestFile(dir / "Emulation/roms/snes/Super Metroid.sfc", "");
  writeTestFile(muosZelda, "made on muOS");
  writeTestFile(dir / "mmc/MUOS/save/file/Snes9x/Super Metroid.srm", "metroid on muOS");
  ASSERT_EQ(::unlink(deckZelda.c_str()), 0);
  ASSERT_EQ(::unlink(spruceZelda.c_str()), 0);
  writeTestFile(dir / "SDCARD/Roms/GBA/Metroid.gba", "");
  writeTestFile(dir / "SDCARD/Saves/saves/mGBA/Metroid.srm", "another gba save on Spruce");
  // Older than any pass, so that muOS's copy may be replaced at once.
  testing::setModTime(muosZelda, 1'600'000'000'000'000'000);

  EXPECT_THAT(pass("muos").Uploaded, ElementsAre("gba/Zelda.srm", "snes/Super Metroid.srm"));
  EXPECT_EQ(remote->files.at("gba/Zelda.srm").content, "made on muOS");
  // Into the Deck's one folder of saves.
  EXPECT_THAT(pass("emudeck").Downloaded, ElementsAre("gba/Zelda.srm", "snes/Super Metroid.srm"));
  EXPECT_EQ(testing::readTestFile(deckZelda), "made on muOS");
  EXPECT_EQ(testing::readTestFile(deckMetroid), "metroid on muOS");
  writeTestFile(deckZelda, "played on the Deck");
  testing::setModTime(deckZelda, 1'700'000'000'000'000'000);
  EXPECT_THAT(pass("emudeck").Uploaded, ElementsAre("gba/Zelda.srm"));
  EXPECT_THAT(pass("muos").Downloaded, ElementsAre("gba/Zelda.srm"));
  EXPECT_EQ(testing::readTestFile(muosZelda), "played on the Deck");
  // Spruce has gba saves in mGBA's folder: Zelda's goes there too.
  EXPECT_THAT(pass("spruce").Downloaded, ElementsAre("gba/Zelda.srm"));
  EXPECT_EQ(testing::readTestFile(spruceZelda), "played on the Deck");
}

}  // namespace
}  // namespace quorvane::firmware
