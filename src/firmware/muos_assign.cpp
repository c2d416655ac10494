#include "firmware/muos_assign.h"

#include <algorithm>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "firmware/games.h"
#include "firmware/systems.h"

namespace quorvane::firmware {
namespace {

// muOS's systems that other firmwares share, each with the stock table's name and the
// folder names muOS assigns to it, as its frontend matches them: lower case, without
// spaces, "-", "_" and "+". From MustardOS/internal share/info/manifest/core.json
// (the "friendly" names, 905037dd), which the 2508 releases kept as
// share/info/assign/<System>/global.ini; MustardOS/frontend common/core/common.c
// (automatic_assign_core) does the matching.
struct MuosSystem {
  std::string_view name;
  std::string_view system;
  std::string_view aliases;  // separated by spaces
};

constexpr MuosSystem kSystems[] = {
    {"Arcade", "arcade",
     "arcadehbmame arcade arcadevertical cps harcade hbmame horizontal horizontalarcade pgm varcade vertarcade "
     "vertical verticalarcade cps1 cps2 cps3 fba fbneo mame"},
    {"Atari 2600", "atari2600", "twentysixhundred atari atari2600 a2600 2600"},
    {"Atari 5200", "atari5200", "fiftytwohundred atari5200 a5200 5200"},
    {"Atari 7800", "atari7800", "seventyeighthundred atari7800 a7800 7800"},
    {"Atari 800", "atari800", "eighthundred atari800 a800 800"},
    {"Atari Lynx", "lynx", "atarilynx lynx"},
    {"Atari ST-STE-TT-Falcon", "atari-st", "atarist atariste ast aste atarifalcon falcon tt ataritt st ste"},
    {"Bandai WonderSwan Color", "wonderswan",
     "wsc ws wonderswancolor wonderswan bwsc bws bandaiwonderswancolor bandaiwonderswan"},
    {"Commodore Amiga", "amiga", "commodoreamiga amiga500 amiga"},
    {"Commodore C64", "c64", "commodorec64 commodore64 commodore c64"},
    {"Commodore VIC-20", "vic-20", "vic20 commodorevic20"},
    {"Handheld Electronic - Game and Watch", "g-and-w",
     "nintendogw nintendogameandwatch ngw handheldelectronic gamenwatch gameandwatch gw"},
    {"Microsoft MSX", "msx", "msx1 msx microsoftmsx msx2"},
    {"NEC PC Engine", "tg16",
     "turbographix turbografx16 turbografx tgrafx16 tgrafx tgfx tg16 tg pcengine pce necturbografx16 necturbografx "
     "nectg16 necpcengine necpce"},
    {"NEC PC Engine CD", "turbografx-cd",
     "turbografxcd tgcd pcenginecd pcecd necturbografxcd nectgcd necpcenginecd necpcecd"},
    {"Nintendo DS", "nds", "nintendonintendodsi nintendodsi nintendods ninds nds dsi ds"},
    {"Nintendo Famicom Disk System", "fds", "nintendofamicomdisksystem fds fcds famicomdisksystem famicomds"},
    {"Nintendo Game Boy", "gb", "originalgameboy nintendogb nintendogameboy ngb gbhacks gbdmg gb gameboy dmg"},
    {"Nintendo Game Boy Advance", "gba",
     "nintendogba nintendogameboyadvance ningba ngba mgba gbsp gbahacks gbadvance gba gameboyadvance"},
    {"Nintendo Game Boy Color", "gbc",
     "nintendogbc nintendogameboycolor ningbc ngbc gbcolor gbchacks gbc bgb gameboycolor"},
    {"Nintendo N64", "n64",
     "nintendonintendo64dd nintendonintendo64 nintendon64 nintendo64 n64hacks n64dd n64 64dd 64"},
    {"Nintendo NES - Famicom", "nes",
     "nintendonintendoentertainmentsystem nintendones nintendofamicom nintendoentertainmentsystem ninnes neshacks "
     "nesfc nesds nescd nes fcnes fc famicom"},
    {"Nintendo Pokemon Mini", "pokemon-mini", "pokemonmini pokemini poke nintendopokemonmini nintendopokemini"},
    {"Nintendo SNES - SFC", "snes",
     "zsnes superpretendo supernintendoentertainmentsystem supernintendo supernes superfamicom snesmsu1 snesmsu "
     "sneshacks snes9x snes sfc satellaview satella nsv nsnes nintendosupernintendoentertainmentsystem "
     "nintendosupernintendo nintendosnesmsu1 nintendosnesmsu nintendosnes nintendosfc ninsnes sufami"},
    {"Nintendo Virtual Boy", "virtualboy", "virtualboy virtuaboy virtboy vb nvb nintendovitrualboy nintendovb"},
    {"PC DOS", "dos", "pc msdos microsoftdos dosbox dos"},
    {"PICO-8", "pico-8", "pico8 pico"},
    {"Sega 32X", "sega32x", "thirtytwox sega32x sega32 s32x md32x gen32x 32x"},
    {"Sega Dreamcast", "dc", "segadreamcast segadc sdc redream flycast dreamcast dc"},
    {"Sega Game Gear", "gamegear", "sgg seggg segagg segagamegear gg gamegearhacks gamegear"},
    {"Sega Master System", "sms",
     "smsgg sms segms segasms segams segamastersystem ms mastersystemhacks mastersystem ggsms"},
    {"Sega Mega CD - Sega CD", "segacd",
     "segasegacd segascd segamegacd segamcd segacd scd megadrivecd megacd mdsegacd mdcd gensegacd genesiscd gencd"},
    {"Sega Mega Drive - Genesis", "genesis",
     "segamegadrive segamdmsu segagenesismsu segagenesis megadrivehacks megadrive mdmsu1 mdmsu mdgen md kega gens "
     "genmd genesishacks genesis gen nomad"},
    {"Sega Saturn", "saturn", "ss segasaturn segasat saturn satourne sat"},
    {"SNK Neo Geo", "arcade", "snkneogeo sng ng neogeo fbnneogeo arcneogeo arcadesnkneogeo arcadesnk arcadeneogeo"},
    {"SNK Neo Geo CD", "neo-geo-cd", "snkngcd snkneogeocd ngcd neogeocd neocdz neocd arcneogeocd arcadeneogeocd"},
    {"SNK Neo Geo Pocket - Color", "neo-geo-pocket",
     "snkngpc snkngp snkneogeopocketcolor snkneogeopocket ngpocketcolor ngpocket ngpc ngp neogeopocketcolor "
     "neogeopocket"},
    {"Sony PlayStation", "psx",
     "sonypsx sonyps1 sonyps sonyplaystation psxpbps psxpbp psxisos psxiso psxchds psxchd psx pspbps pspbp psisos "
     "psiso pschds pschd ps1 ps playstationpbps playstationchds playstation pcsx pbps pbp epsxe"},
    {"Sony PlayStation Portable", "psp", "sonypsp sonyplaystationportable psp ppsspp playstationportable"},
};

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
  std::string key;
  for (char c : toLower(name)) {
    if (c != ' ' && c != '-' && c != '_' && c != '+') key.push_back(c);
  }
  return key;
}

bool listed(std::string_view aliases, std::string_view key) {
  for (std::string_view rest = aliases; !rest.empty();) {
    const auto space = rest.find(' ');
    if (rest.substr(0, space) == key) return true;
    rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
  }
  return false;
}

// What the user's assignment of `relative` (the folder's path below ROMS) names, in
// the newest store that has one: its system, and its core when that core is known to
// run the system.
struct Assignment {
  std::optional<std::string> system;
  std::string core;
};

Assignment assigned(const std::vector<std::string>& assignments, const std::string& relative) {
  for (const std::string& store : assignments) {
    auto text = readRegularFile(joinPath(joinPath(store, relative), "core.cfg"), 4096);
    if (!text) continue;
    const std::string_view t = *text;
    const auto firstEnd = t.find('\n');
    if (firstEnd == std::string_view::npos) return {};
    const std::string_view library = trimSpace(t.substr(0, firstEnd));
    std::string_view second = t.substr(firstEnd + 1);
    second = second.substr(0, second.find('\n'));
    Assignment a{.system = muosSystem(trimSpace(second)), .core = ""};
    for (const auto& [lib, name] : kCoreNames) {
      if (lib != library || !a.system) continue;
      const std::vector<std::string> runs = coreSystems(name);
      if (std::find(runs.begin(), runs.end(), *a.system) != runs.end()) a.core = name;
    }
    return a;
  }
  return {};
}

constexpr int kMaxDepth = 4;

void collect(const std::string& folder, const std::string& relative, int depth,
             const std::vector<std::string>& assignments, std::vector<AssignedFolder>& out) {
  auto entries = listDir(folder);
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    if (!e.isDir || !Games::gameFolder(e.name)) continue;
    const std::string path = joinPath(folder, e.name);
    const std::string below = relative.empty() ? e.name : relative + "/" + e.name;
    Assignment a = assigned(assignments, below);
    std::optional<std::string> system = std::move(a.system);
    if (!system) system = muosAliasSystem(e.name);
    if (!system) system = canonicalSystem(e.name);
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

std::optional<std::string> muosAliasSystem(std::string_view folderName) {
  const std::string key = assignKey(folderName);
  for (const MuosSystem& s : kSystems) {
    if (listed(s.aliases, key)) return std::string(s.system);
  }
  return std::nullopt;
}

std::optional<std::string> muosSystem(std::string_view muosName) {
  for (const MuosSystem& s : kSystems) {
    if (equalFold(s.name, muosName)) return std::string(s.system);
  }
  return std::nullopt;
}

std::vector<AssignedFolder> muosSystemFolders(const std::string& roms, const std::vector<std::string>& assignments) {
  std::vector<AssignedFolder> out;
  collect(roms, "", 1, assignments, out);
  return out;
}

}  // namespace quorvane::firmware
