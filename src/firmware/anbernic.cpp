#include "firmware/anbernic.h"


#include <algorithm>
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
bool romFolder(std::string_view name) { return name != "APPS" && Games::gameFolder(name); }

// Every folder of saves_RA/Roms is walked, whatever its name.
bool anyFolder(std::string_view) { return true; }

// The folders of games below a card's Roms.
std::vector<SystemFolder> romFolders(const std::string& card) {
  return systemFolders(cleanPath(joinPath(card, "Roms")), anbernicSystem, romFolder);
}

// The folder for the saves of a game lying in `folder`, a folder at or below `roms`
// (the card's Roms folder): the same folders below card/saves_RA/Roms.
std::string savesFolderFor(const std::string& card, const std::string& roms, const std::string& folder) {
  std::string_view below = std::string_view(folder).substr(roms.size());
  return cleanPath(joinPath(card, "saves_RA/Roms" + std::string(below)));
}

// What one look at the cards sees.
class AnbernicLayout final : public IndexedLayout {
 public:
  explicit AnbernicLayout(std::vector<std::string> cards) : cards_(std::move(cards)) {}

  ErrorOr<SaveList> Saves() const override;
  std::vector<std::string> Systems() const override;

 protected:
  std::optional<Place> placeOf(std::string_view system, std::string_view name) const override;
  void indexGames(Games& games) const override {
    for (const std::string& card : cards_) {
      for (const SystemFolder& f : romFolders(card)) games.add(f.path, f.system);
    }
  }

 private:
  std::vector<std::string> cards_;
};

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
  for (const std::string& card : cards_) {
    for (SystemFolder& f : romFolders(card)) {
      if (systems.contains(f.system)) continue;
      const bool found = !walkFolder(f.path, WalkOptions{.enter = [](const WalkEntry& e) { return Games::gameFolder(e.name); },
                                                         .file = [](const WalkEntry& e) { return skipped(e.name); }});
      if (found) systems.insert(std::move(f.system));
    }
  }
  return {systems.begin(), systems.end()};
}

ErrorOr<SaveList> AnbernicLayout::Saves() const {
  SaveGatherer gathered;
  struct CardFolder {
    const std::string* card;
    SystemFolder folder;
  };
  std::vector<CardFolder> folders;
  for (const std::string& card : cards_) {
    for (SystemFolder& f : systemFolders(cleanPath(joinPath(card, "saves_RA/Roms")), anbernicSystem, anyFolder, &gathered)) {
      folders.push_back(CardFolder{&card, std::move(f)});
    }
  }
  // Folders of one system keep their order: of files sharing a remote path, the first
  // found is the first card's.
  std::stable_sort(folders.begin(), folders.end(),
                   [](const CardFolder& a, const CardFolder& b) { return a.folder.system < b.folder.system; });

  for (const auto& [card, folder] : folders) {
    std::string tooDeep;
    walkFolder(folder.path, WalkOptions{.file = [&](const WalkEntry& f) {
                                          if (!skipped(f.name)) gathered.add(*card, f.path(), folder.system + "/" + std::string(f.name));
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
