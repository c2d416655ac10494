#include "firmware/systems.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.h"

namespace quorvane::firmware {
namespace {

// Stock ROM folder (upper case) -> system name, which is also the service's folder name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 37> stockFolders{{
    {"A2600", "atari2600"},   {"A5200", "atari5200"},       {"A7800", "atari7800"},
    {"A800", "atari800"},     {"AMIGA", "amiga"},           {"ATARIST", "atari-st"},
    {"C64", "c64"},           {"DOS", "dos"},               {"DREAMCAST", "dc"},
    {"FC", "nes"},            {"FDS", "fds"},               {"GB", "gb"},
    {"GBA", "gba"},           {"GBC", "gbc"},               {"GG", "gamegear"},
    {"GW", "g-and-w"},        {"LYNX", "lynx"},             {"MD", "genesis"},
    {"MDCD", "segacd"},       {"MSX", "msx"},               {"N64", "n64"},
    {"NDS", "nds"},           {"NEOCD", "neo-geo-cd"},      {"NGP", "neo-geo-pocket"},
    {"PCE", "tg16"},          {"PCECD", "turbografx-cd"},   {"PICO", "pico-8"},
    {"POKE", "pokemon-mini"}, {"PS", "psx"},                {"PSP", "psp"},
    {"SATURN", "saturn"},     {"SEGA32X", "sega32x"},       {"SFC", "snes"},
    {"SMS", "sms"},           {"VB", "virtualboy"},         {"VIC20", "vic-20"},
    {"WS", "wonderswan"},
}};

// Other firmwares' names (lower case) for the same systems: Knulli's and Batocera's
// folders, ROCKNIX's, MinUI's and Spruce's tags, EmuDeck's folders, and the colour
// variants and arcade sets that the stock firmware keeps in one folder.
constexpr std::pair<std::string_view, std::string_view> otherNames[] = {
    {"32x", "sega32x"},           {"arcade", "arcade"},         {"atarilynx", "lynx"},
    {"atarist", "atari-st"},      {"famicom", "nes"},           {"fbneo", "arcade"},
    {"gameandwatch", "g-and-w"},  {"mame", "arcade"},           {"mastersystem", "sms"},
    {"megacd", "segacd"},         {"megadrive", "genesis"},     {"mgba", "gba"},
    {"ms", "sms"},                {"neogeo", "arcade"},         {"neogeocd", "neo-geo-cd"},
    {"ngpc", "neo-geo-pocket"},   {"p8", "pico-8"},             {"pcengine", "tg16"},
    {"pcenginecd", "turbografx-cd"}, {"pico8", "pico-8"},       {"pkm", "pokemon-mini"},
    {"pokemini", "pokemon-mini"}, {"psx", "psx"},               {"sfc", "snes"},
    {"sgb", "gb"},                {"supa", "snes"},             {"tg16cd", "turbografx-cd"},
    {"wonderswancolor", "wonderswan"}, {"wswan", "wonderswan"}, {"wswanc", "wonderswan"},
};

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string anbernicSystem(std::string_view folder) {
  const std::string upper = asciiUpper(folder);
  for (const auto& [rom, system] : stockFolders) {
    if (rom == upper) return std::string(system);
  }
  return toLower(folder);
}

std::optional<std::string> canonicalSystem(std::string_view name) {
  const std::string upper = asciiUpper(name), lower = toLower(name);
  for (const auto& [rom, system] : stockFolders) {
    if (rom == upper || system == lower) return std::string(system);
  }
  for (const auto& [other, system] : otherNames) {
    if (other == lower) return std::string(system);
  }
  return std::nullopt;
}

std::string systemOf(std::string_view name) { return canonicalSystem(name).value_or(toLower(name)); }

}  // namespace quorvane::firmware
