/*
 * Turns folder names and RetroArch core names into the service's system names. Folder names are
 * looked up in the rows of systemNames(), either in the stock column alone or across the
 * firmwares' columns, and the lookups differ in what they do with a name no row has:
 * canonicalSystem gives nothing, while the other two fall back to the lower-cased name if
 * usableSystem accepts it. Core names go through the separate table here, which can give several
 * systems or none.
 */
#include "firmware/systems.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.h"
#include "firmware/firmware.h"
#include "firmware/system_names.h"

namespace quorvane::firmware {
namespace {

// RetroArch cores by the name each gives itself, with the systems (on the stock table)
// it may run, separated by spaces. Only cores whose range is well known are here; an
// unknown core decides nothing. armGBA is Spruce's default for the GBA
// (spruceUI/spruceOS Emu/GBA/config.json: "default_emulator": "armgba"), saving in
// Saves/saves/armGBA.
constexpr std::pair<std::string_view, std::string_view> cores[] = {
    {"a5200", "atari5200"},
    {"armGBA", "gba"},
    {"Atari800", "atari800 atari5200"},
    {"Beetle Cygne", "wonderswan"},
    {"Beetle Lynx", "lynx"},
    {"Beetle NeoPop", "neo-geo-pocket"},
    {"Beetle PCE", "tg16 turbografx-cd"},
    {"Beetle PCE Fast", "tg16 turbografx-cd"},
    {"Beetle PSX", "psx"},
    {"Beetle PSX HW", "psx"},
    {"Beetle Saturn", "saturn"},
    {"Beetle SuperGrafx", "tg16 turbografx-cd"},
    {"Beetle VB", "virtualboy"},
    {"Beetle WonderSwan", "wonderswan"},
    {"BlastEm", "genesis"},
    {"bsnes", "snes"},
    {"DeSmuME", "nds"},
    {"DeSmuME 2015", "nds"},
    {"FCEUmm", "nes fds"},
    {"FinalBurn Neo", "arcade neo-geo-cd genesis sms gamegear tg16 nes fds msx neo-geo-pocket"},
    {"Flycast", "dc"},
    {"Gambatte", "gb gbc"},
    {"Gearboy", "gb gbc"},
    {"Gearsystem", "sms gamegear"},
    {"Genesis Plus GX", "genesis sms gamegear segacd"},
    {"Genesis Plus GX Wide", "genesis sms gamegear segacd"},
    {"gpSP", "gba"},
    {"Handy", "lynx"},
    {"MAME 2000", "arcade"},
    {"MAME 2003", "arcade"},
    {"MAME 2003-Plus", "arcade"},
    {"MAME 2010", "arcade"},
    {"melonDS", "nds"},
    {"melonDS DS", "nds"},
    {"Mesen", "nes fds"},
    {"mGBA", "gba gb gbc"},
    {"Mupen64Plus-Next", "n64"},
    {"Nestopia", "nes fds"},
    {"ParaLLEl N64", "n64"},
    {"PCSX-ReARMed", "psx"},
    {"PicoDrive", "genesis sms gamegear sega32x segacd"},
    {"PokeMini", "pokemon-mini"},
    {"PPSSPP", "psp"},
    {"ProSystem", "atari7800"},
    {"QuickNES", "nes"},
    {"RACE", "neo-geo-pocket"},
    {"SameBoy", "gb gbc"},
    {"SMS Plus GX", "sms gamegear"},
    {"Snes9x", "snes"},
    {"Snes9x 2002", "snes"},
    {"Snes9x 2005", "snes"},
    {"Snes9x 2005 Plus", "snes"},
    {"Snes9x 2010", "snes"},
    {"Stella", "atari2600"},
    {"Stella 2014", "atari2600"},
    {"SwanStation", "psx"},
    {"TGB Dual", "gb gbc"},
    {"VBA Next", "gba"},
    {"VBA-M", "gba gb gbc"},
    {"Yabause", "saturn"},
};

// Changes only a to z, whatever the locale, and leaves other bytes as they are, so 'g' (103)
// becomes 103 - 97 + 65 = 71, 'G'.
std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A folder name no table knows, lower-cased, where it can be a system.
std::optional<std::string> unknownSystem(std::string_view folder) {
  std::string system = toLower(folder);
  // Checked after lower-casing, so the text that is tested is exactly the text returned.
  if (!usableSystem(system)) return std::nullopt;
  return system;
}

}  // namespace

// Looks in the stock column only, so "MD" gives "genesis", but "megadrive", another firmware's
// name for it, goes to the fallback and is not translated.
std::optional<std::string> anbernicSystem(std::string_view folder) {
  for (const SystemNames& row : systemNames()) {
    if (namedIn(row.stock, folder)) return std::string(row.system);
  }
  return unknownSystem(folder);
}

std::optional<std::string> canonicalSystem(std::string_view name) {
  for (const SystemNames& row : systemNames()) {
    // The service's own name is among those tried, so a name already translated, such as "psx", is
    // found too. muosName is left out because it is not a space-separated list.
    for (std::string_view names : {row.system, row.stock, row.batocera, row.rocknix, row.muos, row.spruce, row.minui,
                                   row.emudeck}) {
      if (namedIn(names, name)) return std::string(row.system);
    }
  }
  return std::nullopt;
}

std::optional<std::string> systemOf(std::string_view name) {
  // The table has to come first: "PS1" must become "psx", where the fallback alone would offer
  // "ps1" and split one system's saves over two folders.
  if (auto known = canonicalSystem(name)) return known;
  return unknownSystem(name);
}

// Gives the systems in the order of the core's list, "MGBA" giving gba, gb and gbc. An empty
// result means the core is unknown, not that it runs nothing.
std::vector<std::string> coreSystems(std::string_view core) {
  const std::string upper = asciiUpper(core);
  std::vector<std::string> systems;
  for (const auto& [name, list] : cores) {
    // The whole name must agree apart from ASCII case, so "Snes9x" does not pick up "Snes9x 2002".
    if (asciiUpper(name) != upper) continue;
    for (std::string_view rest = list; !rest.empty();) {
      const auto space = rest.find(' ');
      systems.emplace_back(rest.substr(0, space));
      // As in namedIn, the last word is removed by its size, since npos + 1 would wrap to 0 and
      // the loop would not end.
      rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
    }
    break;
  }
  return systems;
}

}  // namespace quorvane::firmware
