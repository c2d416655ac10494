#include "firmware/anbernic.h"

#include <sys/stat.h>

#include <array>
#include <functional>
#include <set>
#include <utility>

#include "base/files.h"
#include "base/text.h"

namespace quorvane::firmware {
namespace {

// ROM folder (upper case) -> system name, which is also the service's folder name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 37> anbernicSystems{{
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

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

using FileVisitor = std::function<void(const std::string& folder, const std::string& name)>;
using FolderFilter = std::function<bool(std::string_view name)>;

// Depth-first walk: each folder's entries in ascending byte order, a folder before its
// contents, symbolic links seen as files. Folders that cannot be listed contribute
// nothing; the walk goes on with the rest. `enter` decides for every folder, the
// starting one included.
void walk(const std::string& folder, std::string_view folderName, const FolderFilter& enter,
          const FileVisitor& visit) {
  if (!enter(folderName)) return;
  auto entries = listDir(folder);
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    if (e.isDir) {
      walk(joinPath(folder, e.name), e.name, enter, visit);
    } else {
      visit(folder, e.name);
    }
  }
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder for the saves of a game lying in `gameFolder`, a folder at or below
// `roms` (the card's Roms folder): the same folders below card/saves_RA/Roms.
std::string savesFolderFor(const std::string& card, const std::string& roms, const std::string& gameFolder) {
  std::string_view below = std::string_view(gameFolder).substr(roms.size());
  return cleanPath(joinPath(card, "saves_RA/Roms" + std::string(below)));
}

}  // namespace

std::string anbernicSystem(std::string_view folder) {
  std::string upper = asciiUpper(folder);
  for (const auto& [rom, system] : anbernicSystems) {
    if (rom == upper) return std::string(system);
  }
  return toLower(folder);
}

std::shared_ptr<Anbernic> NewAnbernic(const std::vector<std::string>& cards) {
  auto fw = std::shared_ptr<Anbernic>(new Anbernic());
  for (const std::string& card : cards) {
    if (isDirectory(joinPath(card, "Roms"))) fw->cards_.push_back(card);
  }
  fw->indexGames();
  return fw;
}

void Anbernic::indexGames() {
  auto enterGameFolder = [](std::string_view name) { return name != "Imgs" && !name.starts_with('.'); };
  for (const std::string& card : cards_) {
    std::string roms = cleanPath(joinPath(card, "Roms"));
    auto entries = listDir(roms);
    if (!entries) continue;
    for (const DirEntry& e : *entries) {
      if (!e.isDir || e.name == "APPS" || e.name.starts_with('.')) continue;
      std::string system = anbernicSystem(e.name);
      walk(joinPath(roms, e.name), e.name, enterGameFolder, [&](const std::string& folder, const std::string& name) {
        if (skipped(name)) return;
        // try_emplace keeps the first game found: cards in precedence order, then walk order.
        games_[system].try_emplace(toLower(Stem(name)), savesFolderFor(card, roms, folder));
      });
    }
  }
}

Result<std::vector<Save>> Anbernic::Saves() const {
  std::vector<Save> saves;
  std::set<std::string> seen;
  auto enterAll = [](std::string_view) { return true; };
  for (const std::string& card : cards_) {
    std::string root = cleanPath(joinPath(card, "saves_RA/Roms"));
    auto entries = listDir(root);
    if (!entries) continue;
    for (const DirEntry& e : *entries) {
      if (!e.isDir) continue;
      std::string system = anbernicSystem(e.name);
      walk(joinPath(root, e.name), e.name, enterAll, [&](const std::string& folder, const std::string& name) {
        if (skipped(name)) return;
        std::string remote = system + "/" + name;
        if (seen.insert(remote).second) saves.push_back(Save{joinPath(folder, name), remote});
      });
    }
  }
  return saves;
}

std::vector<std::string> Anbernic::Systems() const {
  std::vector<std::string> systems;
  for (const auto& [system, games] : games_) systems.push_back(system);
  return systems;
}

std::optional<std::string> Anbernic::LocalPath(std::string_view remote) const {
  auto slash = remote.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view system = remote.substr(0, slash);
  std::string_view name = remote.substr(slash + 1);
  // The name comes from the service: it must name one file inside the saves folder.
  // "." and ".." would name the folder or its parent, a NUL would cut the path short.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  auto sys = games_.find(std::string(system));
  if (sys == games_.end()) return std::nullopt;
  auto game = sys->second.find(toLower(Stem(name)));
  if (game == sys->second.end()) return std::nullopt;
  return joinPath(game->second, name);
}

}  // namespace quorvane::firmware
