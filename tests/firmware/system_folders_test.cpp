// The adapters of Knulli and Batocera (system folders), ROCKNIX (saves beside the game)
// and MinUI (tagged folders, its own save names), on card trees laid out as each
// firmware lays out its own.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/memory_remote.h"
#include "engine/pass.h"
#include "firmware/systems.h"
#include "firmware/anbernic.h"
#include "firmware/firmware.h"
#include "firmware/knulli.h"
#include "firmware/layout_parts.h"
#include "firmware/minui.h"
#include "firmware/rocknix.h"
#include "support/save_lists.h"
#include "support/test_support.h"

namespace quorvane::firmware {
namespace {

using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using testing::ScopedEnv;
using testing::TempDir;
using testing::readTestFile;
using testing::writeTestFile;

std::string sameName(const std::string& remote, const std::string& other, const std::string& kept) {
  return remote + ": " + other + " is not synced: " + kept + " has the same name";
}

// The places a look gives to names under `system` must each lie directly inside
// `folder`, however hostile the name; `known` is one that has a place.
void expectPlacesInside(const Layout& look, const std::string& system, const std::string& folder,
                        const std::string& known) {
  EXPECT_TRUE(look.LocalPath(system + "/" + known).has_value()) << known;
  const std::string hostile[] = {
      known,
      ".",           "..",           "",              "/etc/passwd.srm", "../../x.srm", "..\\x.srm",
      "Zelda.srm\0/../../x.srm"s,    "\0.srm"s,       "x/../../Zelda.srm", "... .srm",  ".. .srm",
      "Zelda.s\nrm", "Zelda.\x1b[2J.srm", "Zelda\x7f.srm", ".Zelda.srm",     "Zelda.srm.tmp", "Zelda.srm.quorvane",
  };
  for (const std::string& name : hostile) {
    auto local = look.LocalPath(system + "/" + name);
    if (!local) continue;
    EXPECT_EQ(local->find('\0'), std::string::npos) << name;
    EXPECT_TRUE(local->starts_with(folder + "/")) << name << " -> " << *local;
    EXPECT_EQ(local->find('/', folder.size() + 1), std::string::npos) << name << " -> " << *local;
    const std::string file = local->substr(folder.size() + 1);
    EXPECT_TRUE(listableName(file)) << name << " -> " << *local;
  }
}

TEST(LayoutParts, NamesOfSavesAndGames) {
  EXPECT_TRUE(ramSave("Zelda.srm"));
  EXPECT_TRUE(ramSave("ZELDA.SRM"));  // what the emulator opens on a FAT card
  EXPECT_TRUE(ramSave("Pokemon Crystal.rtc"));
  EXPECT_FALSE(ramSave("Zelda.state"));
  EXPECT_FALSE(ramSave("Zelda.state1.png"));
  EXPECT_FALSE(ramSave("Zelda.srm.bak"));
  EXPECT_FALSE(ramSave("srm"));
  for (const char* notGame : {"gamelist.xml", "_info.txt", "map.txt", "Zelda.srm", ".Zelda.gba", "Zelda.gba.tmp"}) {
    EXPECT_TRUE(notAGame(notGame)) << notGame;
  }
  for (const char* game : {"Zelda.gba", "Crash.cue", "gamelist.zip", "info.txt"}) EXPECT_FALSE(notAGame(game)) << game;
}

TEST(MinuiTag, TheLastParenthesesOrTheName) {
  struct Case {
    const char* folder;
    std::optional<std::string> tag;
  } cases[] = {
      {"Game Boy Advance (GBA)", "GBA"}, {"Hacks (2024) (MGBA)", "MGBA"}, {"GBA", "GBA"},
      {"Sega (MD) extra", "MD"},         {"Broken (GBA", "GBA"},          {"Empty ()", std::nullopt},
      {"Trailing (", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(minuiTag(c.folder), c.tag) << c.folder;
}

// ---------------------------------------------------------------------------------------
// Detection.

class Markers : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv noForce{"QUORVANE_FIRMWARE", std::nullopt};
};

TEST_F(Markers, EachFirmwareIsFoundByItsOwnMarkerBeforeTheStockOne) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // below the root: path, content
    std::optional<std::string> name;
  } cases[] = {
      {"knulli by os-release, also keeping Batocera's and the stock marker",
       {{"etc/os-release", "NAME=\"knulli\"\nOS_NAME=\"knulli\"\n"},
        {"usr/share/batocera/batocera.version", "40"},
        {"mnt/vendor/deep/retro/x", ""}},
       "Knulli"},
      {"knulli by its version file", {{"usr/share/knulli/knulli.version", "gladiator"}}, "Knulli"},
      {"batocera", {{"usr/share/batocera/batocera.version", "40"}, {"etc/os-release", "NAME=Buildroot\n"}}, "Batocera"},
      {"rocknix, unquoted", {{"etc/os-release", "NAME=\"ROCKNIX\"\nOS_NAME=ROCKNIX\n"}}, "ROCKNIX"},
      {"rocknix, quoted and indented", {{"etc/os-release", "  OS_NAME='ROCKNIX'  \n"}}, "ROCKNIX"},
      {"another OS_NAME", {{"etc/os-release", "OS_NAME=\"JELOS\"\nPRETTY_NAME=\"ROCKNIX\"\n"}}, std::nullopt},
      {"a key that only starts like it", {{"etc/os-release", "OS_NAMES=ROCKNIX\n"}}, std::nullopt},
      {"minui on the stock firmware",
       {{"mnt/sdcard/.system/rg35xxplus/bin/minui.elf", ""}, {"mnt/vendor/deep/retro/x", ""}},
       "MinUI"},
      {"minui of the first models", {{"mnt/sdcard/.system/rg35xx/bin/minui.elf", ""}}, "MinUI"},
      {"minui on a TrimUI Brick", {{"mnt/SDCARD/.system/tg5040/bin/minui.elf", ""}}, "MinUI"},
      {"minui on an RGB30", {{"storage/roms/.system/rgb30/bin/minui.elf", ""}}, "MinUI"},
      {"the stock firmware alone", {{"mnt/vendor/deep/retro/x", ""}}, "Anbernic stock"},
  };
  const std::vector<std::string> mine = {"Knulli", "Batocera", "ROCKNIX", "MinUI", "Anbernic stock"};
  for (const auto& c : cases) {
    TempDir root;
    for (const auto& [path, content] : c.files) writeTestFile(root / path, content);
    auto fw = detectUnder(root.path());
    if (c.name) {
      EXPECT_EQ(fw ? fw->Name() : "(none)", *c.name) << c.what;
    } else {
      // Other firmwares' markers may lie outside the root (a PC's home folder).
      EXPECT_TRUE(fw == nullptr || std::find(mine.begin(), mine.end(), fw->Name()) == mine.end()) << c.what;
    }
  }
}

TEST_F(Markers, AnOsReleaseThatIsNoSmallFileNeitherBlocksNorCounts) {
  writeTestFile(dir / "real/os-release", "OS_NAME=ROCKNIX\n");
  ASSERT_EQ(::mkdir((dir / "linked").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "linked/etc").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir / "real/os-release").c_str(), (dir / "linked/etc/os-release").c_str()), 0);
  EXPECT_TRUE(rocknixDetected(dir / "linked"));  // as it usually is: a link into /usr/lib

  ASSERT_EQ(::mkdir((dir / "fifo").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "fifo/etc").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo/etc/os-release").c_str(), 0644), 0);
  EXPECT_TRUE(testing::endsWithin(std::chrono::seconds(10), [&] { return !rocknixDetected(dir / "fifo"); }));

  writeTestFile(dir / "huge/etc/os-release", std::string(100 * 1024, '#') + "\nOS_NAME=ROCKNIX\n");
  EXPECT_FALSE(rocknixDetected(dir / "huge"));
}

TEST_F(Markers, TheNamesForceTheAdapterInDetectionOrder) {
  auto names = SupportedFirmwares();
  auto at = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
  for (const char* name : {"knulli", "batocera", "rocknix", "minui", "anbernic"}) {
    EXPECT_LT(at(name), static_cast<std::ptrdiff_t>(names.size())) << name;
  }
  EXPECT_LT(at("knulli"), at("batocera"));
  EXPECT_LT(at("batocera"), at("rocknix"));
  EXPECT_LT(at("rocknix"), at("minui"));
  EXPECT_LT(at("minui"), at("anbernic"));

  // Forced, each looks under QUORVANE_CARDS instead of its own folders.
  writeTestFile(dir / "userdata/roms/gba/Zelda.gba", "");
  writeTestFile(dir / "userdata/saves/gba/Zelda.srm", "");
  writeTestFile(dir / "storage/roms/gba/Zelda.gba", "");
  writeTestFile(dir / "storage/roms/gba/Zelda.srm", "");
  writeTestFile(dir / "sdcard/Roms/Game Boy Advance (GBA)/Zelda.gba", "");
  writeTestFile(dir / "sdcard/Saves/GBA/Zelda.gba.sav", "");
  struct Case {
    const char* forced;
    const char* name;
    std::string cards;
    std::string local;
  } cases[] = {
      {"knulli", "Knulli", dir / "userdata", dir / "userdata/saves/gba/Zelda.srm"},
      {"batocera", "Batocera", dir / "userdata", dir / "userdata/saves/gba/Zelda.srm"},
      {"rocknix", "ROCKNIX", dir / "storage", dir / "storage/roms/gba/Zelda.srm"},
      {"minui", "MinUI", dir / "missing:" + dir / "sdcard", dir / "sdcard/Saves/GBA/Zelda.gba.sav"},
  };
  for (const auto& c : cases) {
    ScopedEnv forced("QUORVANE_FIRMWARE", c.forced);
    ScopedEnv cards("QUORVANE_CARDS", c.cards);
    auto fw = detectUnder(dir / "nothing-here");
    ASSERT_NE(fw, nullptr) << c.forced;
    EXPECT_EQ(fw->Name(), c.name);
    auto saves = fw->Look()->Saves();
    ASSERT_TRUE(saves.has_value());
    ASSERT_EQ(saves->saves.size(), 1u) << c.forced;
    EXPECT_EQ(saves->saves[0].Local, c.local);
    EXPECT_EQ(saves->saves[0].Remote, "gba/Zelda.srm");
  }
}

// ---------------------------------------------------------------------------------------
// One save, every firmware: the same game gives the same remote path on each, and a save
// from the service finds the firmware's own place for it.

enum class Fw { stock, knulli, rocknix, minui };

struct Title {
  const char* stock;    // ROM folder on the stock firmware
  const char* knulli;   // system folder on Knulli and Batocera
  const char* rocknix;  // system folder on ROCKNIX
  const char* minui;    // Roms folder on MinUI; null where MinUI has no emulator
  const char* game;     // the game's file
  const char* remote;
};

const Title kTitles[] = {
    {"GBA", "gba", "gba", "Game Boy Advance (GBA)", "Pokemon Emerald.gba", "gba/Pokemon Emerald.srm"},
    {"GBA", "gba", "gba", "GBA Hacks (MGBA)", "Emerald Kaizo.gba", "gba/Emerald Kaizo.srm"},
    {"GBC", "gbc", "gbc", "Game Boy Color (GBC)", "Pokemon Crystal.gbc", "gbc/Pokemon Crystal.srm"},
    {"GB", "gb", "gb", "Game Boy (GB)", "Tetris.zip", "gb/Tetris.srm"},
    {"FC", "nes", "famicom", "Nintendo (FC)", "Mario.nes", "nes/Mario.srm"},
    {"SFC", "snes", "sfc", "Super Nintendo (SUPA)", "Zelda - A Link to the Past.sfc", "snes/Zelda - A Link to the Past.srm"},
    {"MD", "megadrive", "genesis", "Sega Genesis (MD)", "Sonic.md", "genesis/Sonic.srm"},
    {"MD", "megadrive", "megadrive", "Mega Drive (MD)", "Streets of Rage.gen", "genesis/Streets of Rage.srm"},
    {"SMS", "mastersystem", "mastersystem", "Master System (SMS)", "Alex Kidd.sms", "sms/Alex Kidd.srm"},
    {"GG", "gamegear", "gamegear", "Game Gear (GG)", "Shinobi.gg", "gamegear/Shinobi.srm"},
    {"PCE", "pcengine", "pcengine", "TurboGrafx-16 (PCE)", "Bonk.pce", "tg16/Bonk.srm"},
    {"NGP", "ngpc", "ngpc", "Neo Geo Pocket Color (NGPC)", "Sonic Pocket.ngc", "neo-geo-pocket/Sonic Pocket.srm"},
    {"NGP", "ngp", "ngp", nullptr, "Baseball Stars.ngp", "neo-geo-pocket/Baseball Stars.srm"},
    {"PS", "psx", "psx", "PlayStation (PS)", "Crash.cue", "psx/Crash.srm"},
    {"WS", "wswanc", "wonderswancolor", nullptr, "Judgement Silversword.wsc", "wonderswan/Judgement Silversword.srm"},
    {"LYNX", "lynx", "atarilynx", nullptr, "Chip's Challenge.lnx", "lynx/Chip's Challenge.srm"},
    {"N64", "n64", "n64", nullptr, "Mario Kart 64.z64", "n64/Mario Kart 64.srm"},
    {"ARCADE", "fbneo", "mame", nullptr, "sf2.zip", "arcade/sf2.srm"},
    {"ARCADE", "neogeo", "neogeo", nullptr, "mslug.zip", "arcade/mslug.srm"},
};

bool has(Fw fw, const Title& t) { return fw != Fw::minui || t.minui != nullptr; }

std::string gamePath(Fw fw, const std::string& root, const Title& t) {
  switch (fw) {
    case Fw::stock: return root + "/Roms/" + t.stock + "/" + t.game;
    case Fw::knulli: return root + "/roms/" + t.knulli + "/" + t.game;
    case Fw::rocknix: return root + "/roms/" + t.rocknix + "/" + t.game;
    case Fw::minui: return root + "/Roms/" + t.minui + "/" + t.game;
  }
  return "";
}

// Where the firmware's emulator keeps the game's save.
std::string savePath(Fw fw, const std::string& root, const Title& t) {
  const std::string stem = Stem(t.game);
  switch (fw) {
    case Fw::stock: return root + "/saves_RA/Roms/" + t.stock + "/" + stem + ".srm";
    case Fw::knulli: return root + "/saves/" + t.knulli + "/" + stem + ".srm";
    case Fw::rocknix: return root + "/roms/" + t.rocknix + "/" + stem + ".srm";
    case Fw::minui: return root + "/Saves/" + *minuiTag(t.minui) + "/" + t.game + ".sav";
  }
  return "";
}

std::shared_ptr<Firmware> adapter(Fw fw, std::vector<std::string> roots) {
  switch (fw) {
    case Fw::stock: return NewAnbernic(roots);
    case Fw::knulli: return NewKnulli(roots);
    case Fw::rocknix: return NewRocknix(roots);
    case Fw::minui: return NewMinUI(roots);
  }
  return nullptr;
}

const char* nameOf(Fw fw) {
  switch (fw) {
    case Fw::stock: return "stock";
    case Fw::knulli: return "knulli";
    case Fw::rocknix: return "rocknix";
    case Fw::minui: return "minui";
  }
  return "";
}

constexpr Fw kFirmwares[] = {Fw::stock, Fw::knulli, Fw::rocknix, Fw::minui};

// Every firmware's card with every title it runs, each with its save.
class EveryFirmware : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Fw fw : kFirmwares) {
      for (const Title& t : kTitles) {
        if (!has(fw, t)) continue;
        writeTestFile(gamePath(fw, root(fw), t), "rom");
        writeTestFile(savePath(fw, root(fw), t), std::string("save of ") + t.remote);
      }
    }
  }

  std::string root(Fw fw) const { return dir / nameOf(fw); }

  TempDir dir;
};

TEST_F(EveryFirmware, OneGameHasOneRemotePathOnEveryFirmware) {
  for (Fw fw : kFirmwares) {
    auto list = adapter(fw, {root(fw)})->Look()->Saves().value();
    std::vector<std::string> expected;
    for (const Title& t : kTitles) {
      if (!has(fw, t)) continue;
      expected.push_back(t.remote);
      EXPECT_EQ(localOf(list, t.remote), savePath(fw, root(fw), t)) << nameOf(fw);
    }
    EXPECT_THAT(remotes(list), UnorderedElementsAreArray(expected)) << nameOf(fw);
    EXPECT_THAT(list.problems, IsEmpty()) << nameOf(fw);
  }
}

TEST_F(EveryFirmware, ASaveFromTheServiceGoesWhereTheFirmwareReadsIt) {
  for (Fw fw : kFirmwares) {
    for (const Title& t : kTitles) {
      if (has(fw, t)) {
        ASSERT_EQ(::unlink(savePath(fw, root(fw), t).c_str()), 0);
      }
    }
    auto look = adapter(fw, {root(fw)})->Look();
    for (const Title& t : kTitles) {
      if (!has(fw, t)) continue;
      auto place = look->LocalPath(t.remote);
      EXPECT_EQ(place, savePath(fw, root(fw), t)) << nameOf(fw) << " " << t.remote;
      if (place) writeTestFile(*place, "downloaded");
    }
    // Written there, each is listed back under the remote path it came as.
    auto list = adapter(fw, {root(fw)})->Look()->Saves().value();
    for (const Title& t : kTitles) {
      if (has(fw, t)) {
        EXPECT_EQ(localOf(list, t.remote), savePath(fw, root(fw), t)) << nameOf(fw);
      }
    }
  }
}

TEST_F(EveryFirmware, EverySaveListedLiesBelowAWatchedFolder) {
  for (Fw fw : kFirmwares) {
    auto firmware = adapter(fw, {root(fw), dir / "second"});
    const auto watched = firmware->SaveRoots();
    const uint64_t before = Fingerprint(watched);
    const SaveList list = firmware->Look()->Saves().value();
    for (const Save& s : list.saves) {
      EXPECT_TRUE(std::any_of(watched.begin(), watched.end(),
                              [&](const std::string& w) { return s.Local.starts_with(w + "/"); }))
          << nameOf(fw) << " " << s.Local;
    }
    writeTestFile(savePath(fw, root(fw), kTitles[0]), "saved again, longer");
    EXPECT_NE(Fingerprint(watched), before) << nameOf(fw);
  }
}

// The engine takes a game for running when a process names it; each firmware starts
// its games its own way, and the rule must hold on the remote paths each adapter lists.
TEST_F(EveryFirmware, ARunningGameIsSeenInEachFirmwaresCommandLines) {
  // MinUI's multi-disc layout (shauninman/MinUI, skeleton/BASE/README.txt, "Disc-based
  // games"): the discs in a folder with an m3u of the folder's name, the discs named as
  // the set names them. minarch names the save after the m3u (workspace/all/minarch/
  // minarch.c: game.name from the m3u, "%s/%s.sav"), the adapter lists it as "<m3u
  // stem>.srm", while minui.c's openRom hands the pak the disc itself.
  const std::string minuiPs = root(Fw::minui) + "/Roms/PlayStation (PS)";
  for (const char* game : {"Policenauts (English v1.0)", "Final Fantasy VII (USA)"}) {
    writeTestFile(minuiPs + "/" + game + "/" + game + ".m3u", "");
    writeTestFile(root(Fw::minui) + "/Saves/PS/" + game + ".m3u.sav", "memory card");
  }
  struct Case {
    Fw fw;
    std::string commandLine;  // arguments separated by NUL, as /proc/<pid>/cmdline
    const char* remote;
    bool running;
  } cases[] = {
      {Fw::knulli,
       "/usr/bin/retroarch\0-L\0/usr/lib/libretro/mgba_libretro.so\0--config\0"
       "/userdata/system/configs/retroarch/retroarchcustom.cfg\0/userdata/roms/gba/Pokemon Emerald.gba"s,
       "gba/Pokemon Emerald.srm", true},
      {Fw::knulli,
       "python\0/usr/bin/emulatorlauncher\0-system\0megadrive\0-rom\0/userdata/roms/megadrive/Sonic.md\0"
       "-emulator\0libretro\0-core\0genesisplusgx"s,
       "genesis/Sonic.srm", true},
      {Fw::knulli, "/usr/bin/retroarch\0-L\0mgba_libretro.so\0/userdata/roms/gba/Emerald Kaizo.gba"s,
       "gba/Pokemon Emerald.srm", false},
      {Fw::rocknix,
       "/usr/bin/retroarch\0-L\0/tmp/cores/genesis_plus_gx_libretro.so\0--config\0"
       "/storage/.config/retroarch/retroarch.cfg\0/storage/roms/megadrive/Streets of Rage.gen"s,
       "genesis/Streets of Rage.srm", true},
      {Fw::rocknix,
       "/bin/bash\0/usr/bin/runemu.sh\0/storage/roms/psx/Crash.cue\0-Ppsx\0--core=pcsx_rearmed\0--emulator=retroarch"s,
       "psx/Crash.srm", true},
      {Fw::rocknix, "/usr/bin/retroarch32\0-L\0/tmp/cores/mame_libretro.so\0/storage/roms/mame/sf2.zip"s,
       "arcade/sf2.srm", true},
      {Fw::rocknix, "/usr/bin/retroarch32\0-L\0/tmp/cores/mame_libretro.so\0/storage/roms/mame/sf2ce.zip"s,
       "arcade/sf2.srm", false},
      // MinUI's save is "<file>.gba.sav" on the card; the rule sees its remote path.
      {Fw::minui,
       "minarch.elf\0/mnt/sdcard/.system/rg35xxplus/cores/gpsp_libretro.so\0"
       "/mnt/sdcard/Roms/Game Boy Advance (GBA)/Pokemon Emerald.gba"s,
       "gba/Pokemon Emerald.srm", true},
      {Fw::minui, "/bin/sh\0/mnt/sdcard/Emus/rg35xxplus/PS.pak/launch.sh\0/mnt/sdcard/Roms/PlayStation (PS)/Crash.cue"s,
       "psx/Crash.srm", true},
      {Fw::minui,
       "minarch.elf\0/mnt/sdcard/.system/rg35xxplus/cores/gpsp_libretro.so\0"
       "/mnt/sdcard/Roms/Game Boy Advance (GBA)/Pokemon Emerald Kaizo.gba"s,
       "gba/Pokemon Emerald.srm", false},
      {Fw::minui, "minui.elf"s, "gba/Pokemon Emerald.srm", false},

      // Knulli (and Batocera): EmulationStation runs es_systems.cfg's command
      // "emulatorlauncher %CONTROLLERSCONFIG% -system %SYSTEM% -rom %ROM% -gameinfoxml
      // %GAMEINFOXML% -systemname %SYSTEMNAME%" (batocera-linux/batocera.linux,
      // package/batocera/emulationstation/batocera-es-system/batocera-es-system.py), %ROM%
      // escaped with backslashes (knulli-cfw/batocera-emulationstation,
      // es-core/src/utils/FileSystemUtil.cpp getEscapedPath; es-app/src/FileData.cpp
      // getlaunchCommand), the system's name in double quotes, through system() with its
      // output piped into head (es-core/src/utils/Platform.cpp ProcessStartInfo::run): that
      // shell waits for the game. The pad's part is as InputManager::configureEmulators
      // writes it, for the pad of es_input.cfg (knulli-cfw/distribution).
      {Fw::knulli,
       "sh\0-c\0emulatorlauncher -p1index 0 -p1guid 15000000010000000100000000010000 -p1name \"GPIO Controller 1\" "
       "-p1nbbuttons 13 -p1nbhats 0 -p1nbaxes 2  -system lynx -rom /userdata/roms/lynx/Chip\\'s\\ Challenge.lnx "
       "-gameinfoxml /tmp/game.xml -systemname \"Atari Lynx\" 2> /userdata/system/logs/es_launch_stderr.log | head -300 "
       "> /userdata/system/logs/es_launch_stdout.log"s,
       "lynx/Chip's Challenge.srm", true},
      {Fw::knulli,
       "sh\0-c\0emulatorlauncher -p1index 0 -p1guid 15000000010000000100000000010000 -p1name \"GPIO Controller 1\" "
       "-p1nbbuttons 13 -p1nbhats 0 -p1nbaxes 2  -system gba -rom /userdata/roms/gba/Emerald\\ Kaizo.gba -gameinfoxml "
       "/tmp/game.xml -systemname \"Game Boy Advance\" 2> /dev/null | head -300 > /dev/null"s,
       "gba/Pokemon Emerald.srm", false},
      // The generator's own command, a list run without a shell (knulli-cfw/distribution,
      // package/batocera/core/batocera-configgen/configgen/configgen/generators/libretro/
      // libretroGenerator.py): the ROM as it is, after "--verbose".
      {Fw::knulli,
       "/usr/bin/retroarch\0-L\0/usr/lib/libretro/handy_libretro.so\0--config\0"
       "/userdata/system/configs/retroarch/retroarchcustom.cfg\0--verbose\0/userdata/roms/lynx/Chip's Challenge.lnx"s,
       "lynx/Chip's Challenge.srm", true},

      // ROCKNIX: its EmulationStation (ROCKNIX/emulationstation-next) escapes %ROM% the
      // same way and runs the command inside a pipeline that keeps its exit code
      // (es-core/src/utils/Platform.cpp), the command being runemu.sh's line
      // (ROCKNIX/distribution, config/functions add_es_system); runemu.sh then starts
      // RetroArch by eval of '... "${ROMNAME}"' (packages/rocknix/sources/scripts/runemu.sh).
      {Fw::rocknix,
       "sh\0-c\0((((/usr/bin/runemu.sh /storage/roms/atarilynx/Chip\\'s\\ Challenge.lnx -Patarilynx --core=handy "
       "--emulator=libretro --controllers=\" -p1index 0 -p1guid 15000000010000000100000000010000 \" 2> "
       "/var/log/es_launch_stderr.log ; echo $? >&3) | head -300 > /var/log/es_launch_stdout.log) 3>&1) | "
       "(read xs; exit $xs))"s,
       "lynx/Chip's Challenge.srm", true},
      {Fw::rocknix,
       "/usr/bin/retroarch\0-L\0/tmp/cores/genesis_plus_gx_libretro.so\0--config\0"
       "/storage/.config/retroarch/retroarch.cfg\0--appendconfig\0/tmp/.retroarch.cfg\0"
       "/storage/roms/megadrive/Streets of Rage.gen"s,
       "genesis/Streets of Rage.srm", true},
      {Fw::rocknix,
       "sh\0-c\0((((/usr/bin/runemu.sh /storage/roms/genesis/Sonic\\ \\&\\ Knuckles.md -Pgenesis --core=genesis_plus_gx "
       "--emulator=libretro --controllers=\" -p1index 0 -p1guid 15000000010000000100000000010000 \" 2> /dev/null ; echo "
       "$? >&3) | head -300 > /dev/null) 3>&1) | (read xs; exit $xs))"s,
       "genesis/Sonic.srm", false},

      // MinUI: minui.c writes "'<pak>/launch.sh' '<disc>'" to /tmp/next with each ' as
      // '\'' (escapeSingleQuotes), which MinUI.pak/launch.sh sources, so the shell's
      // quoting never reaches a command line; the pak runs minarch.elf with the disc
      // (skeleton/SYSTEM/rg35xxplus/paks/Emus/PS.pak/launch.sh). The disc that MinUI's
      // README names for its example, then one named as the set names it.
      {Fw::minui,
       "/bin/sh\0/mnt/sdcard/.system/rg35xxplus/paks/Emus/PS.pak/launch.sh\0"
       "/mnt/sdcard/Roms/PlayStation (PS)/Policenauts (English v1.0)/Policenauts (Japan) (Disc 2).cue"s,
       "psx/Policenauts (English v1.0).srm", true},
      {Fw::minui,
       "minarch.elf\0/mnt/sdcard/.system/rg35xxplus/cores/pcsx_rearmed_libretro.so\0"
       "/mnt/sdcard/Roms/PlayStation (PS)/Final Fantasy VII (USA)/Final Fantasy VII (USA) (Disc 1).cue"s,
       "psx/Final Fantasy VII (USA).srm", true},
      {Fw::minui,
       "minarch.elf\0/mnt/sdcard/.system/rg35xxplus/cores/pcsx_rearmed_libretro.so\0"
       "/mnt/sdcard/Roms/PlayStation (PS)/Final Fantasy VIII (USA)/Final Fantasy VIII (USA) (Disc 1).cue"s,
       "psx/Final Fantasy VII (USA).srm", false},
  };
  for (const auto& c : cases) {
    auto list = adapter(c.fw, {root(c.fw)})->Look()->Saves().value();
    ASSERT_NE(find(list, c.remote), nullptr) << nameOf(c.fw) << " " << c.remote;
    EXPECT_EQ(engine::isRunning({"init"s, c.commandLine}, c.remote), c.running)
        << nameOf(c.fw) << " " << c.remote << " in " << c.commandLine;
  }
}

// ---------------------------------------------------------------------------------------
// Knulli and Batocera.

// Two roots (as QUORVANE_CARDS may give): the SHARE partition and another overlapping it.
class KnulliTree : public ::testing::Test {
 protected:
  void SetUp() override {
    writeTestFile(share + "/roms/gba/Zelda.gba", "rom");
    writeTestFile(share + "/roms/gba/Hacks/Metroid Fusion (USA) [Hack].gba", "rom");
    writeTestFile(share + "/roms/gba/_info.txt", "note");
    writeTestFile(share + "/roms/gba/images/Zelda-image.png", "");
    writeTestFile(share + "/roms/nds/_info.txt", "note");  // no game: no system
    writeTestFile(share + "/roms/snes/gamelist.xml", "");   // no game either
    writeTestFile(share + "/roms/gbc/Pokémon Crystal.gbc", "rom");
    writeTestFile(share + "/roms/.hidden/Ghost.gb", "rom");
    writeTestFile(share + "/saves/gba/Zelda.srm", "save");
    writeTestFile(share + "/saves/gba/Zelda.state", "state");
    writeTestFile(share + "/saves/gba/Zelda.state1.png", "picture");
    writeTestFile(share + "/saves/gba/Zelda.state.auto", "state");
    writeTestFile(share + "/saves/gba/Metroid Fusion (USA) [Hack].srm", "save");
    writeTestFile(share + "/saves/gba/Old/Zelda.srm", "a copy in a folder of its own");
    writeTestFile(share + "/saves/gba/.Zelda.srm", "");
    writeTestFile(share + "/saves/gba/Zelda.srm.quorvane", "");
    writeTestFile(share + "/saves/gba/x.tmp", "");
    writeTestFile(share + "/saves/gbc/Pokémon Crystal.srm", "save");
    writeTestFile(share + "/saves/gbc/Pokémon Crystal.rtc", "clock");
    writeTestFile(share + "/saves/psp/PSP/SAVEDATA/ULUS10000/DATA.srm", "a stand-alone emulator's");
    writeTestFile(share + "/saves/.cache/Zelda.srm", "");
    writeTestFile(share + "/saves/Orphan.srm", "");  // in no system folder
    // The second root: Zelda again (the first root's wins), a game and a save of its own.
    writeTestFile(second + "/roms/gba/Zelda.gba", "rom");
    writeTestFile(second + "/roms/gb/Tetris.gb", "rom");
    writeTestFile(second + "/saves/gba/Zelda.srm", "other");
    writeTestFile(second + "/saves/gb/Tetris.srm", "save");
    // A root with saves but no roms folder contributes nothing.
    writeTestFile(noRoms + "/saves/gba/Lost.srm", "save");
  }

  std::shared_ptr<Knulli> fw() { return NewKnulli({share, dir / "absent", noRoms, second}); }

  TempDir dir;
  std::string share = dir / "userdata";
  std::string second = dir / "second";
  std::string noRoms = dir / "noroms";
};

TEST_F(KnulliTree, SavesAreTheSaveRamAtTheTopOfEachSystemFolder) {
  EXPECT_THAT(fw()->roots(), ElementsAre(share, second));
  auto list = fw()->Look()->Saves().value();
  EXPECT_THAT(remotes(list), UnorderedElementsAre("gba/Zelda.srm", "gba/Metroid Fusion (USA) [Hack].srm",
                                                  "gbc/Pokémon Crystal.srm", "gbc/Pokémon Crystal.rtc",
                                                  "gb/Tetris.srm"));
  EXPECT_EQ(localOf(list, "gba/Zelda.srm"), share + "/saves/gba/Zelda.srm");
  EXPECT_THAT(list.problems,
              ElementsAre(sameName("gba/Zelda.srm", second + "/saves/gba/Zelda.srm", share + "/saves/gba/Zelda.srm")));
}

TEST_F(KnulliTree, SystemsAreFoldersWithAGameNotANote) {
  EXPECT_THAT(fw()->Look()->Systems(), UnorderedElementsAre("gba", "gbc", "gb"));
}

TEST_F(KnulliTree, FoldersOfOneSystemAreOneSystemAndTheGameChoosesTheFolder) {
  // Knulli's names map onto the stock table's; ngp and ngpc, and a case-only twin of a
  // folder (two folders on ext4, one on exFAT), are one system each.
  writeTestFile(share + "/roms/ngpc/Sonic.ngc", "rom");
  writeTestFile(share + "/saves/ngp/Sonic.srm", "from an ngp core");
  writeTestFile(share + "/saves/ngpc/Sonic.srm", "the live one");
  writeTestFile(share + "/saves/GBA/Zelda.srm", "twin");
  writeTestFile(share + "/roms/megadrive/Sonic.md", "rom");
  auto look = fw()->Look();
  auto list = look->Saves().value();
  EXPECT_EQ(localOf(list, "neo-geo-pocket/Sonic.srm"), share + "/saves/ngpc/Sonic.srm");  // found second
  EXPECT_EQ(localOf(list, "gba/Zelda.srm"), share + "/saves/gba/Zelda.srm");
  EXPECT_THAT(list.problems,
              UnorderedElementsAre(
                  sameName("neo-geo-pocket/Sonic.srm", share + "/saves/ngp/Sonic.srm", share + "/saves/ngpc/Sonic.srm"),
                  sameName("gba/Zelda.srm", share + "/saves/GBA/Zelda.srm", share + "/saves/gba/Zelda.srm"),
                  sameName("gba/Zelda.srm", second + "/saves/gba/Zelda.srm", share + "/saves/gba/Zelda.srm")));
  EXPECT_THAT(look->Systems(), UnorderedElementsAre("gba", "gbc", "gb", "neo-geo-pocket", "genesis"));
  EXPECT_EQ(look->LocalPath("genesis/Sonic.srm"), share + "/saves/megadrive/Sonic.srm");
}

TEST_F(KnulliTree, LocalPathIsTheGamesSystemFolderOnItsRoot) {
  auto look = fw()->Look();
  struct Case {
    const char* remote;
    std::optional<std::string> local;
  } cases[] = {
      {"gba/Zelda.srm", share + "/saves/gba/Zelda.srm"},
      {"gba/ZELDA.srm", share + "/saves/gba/ZELDA.srm"},  // the service's name, as the stock firmware does
      {"gba/Zelda.rtc", share + "/saves/gba/Zelda.rtc"},
      // A game in a sub-folder: its save is flat in the system's folder.
      {"gba/Metroid Fusion (USA) [Hack].srm", share + "/saves/gba/Metroid Fusion (USA) [Hack].srm"},
      {"gbc/Pokémon Crystal.srm", share + "/saves/gbc/Pokémon Crystal.srm"},
      {"gb/Tetris.srm", second + "/saves/gb/Tetris.srm"},
      {"gba/Zelda.state", std::nullopt},  // states are not synced
      {"gba/Zelda.sav", std::nullopt},
      {"gba/Unknown.srm", std::nullopt},
      {"gb/Ghost.srm", std::nullopt},         // in a hidden folder
      {"GBA/Zelda.srm", std::nullopt},
      {"Zelda.srm", std::nullopt},
      {"gba/x/Zelda.srm", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(look->LocalPath(c.remote), c.local) << c.remote;
  expectPlacesInside(*look, "gba", share + "/saves/gba", "Zelda.srm");
}

TEST_F(KnulliTree, EachLookSeesWhatCameBeforeItAndAPulledGameHasNoPlace) {
  auto knulli = fw();
  auto before = knulli->Look();
  EXPECT_EQ(before->LocalPath("gba/Zelda.srm"), share + "/saves/gba/Zelda.srm");  // indexed now
  writeTestFile(share + "/roms/n64/Mario Kart 64.z64", "rom");
  EXPECT_EQ(before->LocalPath("n64/Mario Kart 64.srm"), std::nullopt);
  auto after = knulli->Look();
  EXPECT_EQ(after->LocalPath("n64/Mario Kart 64.srm"), share + "/saves/n64/Mario Kart 64.srm");
  ASSERT_EQ(::unlink((share + "/roms/n64/Mario Kart 64.z64").c_str()), 0);
  EXPECT_EQ(after->LocalPath("n64/Mario Kart 64.srm"), std::nullopt);
  EXPECT_THAT(knulli->SaveRoots(),
              ElementsAre(share + "/saves", dir / "absent/saves", noRoms + "/saves", second + "/saves"));
}

TEST(Knulli, MissingFoldersGiveNothingAndNoError) {
  TempDir dir;
  writeTestFile(dir / "onlyroms/roms/gba/Zelda.gba", "");  // no saves folder yet
  auto look = NewBatocera({dir / "missing", dir / "onlyroms"})->Look();
  auto list = look->Saves();
  ASSERT_TRUE(list.has_value());
  EXPECT_THAT(list->saves, IsEmpty());
  EXPECT_EQ(look->LocalPath("gba/Zelda.srm"), dir / "onlyroms/saves/gba/Zelda.srm");
  EXPECT_EQ(NewBatocera({dir / "missing"})->Look()->Systems(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------
// ROCKNIX.

class RocknixTree : public ::testing::Test {
 protected:
  void SetUp() override {
    writeTestFile(storage + "/roms/gba/Zelda.gba", "rom");
    writeTestFile(storage + "/roms/gba/Zelda.srm", "save");
    writeTestFile(storage + "/roms/gba/Zelda.rtc", "clock");
    writeTestFile(storage + "/roms/gba/Zelda.state", "not synced");
    writeTestFile(storage + "/roms/gba/Stray.srm", "no game beside it");
    writeTestFile(storage + "/roms/gba/Hacks/Metroid.gba", "rom");
    writeTestFile(storage + "/roms/gba/Hacks/Metroid.srm", "save");
    writeTestFile(storage + "/roms/gba/Hacks/Zelda.srm", "its game is one folder up");
    writeTestFile(storage + "/roms/gba/Mario.GBA", "rom");
    writeTestFile(storage + "/roms/gba/mario.srm", "copied from a FAT card");
    writeTestFile(storage + "/roms/gba/gamelist.xml", "");
    writeTestFile(storage + "/roms/gba/gamelist.srm", "beside no game");
    writeTestFile(storage + "/roms/gba/.hidden/Secret.gba", "rom");
    writeTestFile(storage + "/roms/gba/.hidden/Secret.srm", "save");
    writeTestFile(storage + "/roms/gb/Tetris.zip", "rom");
    writeTestFile(storage + "/roms/gb/Tetris.srm", "save");
    writeTestFile(storage + "/roms/psx/Crash/Crash.cue", "sheet");
    writeTestFile(storage + "/roms/psx/Crash/Crash.bin", "track");
    writeTestFile(storage + "/roms/psx/Crash/Crash.srm", "save");
    writeTestFile(storage + "/roms/nes/Lost.srm", "no game");
    writeTestFile(storage + "/roms/savestates/gba/Zelda.srm", "");
    writeTestFile(storage + "/roms/savestates/gba/Zelda.gba", "");
    writeTestFile(storage + "/roms/bios/gba_bios.bin", "");
    // Genesis games in both folders ROCKNIX has for the system.
    writeTestFile(storage + "/roms/genesis/Sonic.md", "rom");
    writeTestFile(storage + "/roms/genesis/Sonic.srm", "save");
    writeTestFile(storage + "/roms/megadrive/Sonic.bin", "rom");
    writeTestFile(storage + "/roms/megadrive/Sonic.srm", "another");
    // A second root: Tetris again.
    writeTestFile(other + "/roms/gb/Tetris.gb", "rom");
    writeTestFile(other + "/roms/gb/Tetris.srm", "other");
    writeTestFile(other + "/roms/ngpc/Sonic Pocket.ngc", "rom");
  }

  std::shared_ptr<Rocknix> fw() { return NewRocknix({storage, dir / "absent", other}); }

  TempDir dir;
  std::string storage = dir / "storage";
  std::string other = dir / "other";
};

TEST_F(RocknixTree, ASaveIsSaveRamWithItsGameBesideIt) {
  EXPECT_THAT(fw()->roots(), ElementsAre(storage, other));
  auto list = fw()->Look()->Saves().value();
  EXPECT_THAT(remotes(list), UnorderedElementsAre("gba/Zelda.srm", "gba/Zelda.rtc", "gba/Metroid.srm", "gba/mario.srm",
                                                  "gb/Tetris.srm", "psx/Crash.srm", "genesis/Sonic.srm"));
  EXPECT_EQ(localOf(list, "gba/Metroid.srm"), storage + "/roms/gba/Hacks/Metroid.srm");
  EXPECT_EQ(localOf(list, "psx/Crash.srm"), storage + "/roms/psx/Crash/Crash.srm");
  EXPECT_EQ(localOf(list, "genesis/Sonic.srm"), storage + "/roms/genesis/Sonic.srm");
  EXPECT_THAT(list.problems,
              UnorderedElementsAre(
                  sameName("genesis/Sonic.srm", storage + "/roms/megadrive/Sonic.srm", storage + "/roms/genesis/Sonic.srm"),
                  sameName("gb/Tetris.srm", other + "/roms/gb/Tetris.srm", storage + "/roms/gb/Tetris.srm")));
}

TEST_F(RocknixTree, SystemsAreFoldersWithGamesNotTheFirmwaresOwn) {
  EXPECT_THAT(fw()->Look()->Systems(), UnorderedElementsAre("gba", "gb", "psx", "genesis", "neo-geo-pocket"));
}

TEST_F(RocknixTree, LocalPathIsBesideTheGame) {
  auto look = fw()->Look();
  struct Case {
    const char* remote;
    std::optional<std::string> local;
  } cases[] = {
      {"gba/Zelda.srm", storage + "/roms/gba/Zelda.srm"},
      {"gba/Metroid.srm", storage + "/roms/gba/Hacks/Metroid.srm"},
      {"gba/Metroid.rtc", storage + "/roms/gba/Hacks/Metroid.rtc"},
      {"psx/Crash.srm", storage + "/roms/psx/Crash/Crash.srm"},
      {"gb/Tetris.srm", storage + "/roms/gb/Tetris.srm"},
      {"genesis/Sonic.srm", storage + "/roms/genesis/Sonic.srm"},
      {"neo-geo-pocket/Sonic Pocket.srm", other + "/roms/ngpc/Sonic Pocket.srm"},
      {"gba/Stray.srm", std::nullopt},  // a save is not a game
      {"gba/gamelist.srm", std::nullopt},
      {"gba/Secret.srm", std::nullopt},
      {"gba/Zelda.state", std::nullopt},
      {"gba/Zelda.gba", std::nullopt},  // never over a game
      {"nes/Lost.srm", std::nullopt},
      {"bios/gba_bios.srm", std::nullopt},
      {"savestates/Zelda.srm", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(look->LocalPath(c.remote), c.local) << c.remote;
  expectPlacesInside(*look, "gba", storage + "/roms/gba", "Zelda.srm");
}

TEST_F(RocknixTree, APulledGameTakesItsPlaceAlong) {
  auto look = fw()->Look();
  ASSERT_EQ(::unlink((other + "/roms/ngpc/Sonic Pocket.ngc").c_str()), 0);
  EXPECT_EQ(look->LocalPath("neo-geo-pocket/Sonic Pocket.srm"), std::nullopt);
  EXPECT_THAT(fw()->SaveRoots(), ElementsAre(storage + "/roms", dir / "absent/roms", other + "/roms"));
}

TEST(Rocknix, DeeplyNestedFoldersEndNoWalk) {
  TempDir dir;
  writeTestFile(dir / "s/roms/gba/Zelda.gba", "");
  writeTestFile(dir / "s/roms/gba/Zelda.srm", "");
  ASSERT_NO_FATAL_FAILURE(testing::makeNestedFolders(dir / "s/roms/gb", 200, "Tetris.gb"));
  writeTestFile(dir / "s/roms/gb/d/d/Mario.gb", "");
  writeTestFile(dir / "s/roms/gb/d/d/Mario.srm", "");
  auto look = NewRocknix({dir / "s"})->Look();
  auto list = look->Saves().value();
  EXPECT_THAT(remotes(list), UnorderedElementsAre("gba/Zelda.srm", "gb/Mario.srm"));
  ASSERT_EQ(list.problems.size(), 1u);
  EXPECT_THAT(list.problems[0], ::testing::StartsWith("gb: " + dir / "s/roms/gb/d/d/"));
  EXPECT_FALSE(look->LocalPath("gb/Tetris.srm").has_value());
}

// ---------------------------------------------------------------------------------------
// MinUI.

class MinuiTree : public ::testing::Test {
 protected:
  void SetUp() override {
    writeTestFile(card + "/Roms/Game Boy Advance (GBA)/Pokemon Emerald.gba", "rom");
    writeTestFile(card + "/Roms/Game Boy Advance (GBA)/Zelda.v1.1.gba", "rom");
    writeTestFile(card + "/Roms/Game Boy Advance (GBA)/map.txt", "Zelda.v1.1.gba\tZelda");
    writeTestFile(card + "/Roms/Game Boy Advance (GBA)/.res/Zelda.v1.1.gba.png", "");
    writeTestFile(card + "/Roms/GBA Hacks (MGBA)/Hacks/Emerald Kaizo.gba", "rom");
    writeTestFile(card + "/Roms/Game Boy (GB)/Tetris.gb", "rom");
    writeTestFile(card + "/Roms/Game Boy (GB)/Tetris.zip", "the same game, packed");
    writeTestFile(card + "/Roms/PlayStation (PS)/Crash/Crash.bin", "track");
    writeTestFile(card + "/Roms/PlayStation (PS)/Crash/Crash.cue", "sheet");
    writeTestFile(card + "/Roms/PlayStation (PS)/Final Fantasy VII/Final Fantasy VII.m3u", "playlist");
    writeTestFile(card + "/Roms/PlayStation (PS)/Final Fantasy VII/Final Fantasy VII.cue", "sheet");
    writeTestFile(card + "/Roms/Pico-8 (P8)/.res/cover.png", "");  // no game
    writeTestFile(card + "/Roms/Sega Genesis (MD)/Sonic.md", "rom");
    writeTestFile(card + "/Saves/GBA/Pokemon Emerald.gba.sav", "save");
    writeTestFile(card + "/Saves/GBA/Zelda.v1.1.gba.SAV", "written by a PC");
    writeTestFile(card + "/Saves/GBA/notes.txt", "");
    writeTestFile(card + "/Saves/GBA/Pokemon Emerald.gba.sav.tmp", "");
    writeTestFile(card + "/Saves/GBA/.Pokemon Emerald.gba.sav", "");
    writeTestFile(card + "/Saves/GBA/Sub/Old.gba.sav", "MinUI keeps no folders here");
    writeTestFile(card + "/Saves/MGBA/Pokemon Emerald.gba.sav", "played with the other core once");
    writeTestFile(card + "/Saves/MD/Sonic.md.sav", "save");
    writeTestFile(card + "/Saves/N64/Mario Kart 64.z64.sav", "its game is not here");
    // A second card, with Sonic again.
    writeTestFile(second + "/Roms/Mega Drive (MD)/Sonic.md", "rom");
    writeTestFile(second + "/Saves/MD/Sonic.md.sav", "other");
  }

  std::shared_ptr<MinUI> fw() { return NewMinUI({card, dir / "absent", second}); }

  TempDir dir;
  std::string card = dir / "sdcard";
  std::string second = dir / "second";
};

TEST_F(MinuiTree, SavesAreListedUnderTheStemsSrmName) {
  EXPECT_THAT(fw()->cards(), ElementsAre(card, second));
  auto list = fw()->Look()->Saves().value();
  EXPECT_THAT(remotes(list), UnorderedElementsAre("gba/Pokemon Emerald.srm", "gba/Zelda.v1.1.srm", "genesis/Sonic.srm",
                                                  "n64/Mario Kart 64.srm"));
  EXPECT_EQ(localOf(list, "gba/Zelda.v1.1.srm"), card + "/Saves/GBA/Zelda.v1.1.gba.SAV");
  EXPECT_EQ(localOf(list, "gba/Pokemon Emerald.srm"), card + "/Saves/GBA/Pokemon Emerald.gba.sav");
  EXPECT_THAT(list.problems,
              UnorderedElementsAre(sameName("gba/Pokemon Emerald.srm", card + "/Saves/MGBA/Pokemon Emerald.gba.sav",
                                            card + "/Saves/GBA/Pokemon Emerald.gba.sav"),
                                   sameName("genesis/Sonic.srm", second + "/Saves/MD/Sonic.md.sav",
                                            card + "/Saves/MD/Sonic.md.sav")));
}

TEST_F(MinuiTree, SystemsComeFromTheTags) {
  EXPECT_THAT(fw()->Look()->Systems(), UnorderedElementsAre("gba", "gb", "psx", "genesis"));
}

TEST_F(MinuiTree, ADownloadIsWrittenUnderMinuisNameForTheGameFile) {
  auto look = fw()->Look();
  struct Case {
    const char* remote;
    std::optional<std::string> local;
  } cases[] = {
      {"gba/Pokemon Emerald.srm", card + "/Saves/GBA/Pokemon Emerald.gba.sav"},
      {"gba/Zelda.v1.1.srm", card + "/Saves/GBA/Zelda.v1.1.gba.sav"},
      {"gba/Emerald Kaizo.srm", card + "/Saves/MGBA/Emerald Kaizo.gba.sav"},
      {"psx/Crash.srm", card + "/Saves/PS/Crash.cue.sav"},                          // the sheet, not its track
      {"psx/Final Fantasy VII.srm", card + "/Saves/PS/Final Fantasy VII.m3u.sav"},  // the playlist
      {"genesis/Sonic.srm", card + "/Saves/MD/Sonic.md.sav"},
      {"gb/Tetris.srm", std::nullopt},  // two files of the game, neither with a save: no guess
      // Only "<the game file's own stem>.srm" is ever listed back.
      {"gba/pokemon emerald.srm", std::nullopt},
      {"gba/Pokemon Emerald.SRM", std::nullopt},
      {"gba/Pokemon Emerald.rtc", std::nullopt},
      {"gba/Pokemon Emerald.sav", std::nullopt},
      {"gba/Pokemon Emerald.gba.sav", std::nullopt},
      {"gba/Zelda.srm", std::nullopt},  // "Zelda.v1.1" is the game's stem
      {"gba/map.srm", std::nullopt},
      {"n64/Mario Kart 64.srm", std::nullopt},
      {"GBA/Pokemon Emerald.srm", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(look->LocalPath(c.remote), c.local) << c.remote;
  expectPlacesInside(*look, "gba", card + "/Saves/GBA", "Pokemon Emerald.srm");

  // Once one of the two files of a game has a save, that one is the game.
  writeTestFile(card + "/Saves/GB/Tetris.zip.sav", "save");
  EXPECT_EQ(look->LocalPath("gb/Tetris.srm"), card + "/Saves/GB/Tetris.zip.sav");
  writeTestFile(card + "/Saves/GB/Tetris.gb.sav", "and now both");
  EXPECT_EQ(look->LocalPath("gb/Tetris.srm"), std::nullopt);
}

TEST_F(MinuiTree, CaseOnlyTwinsAreTwoSavesWhereTheCardKeepsTwo) {
  // On FAT these are one file; where both exist each keeps its own remote path, and
  // only the one with the game file's letter case gets downloads.
  writeTestFile(card + "/Saves/GBA/pokemon emerald.gba.sav", "twin");
  auto look = fw()->Look();
  auto list = look->Saves().value();
  EXPECT_EQ(localOf(list, "gba/pokemon emerald.srm"), card + "/Saves/GBA/pokemon emerald.gba.sav");
  EXPECT_EQ(localOf(list, "gba/Pokemon Emerald.srm"), card + "/Saves/GBA/Pokemon Emerald.gba.sav");
  EXPECT_EQ(look->LocalPath("gba/pokemon emerald.srm"), std::nullopt);
}

TEST_F(MinuiTree, APulledCardTakesItsPlacesAlong) {
  auto look = fw()->Look();
  EXPECT_EQ(look->LocalPath("genesis/Sonic.srm"), card + "/Saves/MD/Sonic.md.sav");
  ASSERT_EQ(::unlink((card + "/Roms/Sega Genesis (MD)/Sonic.md").c_str()), 0);
  ASSERT_EQ(::rmdir((card + "/Roms/Sega Genesis (MD)").c_str()), 0);
  EXPECT_EQ(look->LocalPath("genesis/Sonic.srm"), std::nullopt);
  EXPECT_THAT(fw()->SaveRoots(), ElementsAre(card + "/Saves", dir / "absent/Saves", second + "/Saves"));
}

TEST(MinUI, MissingFoldersGiveNothingAndNoError) {
  TempDir dir;
  writeTestFile(dir / "c/Roms/Game Boy (GB)/Tetris.gb", "");  // no Saves folder yet
  writeTestFile(dir / "nocard/Saves/GB/Tetris.gb.sav", "");    // no Roms folder: no card
  auto look = NewMinUI({dir / "nocard", dir / "c"})->Look();
  auto list = look->Saves();
  ASSERT_TRUE(list.has_value());
  EXPECT_THAT(list->saves, IsEmpty());
  EXPECT_EQ(look->LocalPath("gb/Tetris.srm"), dir / "c/Saves/GB/Tetris.gb.sav");
}

// ---------------------------------------------------------------------------------------
// Links and folder names, on every firmware, through a whole pass of the engine.

// Every file below `folder` (links not followed) with its content.
std::map<std::string, std::string> filesBelow(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) files[e.path().string()] = readTestFile(e.path().string());
  }
  return files;
}

// A save that is a link is never read (it could lead to the device's key) nor replaced;
// a folder of saves that is a link is never written through, whether the save is new
// to the device or there already. Each is an error line of the pass.
TEST_F(EveryFirmware, NothingIsReadOrWrittenThroughALink) {
  const Title& t = kTitles[0];
  enum class Link { save, folder, cardFolder };
  struct Case {
    Fw fw;
    Link link;
    const char* linkAt;  // below the root: the link, where `link` is not the save itself
  } cases[] = {
      {Fw::stock, Link::save, nullptr},       {Fw::knulli, Link::save, nullptr},
      {Fw::rocknix, Link::save, nullptr},     {Fw::minui, Link::save, nullptr},
      {Fw::stock, Link::folder, "saves_RA/Roms/GBA"},
      {Fw::knulli, Link::folder, "saves/gba"},
      {Fw::minui, Link::folder, "Saves/GBA"},
      // A link higher up: the save is found through it, and still never written there.
      {Fw::stock, Link::cardFolder, "saves_RA"},
      {Fw::knulli, Link::cardFolder, "saves"},
      {Fw::minui, Link::cardFolder, "Saves"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(nameOf(c.fw)) + " " + (c.linkAt ? c.linkAt : "the save"));
    TempDir out;
    const std::string save = savePath(c.fw, root(c.fw), t);
    const std::string secret = out / "config.json";
    writeTestFile(secret, "{\"token\": \"qv_secret\"}");
    auto remote = std::make_shared<testing::MemoryRemote>();
    remote->put(t.remote, "the service's copy");
    if (c.link == Link::save) {
      ASSERT_EQ(::unlink(save.c_str()), 0);
      ASSERT_EQ(::symlink(secret.c_str(), save.c_str()), 0);
    } else {
      const std::string at = root(c.fw) + "/" + c.linkAt;
      if (c.link == Link::folder) {
        ASSERT_EQ(::system(("rm -rf '" + at + "'").c_str()), 0);  // the save is not there: a new one goes there
        writeTestFile(out / "outside/kept.txt", "");
      } else {
        // The save is there, behind the link, and changed on the service since.
        ASSERT_EQ(::rename(at.c_str(), (out / "outside").c_str()), 0);
        // (later than the device's copy, so that the conflict keeps both and writes)
        remote->put(t.remote, "changed on the service", std::chrono::system_clock::now() + std::chrono::hours(24));
      }
      ASSERT_EQ(::symlink((out / "outside").c_str(), at.c_str()), 0);
    }
    const auto before = filesBelow(out.path());

    engine::Engine e{.Remote = remote, .Firmware = adapter(c.fw, {root(c.fw)}), .DataDir = dir / "data"};
    engine::ResetState(dir / "data");
    auto r = e.Sync(Context());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(std::none_of(remote->uploads.begin(), remote->uploads.end(),
                             [&](const auto& u) { return u.second.find("qv_secret") != std::string::npos; }));
    EXPECT_THAT(r->Downloaded, ::testing::Not(::testing::Contains(t.remote)));
    EXPECT_THAT(r->Errors, ::testing::Contains(::testing::HasSubstr("is a symbolic link")));
    EXPECT_EQ(filesBelow(out.path()), before) << "written through the link";
    struct stat st {};
    const std::string link = c.link == Link::save ? save : root(c.fw) + "/" + c.linkAt;
    EXPECT_TRUE(::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << "the link was replaced";
    // Back as it was for the next case.
    ASSERT_EQ(::unlink(link.c_str()), 0);
    if (c.link == Link::cardFolder) {
      ASSERT_EQ(::rename((out / "outside").c_str(), link.c_str()), 0);
    }
    writeTestFile(save, std::string("save of ") + t.remote);
  }
}

// A folder whose name gives no system (a MinUI tag "..", a name with a control
// character) holds none: the pass goes on with the others and says so once.
TEST(SystemNames, AFolderThatGivesNoSystemIsNoneAndThePassGoesOn) {
  for (std::string_view name : {"", ".", "..", "a/b", "g\x01" "ba", "\x7f"}) {
    EXPECT_FALSE(usableSystem(name)) << name;
  }
  EXPECT_TRUE(usableSystem("gba"));
  EXPECT_TRUE(usableSystem(".hidden"));
  EXPECT_EQ(systemOf(".."), std::nullopt);
  EXPECT_EQ(anbernicSystem("G\x02" "BA"), std::nullopt);
  EXPECT_EQ(systemOf("Odd"), "odd");

  struct Case {
    const char* name;
    std::function<std::shared_ptr<Firmware>(const std::string&)> make;
    std::vector<std::pair<std::string, std::string>> files;  // below the card: path, content
    std::string badFolder;                                   // below the card
  } cases[] = {
      {"minui, a dot-dot tag", [](const std::string& c) { return NewMinUI({c}); },
       {{"Roms/Odd (..)/Game.gba", "rom"}, {"Roms/Game Boy Advance (GBA)/Zelda.gba", "rom"},
        {"Saves/GBA/Zelda.gba.sav", "save"}},
       "Roms/Odd (..)"},
      {"stock, a control character", [](const std::string& c) { return NewAnbernic({c}); },
       {{"Roms/G\x01" "BA/Game.gba", "rom"}, {"saves_RA/Roms/G\x01" "BA/Game.srm", "save"},
        {"Roms/GBA/Zelda.gba", "rom"}, {"saves_RA/Roms/GBA/Zelda.srm", "save"}},
       "saves_RA/Roms/G\x01" "BA"},
      {"knulli, a control character", [](const std::string& c) { return NewKnulli({c}); },
       {{"roms/g\x01" "ba/Game.gba", "rom"}, {"saves/g\x01" "ba/Game.srm", "save"},
        {"roms/gba/Zelda.gba", "rom"}, {"saves/gba/Zelda.srm", "save"}},
       "saves/g\x01" "ba"},
      {"rocknix, a control character", [](const std::string& c) { return NewRocknix({c}); },
       {{"roms/g\x01" "ba/Game.gba", "rom"}, {"roms/g\x01" "ba/Game.srm", "save"},
        {"roms/gba/Zelda.gba", "rom"}, {"roms/gba/Zelda.srm", "save"}},
       "roms/g\x01" "ba"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir card;
    for (const auto& [path, content] : c.files) writeTestFile(card / path, content);
    auto fw = c.make(card.path());
    EXPECT_THAT(fw->Look()->Systems(), ElementsAre("gba"));
    auto remote = std::make_shared<testing::MemoryRemote>();
    engine::Engine e{.Remote = remote, .Firmware = fw, .DataDir = card / "data"};
    auto r = e.Sync(Context());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_THAT(r->Uploaded, ElementsAre("gba/Zelda.srm"));
    EXPECT_THAT(r->Errors, ElementsAre(card / c.badFolder +
                                       ": the folder's name gives no system that saves can be kept under; its saves "
                                       "are not synced"));
    EXPECT_THAT(remote->listed, ::testing::Each(::testing::Truly([](const std::string& f) { return usableSystem(f); })));
  }
}

// Batocera (and a Knulli built on a Batocera that has them) runs user services, and from
// v43 on never runs custom.sh again: where its tools for services are, the daemon is a
// service, and custom.sh only where they are not.
TEST(KnulliBoot, AServiceWhereTheSystemRunsUserServicesElseCustomSh) {
  TempDir root;
  const std::string system = root / "userdata/system";
  BootHook before = NewBatocera({})->Boot("/userdata/roms/ports/Quorvane/quorvane", root.path());
  EXPECT_EQ(before.runner, BootRunner::bootScript);
  EXPECT_EQ(before.script, system + "/custom.sh");

  writeTestFile(root / "usr/bin/batocera-services", "#!/bin/bash\n");
  writeTestFile(root / "etc/init.d/S99userservices", "#!/bin/bash\n");
  for (const auto& fw : {NewBatocera({}), NewKnulli({})}) {
    const BootHook hook = fw->Boot("/userdata/roms/ports/Quorvane/quorvane", root.path());
    EXPECT_EQ(hook.runner, BootRunner::userService) << fw->Name();
    EXPECT_EQ(hook.script, system + "/services/quorvane");
    EXPECT_EQ(hook.settings, system + "/batocera.conf");
    EXPECT_THAT(hook.formerHooks,
                ::testing::UnorderedElementsAre(system + "/custom.sh", system + "/services/custom_service"));
  }
}

// Each arm64 platform MinUI builds for mounts its card in a place of its own, where the
// card holds MinUI's system folder for it.
TEST(MinUI, TheCardIsWhereItsPlatformMountsIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"tg5040", "mnt/SDCARD"},  {"my355", "mnt/SDCARD"},   {"zero28", "mnt/SDCARD"},  {"rgb30", "storage/roms"},
      {"magicmini", "storage/TF2"}, {"rg35xxplus", "mnt/sdcard"},
  };
  for (const auto& [platform, card] : cases) {
    TempDir root;
    std::filesystem::create_directories(root / (card + "/.system/" + platform));
    EXPECT_EQ(minuiCards(root.path()), std::vector<std::string>{root / card}) << platform;
  }
  TempDir none;
  std::filesystem::create_directories(none / "mnt/SDCARD/.system/miyoomini");  // 32-bit: not served yet
  EXPECT_THAT(minuiCards(none.path()), IsEmpty());
}

}  // namespace
}  // namespace quorvane::firmware
