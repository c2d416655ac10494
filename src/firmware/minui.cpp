#include "firmware/minui.h"

#include <algorithm>
#include <set>

#include "base/files.h"
#include "base/text.h"
#include "firmware/games.h"
#include "firmware/layout_parts.h"
#include "firmware/systems.h"

namespace quorvane::firmware {
namespace {

// The system of a Roms folder: the one its TAG stands for.
std::optional<std::string> tagSystem(std::string_view folder) {
  auto tag = minuiTag(folder);
  return tag ? systemOf(*tag) : std::nullopt;
}

// The folders of a card's Roms whose TAG gives a system; those whose TAG gives none are
// named in `noSystem`, when given.
std::vector<SystemFolder> taggedFolders(const std::string& card, SaveGatherer* noSystem = nullptr) {
  return systemFolders(cleanPath(joinPath(card, "Roms")), tagSystem, Games::gameFolder, noSystem);
}

// Of several game files of one name in a folder, the one a player opens: the playlist
// of a game on several discs, else the disc's sheet rather than its data track.
std::vector<std::string> opened(std::vector<std::string> files) {
  for (std::string_view kind : {".m3u", ".cue"}) {
    std::vector<std::string> of;
    std::copy_if(files.begin(), files.end(), std::back_inserter(of),
                 [&](const std::string& f) { return hasExtension(f, kind); });
    if (!of.empty()) return of;
  }
  return files;
}

class MinUILayout final : public IndexedLayout {
 public:
  explicit MinUILayout(std::vector<std::string> cards) : cards_(std::move(cards)) {}

  ErrorOr<SaveList> Saves() const override;
  std::vector<std::string> Systems() const override;

 protected:
  std::optional<Place> placeOf(std::string_view system, std::string_view name) const override;
  // Cards in precedence order, then Roms folders in byte order.
  void indexGames(Games& games) const override {
    for (const std::string& card : cards_) {
      for (const SystemFolder& f : taggedFolders(card)) games.add(f.path, f.system);
    }
  }

 private:
  std::vector<std::string> cards_;
};

ErrorOr<SaveList> MinUILayout::Saves() const {
  SaveGatherer found;
  for (const std::string& card : cards_) {
    // Games in a folder whose TAG gives no system have nowhere their saves can go.
    taggedFolders(card, &found);
    const auto notHidden = [](std::string_view name) { return !name.starts_with('.'); };
    for (const SystemFolder& folder : systemFolders(cleanPath(joinPath(card, "Saves")), systemOf, notHidden, &found)) {
      auto entries = listDir(folder.path);
      if (!entries) continue;
      for (const DirEntry& e : *entries) {
        if (e.isDir || skipped(e.name) || !hasExtension(e.name, ".sav")) continue;
        // "<game file name>.sav": the game's stem with RetroArch's extension.
        const std::string_view game = std::string_view(e.name).substr(0, e.name.size() - 4);
        found.add(card, joinPath(folder.path, e.name), folder.system + "/" + Stem(game) + ".srm");
      }
    }
  }
  return std::move(found).finish(*this);
}

std::vector<std::string> MinUILayout::Systems() const {
  // One game per system is enough; a pass with nothing to write never needs the index.
  std::set<std::string> systems;
  for (const std::string& card : cards_) {
    for (const SystemFolder& f : taggedFolders(card)) {
      if (!systems.contains(f.system) && holdsGame(f.path, Games::gameFolder)) systems.insert(f.system);
    }
  }
  return {systems.begin(), systems.end()};
}

std::optional<Place> MinUILayout::placeOf(std::string_view system, std::string_view name) const {
  // MinUI lists every save as "<stem>.srm"; any other name could never be listed back.
  if (!name.ends_with(".srm")) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - 4);
  const Game* game = games().find(system, stem);
  if (game == nullptr) return std::nullopt;

  // The save is named after the game's file, so the file's own stem must be the save's,
  // letter case included: "<File>.gba.sav" is listed back as "<File>.srm" only.
  const std::string folder = dirName(game->path);
  auto entries = listDir(folder);  // a card pulled since the look: no folder, no place
  if (!entries) return std::nullopt;
  std::vector<std::string> named;
  for (const DirEntry& e : *entries) {
    if (!e.isDir && !notAGame(e.name) && Stem(e.name) == stem) named.push_back(e.name);
  }
  named = opened(std::move(named));

  for (const std::string& card : cards_) {
    const std::string roms = cleanPath(joinPath(card, "Roms")) + "/";
    if (!folder.starts_with(roms)) continue;
    const std::string_view below = std::string_view(folder).substr(roms.size());
    auto tag = minuiTag(below.substr(0, below.find('/')));
    if (!tag) return std::nullopt;
    const std::string saves = joinPath(cleanPath(joinPath(card, "Saves")), *tag);
    // Two files of the name (Zelda.gba and Zelda.zip) would each have a save of their
    // own: the place is the one that has one, and none while neither or both do.
    if (named.size() > 1) {
      std::erase_if(named, [&](const std::string& f) { return !stillThere(joinPath(saves, f + ".sav")); });
    }
    if (named.size() != 1) return std::nullopt;
    return Place{card, joinPath(saves, named.front() + ".sav")};
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<MinUI> NewMinUI(const std::vector<std::string>& cards) { return std::make_shared<MinUI>(cards); }

std::optional<std::string> minuiTag(std::string_view folder) {
  auto open = folder.rfind('(');
  std::string_view tag = folder;
  if (open != std::string_view::npos) {
    tag = folder.substr(open + 1);
    tag = tag.substr(0, tag.find(')'));
  }
  if (tag.empty()) return std::nullopt;
  return std::string(tag);
}

std::vector<std::string> MinUI::cards() const {
  std::vector<std::string> cards;
  for (const std::string& card : candidates_) {
    if (isDirectory(joinPath(card, "Roms"))) cards.push_back(card);
  }
  return cards;
}

std::unique_ptr<Layout> MinUI::Look() const { return std::make_unique<MinUILayout>(cards()); }

// MinUI writes a state of the game in play each time the handheld sleeps or powers off
// (Menu_beforeSleep in workspace/all/minarch/minarch.c), and resumes from it at the next
// start after a power-off (autoResume in workspace/all/minui/minui.c); nothing turns it
// off (shauninman/MinUI, v20251127-1).
std::string MinUI::Caution() const {
  return "MinUI resumes a game the handheld was turned off in from a state saved then, which can undo a synced "
         "save: quit games from MinUI's menu before turning the handheld off (MinUI has no setting for this).";
}

std::vector<std::string> MinUI::SaveRoots() const {
  std::vector<std::string> roots;
  for (const std::string& card : candidates_) roots.push_back(cleanPath(joinPath(card, "Saves")));
  return roots;
}

namespace {

// The platforms MinUI builds for whose handhelds run an arm64 program, with the folder
// each mounts the card at (shauninman/MinUI v20251127-1: makefile PLATFORMS, each
// platform's toolchain aarch64-linux-gnu, workspace/<platform>/platform/platform.h
// SDCARD_PATH), and the rg35xx family the first bundle served. Its other platforms
// (miyoomini, trimuismart, my282, m17; gkdpixel, a MIPS) need a 32-bit or other build.
struct MinuiPlatform {
  std::string_view name;
  std::string_view card;  // below "/"
};
constexpr MinuiPlatform kMinuiPlatforms[] = {
    {"tg5040", "mnt/SDCARD"},    {"my355", "mnt/SDCARD"},      {"zero28", "mnt/SDCARD"},
    {"rgb30", "storage/roms"},   {"magicmini", "storage/TF2"}, {"rg35xxplus", "mnt/sdcard"},
    {"rg35xx", "mnt/sdcard"},
};

}  // namespace

std::vector<std::string> minuiCards(const std::string& root) {
  std::vector<std::string> cards;
  for (const MinuiPlatform& p : kMinuiPlatforms) {
    const std::string card = cleanPath(joinPath(root, std::string(p.card)));
    if (!statPath(joinPath(card, ".system/" + std::string(p.name)))) continue;
    if (std::find(cards.begin(), cards.end(), card) == cards.end()) cards.push_back(card);
  }
  return cards;
}

bool minuiDetected(const std::string& root) { return !minuiCards(root).empty(); }

}  // namespace quorvane::firmware
