/*
 * Walks the tree of game folders of one card and pairs each folder whose system it can tell with
 * that system and, where known, a core. muosSystemFolders starts collect, which calls itself on
 * folders that give no system and appends to one shared list, so parents' order of listing is
 * kept. For each folder, assigned reads the user's core.cfg and checks its two lines against
 * muosSystem and kCoreNames. Only when that yields no system does the folder's own name decide.
 * Nothing is cached, so each call reads the disk again.
 */
#include "firmware/muos_assign.h"

#include <algorithm>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "firmware/games.h"
#include "firmware/system_names.h"
#include "firmware/systems.h"

namespace quorvane::firmware {
namespace {

// The names RetroArch gives the cores muOS assigns, by their libraries: the name is the
// folder RetroArch sorts their saves into (each core's "corename" in libretro's
// core-info files).
constexpr std::pair<std::string_view, std::string_view> kCoreNames[] = {
    {"a5200_libretro.so", "a5200"},
    {"atari800_libretro.so", "Atari800"},
    {"fbneo_libretro.so", "FinalBurn Neo"},
    {"fceumm_libretro.so", "FCEUmm"},
    {"flycast_libretro.so", "Flycast"},
    {"gambatte_libretro.so", "Gambatte"},
    {"gearboy_libretro.so", "Gearboy"},
    {"gearsystem_libretro.so", "Gearsystem"},
    {"genesis_plus_gx_libretro.so", "Genesis Plus GX"},
    {"gpsp_libretro.so", "gpSP"},
    {"handy_libretro.so", "Handy"},
    {"mednafen_lynx_libretro.so", "Beetle Lynx"},
    {"mednafen_ngp_libretro.so", "Beetle NeoPop"},
    {"mednafen_pce_fast_libretro.so", "Beetle PCE Fast"},
    {"mednafen_pce_libretro.so", "Beetle PCE"},
    {"mednafen_psx_hw_libretro.so", "Beetle PSX HW"},
    {"mednafen_psx_libretro.so", "Beetle PSX"},
    {"mednafen_saturn_libretro.so", "Beetle Saturn"},
    {"mednafen_supergrafx_libretro.so", "Beetle SuperGrafx"},
    {"mednafen_vb_libretro.so", "Beetle VB"},
    {"mednafen_wswan_libretro.so", "Beetle WonderSwan"},
    {"melonds_libretro.so", "melonDS"},
    {"mesen_libretro.so", "Mesen"},
    {"mgba_libretro.so", "mGBA"},
    {"mupen64plus_next_libretro.so", "Mupen64Plus-Next"},
    {"nestopia_libretro.so", "Nestopia"},
    {"parallel_n64_libretro.so", "ParaLLEl N64"},
    {"pcsx_rearmed_libretro.so", "PCSX-ReARMed"},
    {"picodrive_libretro.so", "PicoDrive"},
    {"pokemini_libretro.so", "PokeMini"},
    {"ppsspp_libretro.so", "PPSSPP"},
    {"prosystem_libretro.so", "ProSystem"},
    {"quicknes_libretro.so", "QuickNES"},
    {"race_libretro.so", "RACE"},
    {"sameboy_libretro.so", "SameBoy"},
    {"smsplus_libretro.so", "SMS Plus GX"},
    {"snes9x2002_libretro.so", "Snes9x 2002"},
    {"snes9x2005_libretro.so", "Snes9x 2005"},
    {"snes9x2005_plus_libretro.so", "Snes9x 2005 Plus"},
    {"snes9x2010_libretro.so", "Snes9x 2010"},
    {"snes9x_libretro.so", "Snes9x"},
    {"stella2014_libretro.so", "Stella 2014"},
    {"stella_libretro.so", "Stella"},
    {"swanstation_libretro.so", "SwanStation"},
    {"tgbdual_libretro.so", "TGB Dual"},
    {"vba_next_libretro.so", "VBA Next"},
    {"vbam_libretro.so", "VBA-M"},
};

// The key muOS matches a folder's name by.
std::string assignKey(std::string_view name) {
  // "Game Boy-Color" becomes "gameboycolor", so spelling variants of a folder's name share one
  // key.
  std::string key;
  for (char c : toLower(name)) {
    if (c != ' ' && c != '-' && c != '_' && c != '+') key.push_back(c);
  }
  return key;
}

// What the user's assignment of `relative` (the folder's path below ROMS) names, in
// the newest store that has one: its system, and its core when that core is known to
// run the system.
struct Assignment {
  // None when the file's second line names no system of the table; collect then goes by the
  // folder's name.
  std::optional<std::string> system;
  // Set only together with a system, so a folder that gets its system from its name has no core.
  std::string core;
};

// The first store with a readable file settles the matter, even when that file turns out to name
// nothing usable: older stores are not asked after it.
Assignment assigned(const std::vector<std::string>& assignments, const std::string& relative) {
  for (const std::string& store : assignments) {
    auto text = readRegularFile(joinPath(joinPath(store, relative), "core.cfg"), 4096);
    if (!text) continue;
    const std::string_view t = *text;
    const auto firstEnd = t.find('\n');
    // Without a line break there is no second line and so no system; the library alone is not
    // enough to go on.
    if (firstEnd == std::string_view::npos) return {};
    const std::string_view library = trimSpace(t.substr(0, firstEnd));
    std::string_view second = t.substr(firstEnd + 1);
    // The second line may end the file without a line break: find then gives npos and substr keeps
    // the whole rest.
    second = second.substr(0, second.find('\n'));
    Assignment a{.system = muosSystem(trimSpace(second)), .core = ""};
    // The core is kept only if coreSystems lists the system for it. For "pcsx_rearmed_libretro.so"
    // over "Sony PlayStation", the name "PCSX-ReARMed" is taken when its systems include the one
    // muosSystem returned; otherwise the system stands and the core stays empty.
    for (const auto& [lib, name] : kCoreNames) {
      if (lib != library || !a.system) continue;
      const std::vector<std::string> runs = coreSystems(name);
      if (std::find(runs.begin(), runs.end(), *a.system) != runs.end()) a.core = name;
    }
    return a;
  }
  return {};
}

// The folders directly in ROMS are depth 1. Folders at depth 4 are still tested for a system but
// not opened, which also bounds the recursion.
constexpr int kMaxDepth = 4;

// `folder` is the path on disk and `relative` the same place below ROMS; they must advance
// together, because the stores mirror the tree by the relative path.
void collect(const std::string& folder, const std::string& relative, int depth,
             const std::vector<std::string>& assignments, std::vector<AssignedFolder>& out) {
  auto entries = listDir(folder);
  // A folder that cannot be listed adds nothing, and the walk goes on with its siblings.
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    if (!e.isDir || !Games::gameFolder(e.name)) continue;
    const std::string path = joinPath(folder, e.name);
    const std::string below = relative.empty() ? e.name : relative + "/" + e.name;
    Assignment a = assigned(assignments, below);
    std::optional<std::string> system = std::move(a.system);
    if (!system) system = muosAliasSystem(e.name);
    if (!system) system = canonicalSystem(e.name);
    // A folder with a system is not entered, so an assignment made for a folder inside it is not
    // read here.
    if (system) {
      // Its games, in folders below it too, are of that system.
      out.push_back(AssignedFolder{SystemFolder{path, std::move(*system)}, std::move(a.core)});
    } else if (depth < kMaxDepth) {
      // A folder of folders ("SEGA/Master System"): each may name its system.
      collect(path, below, depth + 1, assignments, out);
    }
  }
}

}  // namespace

// When several rows list the same key, the first row of the table wins.
std::optional<std::string> muosAliasSystem(std::string_view folderName) {
  const std::string key = assignKey(folderName);
  for (const SystemNames& row : systemNames()) {
    if (namedIn(row.muos, key)) return std::string(row.system);
  }
  return std::nullopt;
}

std::optional<std::string> muosSystem(std::string_view muosName) {
  for (const SystemNames& row : systemNames()) {
    // A row may hold several names parted by "|": for "A|B" the first pass compares "A" and drops
    // two characters, the second compares "B" and empties `rest`, ending the loop. A row with no
    // name is passed over.
    for (std::string_view rest = row.muosName; !rest.empty();) {
      const auto bar = rest.find('|');
      if (equalFold(rest.substr(0, bar), muosName)) return std::string(row.system);
      rest.remove_prefix(bar == std::string_view::npos ? rest.size() : bar + 1);
    }
  }
  return std::nullopt;
}

std::vector<AssignedFolder> muosSystemFolders(const std::string& roms, const std::vector<std::string>& assignments) {
  std::vector<AssignedFolder> out;
  collect(roms, "", 1, assignments, out);
  return out;
}

}  // namespace quorvane::firmware
