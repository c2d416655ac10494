/*
 * Holds the one table that ties the service's folder name for a system to the folder names used by
 * each firmware, and the test that finds a name in one of its cells. Callers walk the rows through
 * systemNames() and put one cell at a time to namedIn(), which cuts the cell at its spaces and
 * compares whole words. A folder "sfc", for example, matches the stock cell "SFC" of the row whose
 * service folder is "snes". The table is constant and nothing else is stored, so the two functions
 * need no setup and may be called in either order.
 */
#include "firmware/system_names.h"

#include "base/text.h"

namespace quorvane::firmware {
namespace {

// The sources of the columns:
// - stock: the stock firmware's ROM folders, as its card has them (the names of the
//   service's folders are this table's since the first release, and stay).
// - batocera: batocera-linux/batocera.linux
//   package/batocera/emulationstation/batocera-es-system/es_systems.yml (cc3a2727), a
//   system's key being its folder (batocera-es-system.py, systemPath); Knulli's own copy
//   at the same path in knulli-cfw/distribution (1f54ed1e) where its folders differ.
// - rocknix: ROCKNIX/distribution config/emulators/<system>.conf, the last part of each
//   SYSTEM_PATH (17e4d38f; bbcmicro, n64dd, gp32, cavestory from newer commits).
// - muos: MustardOS/internal share/info/manifest/core.json (905037dd), each system's name
//   and its "friendly" folder names, which MustardOS/frontend common/core/common.c
//   (automatic_assign_core) matches lower-cased without spaces, "-", "_" and "+"; names
//   that other firmwares give a system muOS lumps in with another (msx2, satellaview,
//   sufami, n64dd, ...) follow the others.
// - spruce: spruceUI/spruceOS App/RandomGame/random.sh (1ac79ea7), every Emu tag, a
//   game's folder being Roms/<tag> (spruce/scripts/emu/standard_launch.sh).
// - minui: shauninman/MinUI's paks (v20251127-1), each named by its tag.
// - emudeck: dragoonDorise/EmuDeck roms/ (863ab69d).
// Kept from this table's earlier forms, so that saves already on the service keep their
// folders: Neo Geo, CPS and the arcade sets are "arcade"; the WonderSwan Color's, the
// Neo Geo Pocket Color's and the Super Game Boy's games keep their saves with the
// systems they extend.
constexpr SystemNames kSystemNames[] = {
    {"nes", "FC", "nes", "nes famicom nesh", "Nintendo NES - Famicom", "nintendonintendoentertainmentsystem nintendones nintendofamicom nintendoentertainmentsystem ninnes neshacks nesfc nesds nescd nes fcnes fc famicom", "FC", "FC", "nes famicom"},
    {"fds", "FDS", "fds", "fds", "Nintendo Famicom Disk System", "nintendofamicomdisksystem fds fcds famicomdisksystem famicomds", "FDS", "", "fds"},
    {"snes", "SFC", "snes", "snes sfc snesh", "Nintendo SNES - SFC", "zsnes superpretendo supernintendoentertainmentsystem supernintendo supernes superfamicom snesmsu sneshacks snes9x snes sfc satella nsv nsnes nintendosupernintendoentertainmentsystem nintendosupernintendo nintendosnesmsu1 nintendosnesmsu nintendosnes nintendosfc ninsnes", "SFC", "SFC SUPA", "snes sfc snesna sneshd"},
    {"snes-msu1", "", "snes-msu1", "snesmsu1", "", "", "MSU1", "", ""},
    {"satellaview", "", "satellaview", "satellaview", "", "", "SATELLAVIEW", "", "satellaview"},
    {"sufami", "", "sufami", "sufami", "", "", "SUFAMI", "", "sufami"},
    {"gb", "GB", "sgb gb", "gb gbh", "Nintendo Game Boy", "originalgameboy nintendogb nintendogameboy ngb gbhacks gbdmg gb gameboy dmg", "SGB GB", "SGB GB", "sgb gb"},
    {"sgb-msu1", "", "sgb-msu1", "", "", "", "", "", ""},
    {"gbc", "GBC", "gbc", "gbc gbch", "Nintendo Game Boy Color", "nintendogbc nintendogameboycolor ningbc ngbc gbcolor gbchacks gbc bgb gameboycolor", "GBC", "GBC", "gbc"},
    {"gb2players", "", "gb2players", "", "", "", "", "", ""},
    {"gbc2players", "", "gbc2players", "", "", "", "", "", ""},
    {"gba", "GBA", "gba", "gba gbah", "Nintendo Game Boy Advance", "nintendogba nintendogameboyadvance ningba ngba mgba gbsp gbahacks gbadvance gba gameboyadvance", "GBA", "GBA MGBA", "gba"},
    {"n64", "N64", "n64", "n64", "Nintendo N64", "nintendonintendo64dd nintendonintendo64 nintendon64 nintendo64 n64hacks n64 64dd 64", "N64", "", "n64"},
    {"n64dd", "", "n64dd", "n64dd", "", "", "", "", "n64dd"},
    {"nds", "NDS", "nds", "nds", "Nintendo DS", "nintendonintendodsi nintendodsi nintendods ninds nds dsi ds", "NDS", "", "nds"},
    {"3ds", "", "3ds", "3ds", "Nintendo 3DS", "nintendo3ds n3ds 3ds", "3DS", "", "n3ds"},
    {"virtualboy", "VB", "virtualboy", "virtualboy", "Nintendo Virtual Boy", "virtualboy virtuaboy virtboy vb nvb nintendovitrualboy nintendovb", "VB", "VB", "virtualboy"},
    {"g-and-w", "GW", "gameandwatch", "gameandwatch", "Handheld Electronic - Game and Watch", "nintendogw nintendogameandwatch ngw handheldelectronic gamenwatch gameandwatch gw", "GW", "", "gameandwatch"},
    {"pokemon-mini", "POKE", "pokemini", "pokemini", "Nintendo Pokemon Mini", "pokemonmini pokemini poke nintendopokemonmini nintendopokemini", "POKE", "PKM", "pokemini"},
    {"gamecube", "", "gamecube", "gamecube", "", "", "", "", "gc"},
    {"wii", "", "wii", "wii", "", "", "", "", "wii"},
    {"sms", "SMS", "mastersystem", "mastersystem", "Sega Master System", "smsgg sms segms segasms segams segamastersystem ms mastersystemhacks mastersystem ggsms", "MS", "SMS", "mastersystem"},
    {"genesis", "MD", "megadrive", "genesis megadrive megadrive-japan genh megadriveh", "Sega Mega Drive - Genesis", "segamegadrive segamdmsu segagenesismsu segagenesis megadrivehacks megadrive mdmsu1 mdmsu mdgen md kega gens genmd genesishacks genesis gen nomad", "MD", "MD", "genesis megadrive megadrivejp genesiswide"},
    {"megadrive-msu", "", "megadrive-msu msu-md", "", "", "", "MSUMD", "", ""},
    {"segacd", "MDCD", "megacd segacd", "segacd megacd", "Sega Mega CD - Sega CD", "segasegacd segascd segamegacd segamcd segacd scd megadrivecd megacd mdsegacd mdcd gensegacd genesiscd gencd", "SEGACD", "", "segacd megacd megacdjp"},
    {"sega32x", "SEGA32X", "sega32x", "sega32x", "Sega 32X", "thirtytwox sega32x sega32 s32x md32x gen32x 32x", "THIRTYTWOX", "", "sega32x sega32xjp sega32xna"},
    {"gamegear", "GG", "gamegear", "gamegear gamegearh", "Sega Game Gear", "sgg seggg segagg segagamegear gg gamegearhacks gamegear", "GG", "GG", "gamegear"},
    {"sg1000", "", "sg1000", "sg-1000", "Sega SG-1000", "sg1000 segasgone segasg1000", "SEGASGONE", "", "sg-1000"},
    {"multivision", "", "multivision", "", "", "", "", "", "multivision"},
    {"sc3000", "", "sc3000", "", "", "", "", "", ""},
    {"saturn", "SATURN", "saturn", "saturn", "Sega Saturn", "ss segasaturn segasat saturn satourne sat", "SATURN", "", "saturn saturnjp"},
    {"dc", "DREAMCAST", "dreamcast", "dreamcast", "Sega Dreamcast", "segadreamcast segadc sdc redream flycast dreamcast dc", "DC", "", "dreamcast"},
    {"naomi", "", "naomi", "naomi", "", "", "NAOMI", "", "naomi naomigd"},
    {"naomi2", "", "naomi2", "", "", "", "", "", "naomi2"},
    {"atomiswave", "", "atomiswave", "atomiswave", "", "", "ATOMISWAVE", "", "atomiswave"},
    {"systemsp", "", "systemsp", "", "", "", "", "", ""},
    {"vemulator", "", "vemulator", "", "VeMUlator", "vemulator", "", "", ""},
    {"psx", "PS", "psx", "psx", "Sony PlayStation", "sonypsx sonyps1 sonyps sonyplaystation psxpbps psxpbp psxisos psxiso psxchds psxchd psx pspbps pspbp psisos psiso pschds pschd ps1 ps playstationpbps playstationchds playstation pcsx pbps pbp epsxe", "PS", "PS", "psx"},
    {"psp", "PSP", "psp", "psp pspminis", "Sony PlayStation Portable", "sonypsp sonyplaystationportable psp ppsspp playstationportable", "PSP", "", "psp"},
    {"ps2", "", "ps2", "ps2", "", "", "", "", "ps2"},
    {"tg16", "PCE", "pcengine", "pcengine tg16", "NEC PC Engine", "turbographix turbografx16 turbografx tgrafx16 tgrafx tgfx tg16 tg pcengine pce necturbografx16 necturbografx nectg16 necpcengine necpce", "PCE", "PCE", "pcengine tg16"},
    {"turbografx-cd", "PCECD", "pcenginecd", "pcenginecd tg16cd", "NEC PC Engine CD", "turbografxcd tgcd pcenginecd pcecd necturbografxcd nectgcd necpcenginecd necpcecd", "PCECD", "", "pcenginecd tg-cd"},
    {"supergrafx", "", "supergrafx", "sgfx", "NEC PC Engine SuperGrafx", "supergrafx sgfx necsupergrafx necsgfx", "SGFX", "", "supergrafx"},
    {"pcfx", "", "pcfx", "pcfx", "NEC PC-FX", "pcfx necpcfx", "PCFX PC-FX", "", "pcfx"},
    {"pc88", "", "pc88", "pc88", "", "", "", "", "pc88"},
    {"pc98", "", "pc98", "pc98", "NEC PC98", "pc98 necpc98", "", "", "pc98"},
    {"arcade", "", "neogeo mame fbneo cps1 cps2 cps3", "neogeo arcade mame fbneo cps1 cps2 cps3", "Arcade|SNK Neo Geo", "arcadehbmame arcade arcadevertical cps harcade hbmame horizontal horizontalarcade pgm varcade vertarcade vertical verticalarcade cps1 cps2 cps3 fba fbneo mame snkneogeo sng ng neogeo fbnneogeo arcneogeo arcadesnkneogeo arcadesnk arcadeneogeo", "NEOGEO ARCADE MAME2003PLUS FBNEO CPS1 CPS2 CPS3", "", "neogeo arcade mame mame-advmame mame-mame4all fbneo fba cps1 cps cps2 cps3"},
    {"neo-geo-cd", "NEOCD", "neogeocd", "neocd", "SNK Neo Geo CD", "snkngcd snkneogeocd ngcd neogeocd neocdz neocd arcneogeocd arcadeneogeocd", "NEOCD", "", "neogeocd neogeocdjp"},
    {"neo-geo-pocket", "NGP", "ngp ngpc", "ngp ngpc", "SNK Neo Geo Pocket - Color", "snkngpc snkngp snkneogeopocketcolor snkneogeopocket ngpocketcolor ngpocket ngpc ngp neogeopocketcolor neogeopocket", "NGP NGPC", "NGP NGPC", "ngp ngpc"},
    {"daphne", "", "daphne", "daphne", "", "", "", "", "daphne"},
    {"dice", "", "dice", "dice", "Discrete Integrated Circuit Emulator", "dice", "", "", ""},
    {"atari2600", "A2600", "atari2600", "atari2600", "Atari 2600", "twentysixhundred atari atari2600 a2600 2600", "ATARI", "", "atari2600"},
    {"atari5200", "A5200", "atari5200", "atari5200", "Atari 5200", "fiftytwohundred atari5200 a5200 5200", "FIFTYTWOHUNDRED", "", "atari5200"},
    {"atari7800", "A7800", "atari7800", "atari7800", "Atari 7800", "seventyeighthundred atari7800 a7800 7800", "SEVENTYEIGHTHUNDRED", "", "atari7800"},
    {"atari800", "A800", "atari800", "atari800", "Atari 800", "eighthundred atari800 a800 800", "EIGHTHUNDRED", "", "atari800 atarixe"},
    {"xegs", "", "xegs", "", "", "", "", "", ""},
    {"lynx", "LYNX", "lynx", "atarilynx", "Atari Lynx", "atarilynx lynx", "LYNX", "", "atarilynx"},
    {"jaguar", "", "jaguar", "atarijaguar", "Atari Jaguar", "atarijaguar jaguar", "JAGUAR", "", "atarijaguar"},
    {"jaguarcd", "", "jaguarcd", "", "", "", "", "", "atarijaguarcd"},
    {"atari-st", "ATARIST", "atarist", "atarist", "Atari ST-STE-TT-Falcon", "atarist atariste ast aste atarifalcon falcon tt ataritt st ste", "ATARIST", "", "atarist"},
    {"c64", "C64", "c64", "c64", "Commodore C64", "commodorec64 commodore64 commodore c64", "COMMODORE", "", "c64"},
    {"c128", "", "c128", "c128", "Commodore C128", "commodorec128 commodore128 c128", "", "", ""},
    {"vic-20", "VIC20", "c20", "vic20", "Commodore VIC-20", "vic20 commodorevic20", "VIC20", "", "vic20"},
    {"cplus4", "", "cplus4", "c16", "", "", "", "", "c16"},
    {"pet", "", "pet", "pet", "Commodore PET", "pet commodorepet", "", "", ""},
    {"amiga", "AMIGA", "amiga500 amiga1200", "amiga", "Commodore Amiga", "commodoreamiga amiga500 amiga", "AMIGA", "", "amiga amiga600 amiga1200"},
    {"amigacd32", "", "amigacd32", "amigacd32", "", "", "", "", "amigacd32"},
    {"amigacdtv", "", "amigacdtv", "", "", "", "", "", "cdtv"},
    {"msx", "MSX", "msx1", "msx", "Microsoft MSX", "msx1 msx microsoftmsx", "MSX", "", "msx msx1"},
    {"msx2", "", "msx2", "msx2", "", "", "", "", "msx2"},
    {"msx2+", "", "msx2+", "", "", "", "", "", ""},
    {"msxturbor", "", "msxturbor", "", "", "", "", "", "msxturbor"},
    {"colecovision", "", "colecovision", "coleco", "ColecoVision", "colecovision coleco", "COLECO", "", "colecovision"},
    {"intellivision", "", "intellivision", "intellivision", "Mattel Intellivision", "mattelintellivision intellivision intv", "INTELLIVISION", "", "intellivision"},
    {"vectrex", "", "vectrex", "vectrex", "GCE Vectrex", "vectrex gcevectrex gce", "VECTREX", "", "vectrex"},
    {"o2em", "", "o2em", "odyssey", "Magnavox Odyssey - VideoPac", "magnavox magnavoxodyssey magnavoxodyssey2 magnavoxvideopac odyssey odyssey2", "ODYSSEY", "", "odyssey2"},
    {"videopacplus", "", "videopacplus", "videopac", "", "", "VIDEOPAC", "", "videopac"},
    {"channelf", "", "channelf", "channelf", "Fairchild Channel F", "fairchildchannelf fairchild channelf", "FAIRCHILD", "", "channelf"},
    {"amstradcpc", "", "amstradcpc", "amstradcpc", "Amstrad", "amstrad amstradcpc cpc", "CPC", "", "amstradcpc"},
    {"gx4000", "", "gx4000", "", "", "", "", "", "gx4000"},
    {"zxspectrum", "", "zxspectrum", "zxspectrum", "Sinclair ZX Spectrum", "zxs spectrum", "ZXS", "", "zxspectrum"},
    {"zx81", "", "zx81", "zx81", "Sinclair ZX 81", "zx81 sinclairzx81", "", "", "zx81"},
    {"x68000", "", "x68000", "x68000", "Sharp X68000", "x68000 sharpx68000 x68k", "X68000", "", "x68000"},
    {"x1", "", "x1", "x1", "Sharp X1", "x1 sharpx1", "", "", "x1"},
    {"dos", "DOS", "dos", "pc", "PC DOS", "pc msdos microsoftdos dosbox dos", "DOS", "", "dos pc"},
    {"thomson", "", "thomson", "moto", "Thomson MO-TO", "thomsonmoto thomson theodore", "", "", "moto to8"},
    {"macintosh", "", "macintosh", "mac", "Apple Macintosh", "applemacintosh macintosh minivmac", "", "", "macintosh"},
    {"apple2", "", "apple2", "", "", "", "", "", "apple2"},
    {"apple2gs", "", "apple2gs", "", "", "", "", "", "apple2gs"},
    {"bbcmicro", "", "bbcmicro bbc", "bbcmicro", "", "", "", "", "bbcmicro"},
    {"samcoupe", "", "samcoupe", "", "", "", "", "", "samcoupe"},
    {"ti99", "", "ti99", "", "", "", "", "", "ti99"},
    {"coco", "", "coco", "", "", "", "COCO", "", "coco"},
    {"dragon64", "", "dragon64", "", "", "", "", "", "dragon32"},
    {"fmtowns", "", "fmtowns", "", "", "", "", "", "fmtowns"},
    {"spectravideo", "", "spectravideo", "", "", "", "", "", "spectravideo"},
    {"oricatmos", "", "oricatmos", "", "", "", "", "", "oric"},
    {"enterprise", "", "enterprise", "enterprise", "Enterprise 128", "enterprise128 enterprise ep128", "", "", ""},
    {"bk", "", "", "bk", "Elektronika BK", "elektronikabk elektronika bk", "", "", ""},
    {"palm", "", "", "palm", "Palm OS", "palmos palm", "", "", "palm"},
    {"ti83", "", "", "", "Texas Instruments TI-83", "ti83 texasinstrumentsti83", "", "", ""},
    {"cdi", "", "cdi", "cdi", "Philips CDi", "philipscdi cdi", "", "", "cdimono1"},
    {"3do", "", "3do", "3do", "The 3DO Company - 3DO", "3d0 3do", "", "", "3do"},
    {"scv", "", "scv", "scv", "Epoch Super Cassette Vision", "epochsupercassettevision supercassettevision scv", "", "", ""},
    {"supervision", "", "supervision", "supervision", "Watara Supervision", "watarasupervision supervision", "SUPERVISION", "", "supervision"},
    {"megaduck", "", "megaduck", "megaduck", "Mega Duck - Cougar Boy", "megaduck cougarboy", "MEGADUCK", "", "megaduck"},
    {"wonderswan", "WS", "wswan wswanc wonderswancolor", "wonderswan wonderswancolor", "Bandai WonderSwan Color", "wsc ws wonderswancolor wonderswan bwsc bws bandaiwonderswancolor bandaiwonderswan", "WS WSC", "", "wonderswan wonderswancolor"},
    {"gamate", "", "gamate", "", "", "", "GAMATE", "", ""},
    {"gamecom", "", "gamecom", "", "", "", "", "", "gamecom"},
    {"pv1000", "", "pv1000", "", "", "", "", "", "pv1000"},
    {"crvision", "", "crvision", "", "", "", "", "", "crvision"},
    {"arcadia", "", "arcadia", "", "", "", "", "", "arcadia"},
    {"astrocade", "", "astrocade astrocde", "", "", "", "", "", "astrocde"},
    {"loopy", "", "loopy", "", "", "", "LOOPY", "", ""},
    {"vsmile", "", "vsmile", "", "", "", "", "", "vsmile"},
    {"gp32", "", "gp32", "gp32", "", "", "", "", ""},
    {"pico-8", "PICO", "pico8", "pico-8", "PICO-8", "pico8 pico", "PICO8 FAKE08", "P8", "pico8"},
    {"tic80", "", "tic80", "tic-80", "TIC-80", "tic80 t80", "TIC", "", "tic80"},
    {"wasm4", "", "wasm4", "wasm4", "WASM-4", "wasm4", "", "", "wasm4"},
    {"arduboy", "", "arduboy", "arduboy", "Arduboy", "arduboy", "ARDUBOY", "", "arduboy"},
    {"uzebox", "", "uzebox", "uzebox", "Uzebox", "uzebox", "", "", "uzebox"},
    {"lowresnx", "", "lowresnx", "", "LowRes NX", "lowresnx", "", "", ""},
    {"vircon32", "", "vircon32", "vircon32", "Vircon32", "vircon32", "", "", ""},
    {"chailove", "", "", "", "ChaiLove", "chailove", "CHAI", "", "chailove"},
    {"lutro", "", "lutro", "", "", "", "", "", "lutro"},
    {"gametank", "", "", "", "Game Tank", "libgametank gametank", "GAMETANK", "", ""},
    {"chip-8", "", "", "chip-8", "", "", "", "", ""},
    {"microw8", "", "", "", "MicroW8", "microw8 uw8", "", "", ""},
    {"j2me", "", "j2me", "j2me", "Java J2ME", "java mobile j2me", "J2ME", "", "j2me"},
    {"easyrpg", "", "easyrpg", "easyrpg", "RPG Maker 2000 - 2003", "rpgmaker easyrpg", "EASYRPG", "", "easyrpg"},
    {"scummvm", "", "scummvm", "", "ScummVM", "lucasart lucasarts scummvm scumm", "SCUMMVM", "", "scummvm"},
    {"prboom", "", "prboom", "doom", "Doom", "prboom doom", "DOOM", "", "doom"},
    {"quake", "", "quake tyrquake", "", "Quake", "quake idquake", "QUAKE", "", "quake"},
    {"quake2", "", "quake2 vitaquake2", "", "Quake II", "quake2 idquake2", "", "", ""},
    {"cavestory", "", "cavestory", "cavestory", "Cave Story", "cavestory", "", "", "cavestory"},
    {"ecwolf", "", "ecwolf", "", "Wolfenstein 3D", "wolfenstein3d wolfenstein wolf3d wolf", "WOLF", "", ""},
    {"mrboom", "", "mrboom", "", "", "", "", "", ""},
    {"zmachine", "", "", "zmachine", "", "", "", "", "zmachine"},
    {"openbor", "", "openbor", "openbor", "OpenBOR", "openbeatsofrage openbor", "OPENBOR", "", "openbor"},
};

}  // namespace

// Gives a view of the constant table, not a copy: the rows and the literals they point to last as
// long as the program, so a caller may keep either. Rows come in the order written, and that order
// matters, because canonicalSystem in systems.cpp stops at the first row holding a name; if a name
// stood in two rows, the lower one would not be reached through it. Rows are filled by position,
// so a new column must take the same place in SystemNames and in each row, or the names after it
// shift into the wrong firmware's column.
std::span<const SystemNames> systemNames() { return kSystemNames; }

// Takes a single cell whose only separator is the space character. The muosName column is not such
// a list: its names contain spaces and are parted by "|", so "Arcade|SNK Neo Geo" would fall apart
// into "Arcade|SNK", "Neo" and "Geo", and "geo" alone would count as a match. For the same reason
// a `name` that itself holds a space is not found, since no word cut from a cell has one. A MinUI
// folder must be reduced to the tag in its parentheses before it is passed here.
bool namedIn(std::string_view names, std::string_view name) {
  // `rest` is the part of the cell not yet looked at, and it shrinks from the front by one word
  // per round. Only the view moves: the table's text is neither copied nor changed. An empty cell,
  // which stands for a firmware without a folder for the system, skips the loop altogether, so not
  // even an empty `name` matches it. With "nes famicom nesh" and the name "NESH", the rounds see
  // "nes famicom nesh", then "famicom nesh", then "nesh", and the third one matches.
  for (std::string_view rest = names; !rest.empty();) {
    // The position of the next space is also the length of the word in front, because `rest`
    // starts at a word: 3 for "nes famicom nesh", then 7 for "famicom nesh". The last word has no
    // space after it and gives npos, which both uses below have to allow for. Words are expected
    // to be parted by exactly one space; a leading or doubled space would give position 0 and so
    // an empty word, which an empty `name` would equal.
    const auto space = rest.find(' ');
    // With npos as the length, substr stops at the end of the text, so the last word needs no case
    // of its own. Whole words are compared, not beginnings or parts: in "sgb gb" the name "gb"
    // fails against "sgb" and matches the second word, and it does not match "gbc" at all. Only
    // letter case is set aside. Spaces, "-", "_" and "+" in `name` are not removed here, so a
    // folder that muOS would match as "neogeo" has to be reduced to that form by the caller before
    // the muOS column can match it.
    if (equalFold(rest.substr(0, space), name)) return true;
    // Drops the word just compared together with the space after it, 3 + 1 = 4 characters for "nes
    // famicom nesh", so that the next round starts at a word again. The last word has to be
    // handled apart: npos is the largest value of its unsigned type, so npos + 1 wraps round to 0,
    // nothing would be removed, and the loop would compare the same word for ever. Removing
    // rest.size() instead leaves the view empty, which ends the loop.
    rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
  }
  // Reached when the cell is empty or when its last word has been compared without a match. It
  // speaks for this one cell only; the name may still stand in another column of the row or in
  // another row, so the callers go on searching after a false.
  return false;
}

}  // namespace quorvane::firmware
