#include "firmware/anbernic.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "base/walk.h"
#include "firmware/games.h"
#include "firmware/layout_parts.h"
#include "firmware/systems.h"

namespace quorvane::firmware {
namespace {

// A folder of Roms that holds games of a system: not the firmware's apps.
bool romFolder(const DirEntry& e) { return e.isDir && e.name != "APPS" && Games::gameFolder(e.name); }

struct SystemFolder {
  std::string card;
  std::string path;
  std::string system;
};

// The folders directly below each card's `below` that `keep` keeps, each with its
// system: cards in precedence order, then byte order. A folder whose name gives no
// system is named in `noSystem`, when given.
std::vector<SystemFolder> systemFolders(const std::vector<std::string>& cards, std::string_view below,
                                        bool (*keep)(const DirEntry&), SaveGatherer* noSystem = nullptr) {
  std::vector<SystemFolder> folders;
  for (const std::string& card : cards) {
    const std::string root = cleanPath(joinPath(card, below));
    auto entries = listDir(root);
    if (!entries) continue;
    for (const DirEntry& e : *entries) {
      if (!keep(e)) continue;
      std::string path = joinPath(root, e.name);
      if (auto system = anbernicSystem(e.name)) {
        folders.push_back({card, std::move(path), std::move(*system)});
      } else if (noSystem != nullptr) {
        noSystem->noSystem(path);
      }
    }
  }
  return folders;
}

// The folders of games below the cards' Roms.
std::vector<SystemFolder> romFolders(const std::vector<std::string>& cards) {
  return systemFolders(cards, "Roms", romFolder);
}

// The folder for the saves of a game lying in `folder`, a folder at or below `roms`
// (the card's Roms folder): the same folders below card/saves_RA/Roms.
std::string savesFolderFor(const std::string& card, const std::string& roms, const std::string& folder) {
  std::string_view below = std::string_view(folder).substr(roms.size());
  return cleanPath(joinPath(card, "saves_RA/Roms" + std::string(below)));
}

// What one look at the cards sees.
class AnbernicLayout final : public Layout {
 public:
  explicit AnbernicLayout(std::vector<std::string> cards) : cards_(std::move(cards)) {}

  ErrorOr<SaveList> Saves() const override;
  std::vector<std::string> Systems() const override;

 protected:
  std::optional<Place> placeOf(std::string_view system, std::string_view name) const override;

 private:
  const Games& games() const;

  std::vector<std::string> cards_;
  mutable std::once_flag indexed_;
  mutable Games games_;
};

// The games of the cards: cards in precedence order, then walk order; the first game
// found with a stem wins.
const Games& AnbernicLayout::games() const {
  std::call_once(indexed_, [this] {
    for (const SystemFolder& f : romFolders(cards_)) games_.add(f.path, f.system);
  });
  return games_;
}

std::optional<Place> AnbernicLayout::placeOf(std::string_view system, std::string_view name) const {
  const Game* game = games().find(system, Stem(name));
  if (game == nullptr || !stillThere(game->path)) return std::nullopt;
  // The game's folder below its card's Roms; its saves go to the same folders below
  // saves_RA/Roms.
  for (const std::string& card : cards_) {
    const std::string roms = cleanPath(joinPath(card, "Roms"));
    if (game->path.starts_with(roms + "/")) {
      return Place{card, joinPath(savesFolderFor(card, roms, dirName(game->path)), name)};
    }
  }
  return std::nullopt;
}

std::vector<std::string> AnbernicLayout::Systems() const {
  std::set<std::string> systems;
  // Finding one game per system is enough here; a pass with nothing to write never
  // needs the whole index.
  for (SystemFolder& f : romFolders(cards_)) {
    if (systems.contains(f.system)) continue;
    const bool found = !walkFolder(f.path, WalkOptions{.enter = [](const WalkEntry& e) { return Games::gameFolder(e.name); },
                                                       .file = [](const WalkEntry& e) { return skipped(e.name); }});
    if (found) systems.insert(std::move(f.system));
  }
  return {systems.begin(), systems.end()};
}

ErrorOr<SaveList> AnbernicLayout::Saves() const {
  SaveGatherer gathered;
  std::vector<SystemFolder> folders =
      systemFolders(cards_, "saves_RA/Roms", [](const DirEntry& e) { return e.isDir; }, &gathered);
  // Folders of one system keep their order: of files sharing a remote path, the first
  // found is the first card's.
  std::stable_sort(folders.begin(), folders.end(),
                   [](const SystemFolder& a, const SystemFolder& b) { return a.system < b.system; });

  for (const SystemFolder& folder : folders) {
    std::string tooDeep;
    walkFolder(folder.path, WalkOptions{.file = [&](const WalkEntry& f) {
                                          if (!skipped(f.name)) gathered.add(folder.card, f.path(), folder.system + "/" + std::string(f.name));
                                          return true;
                                        },
                                        .tooDeep = &tooDeep});
    if (!tooDeep.empty()) gathered.tooDeep(folder.system, tooDeep);
  }
  return std::move(gathered).finish(*this);
}

}  // namespace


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
