#include "firmware/rocknix.h"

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

// A folder of roms that holds a system's games: not the firmware's BIOS files nor the
// states it keeps beside the systems.
bool gamesFolder(std::string_view name) { return Games::gameFolder(name) && name != "bios" && name != "savestates"; }

// The games and the saves of the roots, from one walk: here they are one tree.
struct RomTree {
  // system -> lower-cased stem -> the first game found with it
  std::map<std::string, std::map<std::string, std::string>> games;
  std::vector<Save> saves;  // save RAM with a game of its stem beside it, in walk order
  SaveGatherer problems;    // folders left out for their depth or their names
};

// Adds the games and saves below `folder`, a folder of `system`'s games on `root`.
void scanSystem(const std::string& root, const std::string& folder, const std::string& system, RomTree& tree) {
  std::map<std::string, std::set<std::string>> stemsIn;  // folder -> lower-cased stems of its games
  std::vector<std::pair<std::string, std::string>> ram;  // (folder, name) of save RAM files
  std::string deep;
  walkFolder(folder, WalkOptions{.enter = [](const WalkEntry& f) { return Games::gameFolder(f.name); },
                                 .file = [&](const WalkEntry& f) {
                                   if (skipped(f.name)) return true;
                                   if (ramSave(f.name)) {
                                     ram.emplace_back(f.folder, f.name);
                                   } else if (!notAGame(f.name)) {
                                     std::string stem = toLower(Stem(f.name));
                                     tree.games[system].try_emplace(stem, f.path());
                                     stemsIn[f.folder].insert(std::move(stem));
                                   }
                                   return true;
                                 },
                                 .tooDeep = &deep});
  for (const auto& [in, name] : ram) {
    auto stems = stemsIn.find(in);
    if (stems != stemsIn.end() && stems->second.contains(toLower(Stem(name)))) {
      tree.saves.push_back(Save{joinPath(in, name), system + "/" + name, root});
    }
  }
  if (!deep.empty()) tree.problems.tooDeep(system, deep);
}

class RocknixLayout final : public Layout {
 public:
  explicit RocknixLayout(std::vector<std::string> roots) : roots_(std::move(roots)) {}

  ErrorOr<SaveList> Saves() const override;
  std::vector<std::string> Systems() const override;

 protected:
  std::optional<Place> placeOf(std::string_view system, std::string_view name) const override;

 private:
  const RomTree& tree() const;

  std::vector<std::string> roots_;
  mutable std::once_flag scanned_;
  mutable RomTree tree_;
};

// Roots in precedence order, then system folders in byte order, then walk order.
const RomTree& RocknixLayout::tree() const {
  std::call_once(scanned_, [this] {
    for (const std::string& root : roots_) {
      for (const SystemFolder& f : systemFolders(cleanPath(joinPath(root, "roms")), systemOf, gamesFolder, &tree_.problems)) {
        scanSystem(root, f.path, f.system, tree_);
      }
    }
  });
  return tree_;
}

ErrorOr<SaveList> RocknixLayout::Saves() const {
  SaveGatherer found = tree().problems;
  for (const Save& save : tree().saves) found.add(save.Root, save.Local, save.Remote);
  return std::move(found).finish(*this);
}

std::vector<std::string> RocknixLayout::Systems() const {
  std::vector<std::string> systems;
  for (const auto& [system, games] : tree().games) systems.push_back(system);
  return systems;
}

std::optional<Place> RocknixLayout::placeOf(std::string_view system, std::string_view name) const {
  if (!ramSave(name)) return std::nullopt;
  auto games = tree().games.find(std::string(system));
  if (games == tree().games.end()) return std::nullopt;
  auto game = games->second.find(toLower(Stem(name)));
  if (game == games->second.end() || !stillThere(game->second)) return std::nullopt;
  // Beside the game, on the game's root.
  for (const std::string& root : roots_) {
    if (pathBelow(joinPath(root, "roms"), game->second)) return Place{root, joinPath(dirName(game->second), name)};
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<Rocknix> NewRocknix(const std::vector<std::string>& roots) { return std::make_shared<Rocknix>(roots); }

BootHook Rocknix::Boot(const std::string&, const std::string& root) const {
  return bootHook(BootRunner::autostart, joinPath(root, "storage/.config/autostart/quorvane.sh"));
}

std::vector<std::string> Rocknix::roots() const {
  std::vector<std::string> roots;
  for (const std::string& root : candidates_) {
    if (isDirectory(joinPath(root, "roms"))) roots.push_back(root);
  }
  return roots;
}

std::unique_ptr<Layout> Rocknix::Look() const { return std::make_unique<RocknixLayout>(roots()); }

// ROCKNIX turns RetroArch's savestate_auto_load on for every system but arcade
// (global.autosave=1 in ROCKNIX/distribution packages/rocknix/config/system/configs/
// system.cfg, applied by packages/rocknix/sources/scripts/setsettings.sh); the switch is
// GAME SETTINGS, SAVESTATES, AUTO SAVE/LOAD (ROCKNIX/emulationstation-next
// es-app/src/guis/GuiMenu.cpp).
std::string Rocknix::Caution() const {
  return "ROCKNIX loads a game's save state as it starts, which can undo a synced save: turn off Main Menu > "
         "Game Settings > Auto Save/Load.";
}

std::vector<std::string> Rocknix::SaveRoots() const {
  std::vector<std::string> roots;
  for (const std::string& root : candidates_) roots.push_back(cleanPath(joinPath(root, "roms")));
  return roots;
}

bool rocknixDetected(const std::string& root) {
  auto name = osRelease(root, "OS_NAME");
  return name && equalFold(*name, "ROCKNIX");
}

}  // namespace quorvane::firmware
