#include "firmware/anbernic.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "base/walk.h"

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

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Folders of games the index enters: not the firmware's pictures, not hidden ones.
bool gameFolder(std::string_view name) { return name != "Imgs" && !name.starts_with('.'); }

// A folder of Roms that holds games of a system: not the firmware's apps.
bool romFolder(const DirEntry& e) { return e.isDir && e.name != "APPS" && gameFolder(e.name); }

// The folder for the saves of a game lying in `folder`, a folder at or below `roms`
// (the card's Roms folder): the same folders below card/saves_RA/Roms.
std::string savesFolderFor(const std::string& card, const std::string& roms, const std::string& folder) {
  std::string_view below = std::string_view(folder).substr(roms.size());
  return cleanPath(joinPath(card, "saves_RA/Roms" + std::string(below)));
}

// True for a name the device could list as a save of its own. Names from the service
// are checked against it before anything is written: a name the walks skip (".x",
// "x.tmp", "x.quorvane") would be written again on every pass and never synced back,
// "." and ".." name folders, and a "/", a NUL or another control character would
// leave the folder, cut the path short or forge a line wherever the name is shown.
bool saveName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || skipped(name)) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return c == '/' || u < 0x20 || u == 0x7f;
  });
}

// What one look at the cards sees.
class AnbernicLayout final : public Layout {
 public:
  explicit AnbernicLayout(std::vector<std::string> cards) : cards_(std::move(cards)) {}

  ErrorOr<SaveList> Saves() const override;
  std::vector<std::string> Systems() const override;
  std::optional<std::string> LocalPath(std::string_view remote) const override;

 private:
  struct Game {
    std::string path;   // the game file
    std::string saves;  // the folder where its saves belong
  };
  // system -> (lower-cased game stem -> the first game found with that stem)
  using GameIndex = std::map<std::string, std::map<std::string, Game>, std::less<>>;

  const GameIndex& games() const;
  const Game* findGame(std::string_view remote) const;

  std::vector<std::string> cards_;
  mutable std::once_flag indexed_;
  mutable GameIndex games_;
};

// The games of the cards: cards in precedence order, then walk order; the first game
// found with a stem wins.
const AnbernicLayout::GameIndex& AnbernicLayout::games() const {
  std::call_once(indexed_, [this] {
    for (const std::string& card : cards_) {
      const std::string roms = cleanPath(joinPath(card, "Roms"));
      auto entries = listDir(roms);
      if (!entries) continue;
      for (const DirEntry& e : *entries) {
        if (!romFolder(e)) continue;
        const std::string system = anbernicSystem(e.name);
        auto& games = games_[system];
        walkFolder(joinPath(roms, e.name),
                   WalkOptions{.enter = [](const WalkEntry& f) { return gameFolder(f.name); },
                               .file = [&](const WalkEntry& f) {
                                 if (skipped(f.name)) return true;
                                 games.try_emplace(toLower(Stem(f.name)), Game{f.path(), savesFolderFor(card, roms, f.folder)});
                                 return true;
                               }});
        if (games.empty()) games_.erase(system);  // a system is there once it has a game
      }
    }
  });
  return games_;
}

const AnbernicLayout::Game* AnbernicLayout::findGame(std::string_view remote) const {
  auto slash = remote.find('/');
  if (slash == std::string_view::npos) return nullptr;
  const std::string_view name = remote.substr(slash + 1);
  if (!saveName(name)) return nullptr;
  const GameIndex& index = games();
  auto system = index.find(remote.substr(0, slash));
  if (system == index.end()) return nullptr;
  auto game = system->second.find(toLower(Stem(name)));
  return game == system->second.end() ? nullptr : &game->second;
}

std::optional<std::string> AnbernicLayout::LocalPath(std::string_view remote) const {
  const Game* game = findGame(remote);
  struct stat st {};
  if (game == nullptr || ::lstat(game->path.c_str(), &st) != 0) return std::nullopt;
  return joinPath(game->saves, remote.substr(remote.find('/') + 1));
}

std::vector<std::string> AnbernicLayout::Systems() const {
  std::set<std::string> systems;
  // Finding one game per system is enough here; a pass with nothing to write never
  // needs the whole index.
  for (const std::string& card : cards_) {
    const std::string roms = cleanPath(joinPath(card, "Roms"));
    auto entries = listDir(roms);
    if (!entries) continue;
    for (const DirEntry& e : *entries) {
      if (!romFolder(e)) continue;
      std::string system = anbernicSystem(e.name);
      if (systems.contains(system)) continue;
      const bool found = !walkFolder(joinPath(roms, e.name),
                                     WalkOptions{.enter = [](const WalkEntry& f) { return gameFolder(f.name); },
                                                 .file = [](const WalkEntry& f) { return skipped(f.name); }});
      if (found) systems.insert(std::move(system));
    }
  }
  return {systems.begin(), systems.end()};
}

ErrorOr<SaveList> AnbernicLayout::Saves() const {
  struct SystemFolder {
    std::string path;
    std::string system;
  };
  std::vector<SystemFolder> folders;
  for (const std::string& card : cards_) {
    const std::string root = cleanPath(joinPath(card, "saves_RA/Roms"));
    auto entries = listDir(root);
    if (!entries) continue;
    for (const DirEntry& e : *entries) {
      if (e.isDir) folders.push_back({joinPath(root, e.name), anbernicSystem(e.name)});
    }
  }
  // Folders of one system keep their order: of files sharing a remote path, the first
  // found is the first card's.
  std::stable_sort(folders.begin(), folders.end(),
                   [](const SystemFolder& a, const SystemFolder& b) { return a.system < b.system; });

  SaveList list;
  std::unordered_map<std::string, std::size_t> byRemote;  // remote path -> its entry in list.saves
  std::vector<std::vector<std::string>> others;          // per entry: files with the same remote path
  for (const SystemFolder& folder : folders) {
    std::string tooDeep;
    walkFolder(folder.path, WalkOptions{.file = [&](const WalkEntry& f) {
                                          if (skipped(f.name)) return true;
                                          std::string remote = folder.system + "/" + std::string(f.name);
                                          auto [at, added] = byRemote.try_emplace(remote, list.saves.size());
                                          if (added) {
                                            list.saves.push_back(Save{f.path(), std::move(remote)});
                                            others.emplace_back();
                                          } else {
                                            others[at->second].push_back(f.path());
                                          }
                                          return true;
                                        },
                                        .tooDeep = &tooDeep});
    if (!tooDeep.empty()) {
      list.problems.push_back(fmt::format("{}: {} is more than {} folders deep; the saves below it are not synced",
                                          folder.system, tooDeep, kMaxFolderDepth));
    }
  }
  // Of files with the same remote path, the one where a download of the save would go
  // is the real one: a stale copy elsewhere must not hide its changes.
  for (std::size_t i = 0; i < list.saves.size(); ++i) {
    if (others[i].empty()) continue;
    Save& kept = list.saves[i];
    if (auto place = LocalPath(kept.Remote)) {
      auto own = std::find_if(others[i].begin(), others[i].end(),
                              [&](const std::string& path) { return cleanPath(path) == cleanPath(*place); });
      if (own != others[i].end() && cleanPath(kept.Local) != cleanPath(*place)) {
        std::swap(kept.Local, *own);
        std::rotate(others[i].begin(), own, own + 1);  // the displaced one was found first
      }
    }
    for (const std::string& other : others[i]) {
      list.problems.push_back(fmt::format("{}: {} is not synced: {} has the same name", kept.Remote, other, kept.Local));
    }
  }
  return list;
}

}  // namespace

std::string anbernicSystem(std::string_view folder) {
  std::string upper = asciiUpper(folder);
  for (const auto& [rom, system] : anbernicSystems) {
    if (rom == upper) return std::string(system);
  }
  return toLower(folder);
}

std::shared_ptr<Anbernic> NewAnbernic(const std::vector<std::string>& cards) { return std::make_shared<Anbernic>(cards); }

std::vector<std::string> Anbernic::cards() const {
  std::vector<std::string> cards;
  for (const std::string& card : candidates_) {
    if (isDirectory(joinPath(card, "Roms"))) cards.push_back(card);
  }
  return cards;
}

std::unique_ptr<Layout> Anbernic::Look() const { return std::make_unique<AnbernicLayout>(cards()); }

std::vector<std::string> Anbernic::SaveRoots() const {
  std::vector<std::string> roots;
  for (const std::string& card : candidates_) roots.push_back(cleanPath(joinPath(card, "saves_RA/Roms")));
  return roots;
}

}  // namespace quorvane::firmware
