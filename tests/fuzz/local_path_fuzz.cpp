// The way back from a remote path (the service's name for a save) to a place on the
// device, on every firmware's layout: whatever the name, the place is a clean path
// below a folder where that firmware keeps saves, in a folder it lists saves from, and
// under a name it would list as this save; never anywhere else.
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "firmware/anbernic.h"
#include "firmware/emudeck.h"
#include "firmware/knulli.h"
#include "firmware/minui.h"
#include "firmware/muos.h"
#include "firmware/rocknix.h"
#include "fuzz.h"

namespace {

using quorvane::firmware::Firmware;
using quorvane::firmware::Layout;

// One firmware's tree and a look at it.
struct Device {
  std::shared_ptr<Firmware> fw;
  // Filled in by makeDevices once the trees are complete, then used for every input.
  std::unique_ptr<Layout> look{};
  // The folders a place may be in; where a save goes into a folder of its own below one
  // (a core folder, named after a core), that one is `coreFoldersIn`.
  std::vector<std::string> folders{};
  // Empty where saves go straight into one of `folders`; check then skips the core folder test.
  std::string coreFoldersIn{};
  bool minuiNames = false;  // "<game file>.sav" rather than the remote path's name
};

// Makes the parent folders first and aborts on failure, since an incomplete tree would make the
// expected folders below meaningless.
void touch(const std::string& path, const std::string& content = "") {
  if (!quorvane::makeDirs(quorvane::dirName(path), 0755)) std::abort();
  quorvane::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd || quorvane::writeAll(fd.get(), content) != 0) std::abort();
}

void touchAll(const std::string& root, std::initializer_list<const char*> files) {
  for (const char* f : files) touch(root + "/" + f);
}

std::vector<Device> makeDevices() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quorvane-fuzz-card-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const std::string root = pattern;
  std::vector<Device> out;

  const std::string stock = root + "/stock";
  // "Roms/FC/.hidden" and "Roms/GBA/Imgs" have no counterpart in the folders below, so a place in
  // either is a violation. The name "%41..x" holds a percent escape and two dots that must stay
  // plain text: a place named "A..x" would fail the name test.
  touchAll(stock, {"Roms/GBA/Zelda.gba", "Roms/GBA/RPG/Metroid.gba", "Roms/SFC/Mario.sfc", "Roms/Arcade/x.zip",
                   "Roms/FC/.hidden/Secret.nes", "Roms/GBA/Imgs/Shot.gba", "Roms/PS/a b/%41..x.cue"});
  out.push_back({.fw = quorvane::firmware::NewAnbernic({stock}),
                 .folders = {stock + "/saves_RA/Roms/GBA", stock + "/saves_RA/Roms/GBA/RPG", stock + "/saves_RA/Roms/SFC",
                             stock + "/saves_RA/Roms/Arcade", stock + "/saves_RA/Roms/PS/a b"}});

  const std::string knulli = root + "/knulli";
  touchAll(knulli, {"roms/gba/Zelda.gba", "roms/gba/RPG/Metroid.gba", "roms/megadrive/Sonic.md", "roms/ngpc/x.ngc",
                    "roms/psx/a b/%41..x.cue", "saves/gba/Zelda.srm"});
  // One folder for each system: a game in roms/gba/RPG has no saves/gba/RPG here, unlike the stock
  // layout above.
  out.push_back({.fw = quorvane::firmware::NewKnulli({knulli}),
                 .folders = {knulli + "/saves/gba", knulli + "/saves/megadrive", knulli + "/saves/ngpc", knulli + "/saves/psx"}});

  const std::string rocknix = root + "/rocknix";
  touchAll(rocknix, {"roms/gba/Zelda.gba", "roms/gba/RPG/Metroid.gba", "roms/genesis/Sonic.md",
                     "roms/psx/a b/%41..x.cue", "roms/bios/x.srm"});
  // Saves are expected beside the games, sub-folders included. roms/bios holds an .srm file but is
  // left out, so a place there is reported.
  out.push_back({.fw = quorvane::firmware::NewRocknix({rocknix}),
                 .folders = {rocknix + "/roms/gba", rocknix + "/roms/gba/RPG", rocknix + "/roms/genesis", rocknix + "/roms/psx/a b"}});

  const std::string minui = root + "/minui";
  touchAll(minui, {"Roms/Game Boy Advance (GBA)/Zelda.gba", "Roms/GBA Hacks (MGBA)/Zelda Kaizo.gba",
                   "Roms/PlayStation (PS)/%41..x.cue", "Roms/PlayStation (PS)/%41..x.bin", "Roms/FC/Mario.nes"});
  // The expected folder is the tag in brackets, or the whole name where there is none: "Game Boy
  // Advance (GBA)" gives Saves/GBA and "FC" gives Saves/FC.
  out.push_back({.fw = quorvane::firmware::NewMinUI({minui}),
                 .folders = {minui + "/Saves/GBA", minui + "/Saves/MGBA", minui + "/Saves/PS", minui + "/Saves/FC"},
                 .minuiNames = true});

  const std::string muos = root + "/muos";
  touchAll(muos, {"ROMS/GBA/Zelda.gba", "ROMS/SNES/Mario.sfc", "ROMS/GB/Tetris.gb", "ROMS/PS/a b/%41..x.cue",
                  "MUOS/save/file/Snes9x/Kirby.srm"});
  out.push_back({.fw = std::make_shared<quorvane::firmware::MuOS>(std::vector<std::string>{muos}, root + "/muos-storage"),
                 .coreFoldersIn = muos + "/MUOS/save/file"});

  const std::string deck = root + "/deck";
  touchAll(deck, {"Emulation/roms/gba/Zelda.gba", "Emulation/roms/snes/a b/%41..x.sfc",
                  "Emulation/saves/retroarch/saves/Zelda.srm"});
  // The settings name absolute paths, which are known only after mkdtemp, so they are written here
  // with content rather than through touchAll.
  touch(deck + "/.config/EmuDeck/settings.sh",
        "romsPath=" + deck + "/Emulation/roms\nsavesPath=" + deck + "/Emulation/saves\n");
  out.push_back({.fw = quorvane::firmware::NewEmuDeck({deck}), .folders = {deck + "/Emulation/saves/retroarch/saves"}});

  for (Device& d : out) d.look = d.fw->Look();
  return out;
}

// The trees are built on the first call and shared by all inputs after it, so the target must not
// change them.
const std::vector<Device>& devices() {
  static const std::vector<Device> all = makeDevices();
  return all;
}

void check(const Device& d, std::string_view remote, const std::string& place) {
  using namespace quorvane;
  // Has to come first, as the folder tests below compare text. For muOS, "file/../x.srm" has the
  // folder "file/..", whose parent is "file", and would pass as a core folder.
  if (cleanPath(place) != place) fuzz::violated("a place that is not a clean path", place);
  const std::string folder = dirName(place);
  const bool inFolder = std::find(d.folders.begin(), d.folders.end(), folder) != d.folders.end();
  // Exactly one level below: file/Snes9x/Kirby.srm passes, while a save directly in file does not,
  // because the parent of its folder is then MUOS/save.
  const bool inCoreFolder = !d.coreFoldersIn.empty() && dirName(folder) == d.coreFoldersIn;
  if (!inFolder && !inCoreFolder) fuzz::violated("a place outside the saves folders", place);
  const auto roots = d.fw->SaveRoots();
  // The added "/" keeps a sibling that merely begins with the same letters, such as Saves2 beside
  // Saves, from counting as below the root.
  if (std::none_of(roots.begin(), roots.end(), [&](const std::string& r) { return place.starts_with(r + "/"); })) {
    fuzz::violated("a place below no folder the daemon watches", place);
  }
  const std::string name = place.substr(folder.size() + 1);
  // What follows the first "/": "gba/Zelda.srm" gives "Zelda.srm". Without a slash, npos + 1 wraps
  // to 0 and the whole name is taken. A second slash stays in, so it can never equal the last part
  // of a place.
  const std::string_view asked = remote.substr(remote.find('/') + 1);
  // MinUI keeps the game's extension before .sav, so two are dropped from the place and one from
  // the remote name: "Zelda.gba.sav" and "Zelda.srm" both come down to "Zelda".
  const bool named = d.minuiNames ? name.ends_with(".sav") && firmware::Stem(firmware::Stem(name)) == firmware::Stem(asked)
                                  : name == asked;
  if (!named || !firmware::listableName(name)) fuzz::violated("a place the device would not list as this save", place);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view remote = quorvane::fuzz::asText(data, size);
  // Each name is tried on every layout. Getting no place is a valid answer; only a place that is
  // given is checked.
  for (const Device& d : devices()) {
    if (auto place = d.look->LocalPath(remote)) check(d, remote, *place);
  }
  return 0;
}
