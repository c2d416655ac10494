#include "firmware/knulli.h"

#include <set>

#include "base/files.h"
#include "base/text.h"
#include "firmware/games.h"
#include "firmware/layout_parts.h"
#include "firmware/systems.h"

namespace quorvane::firmware {
namespace {

// The system folders of a root's "roms" or "saves" folder, real folders and not hidden
// ones; those whose names give no system are named in `noSystem`, when given.
std::vector<SystemFolder> folderOfSystems(const std::string& root, std::string_view below,
                                         SaveGatherer* noSystem = nullptr) {
  return systemFolders(cleanPath(joinPath(root, below)), systemOf, Games::gameFolder, noSystem);
}

class KnulliLayout final : public IndexedLayout {
 public:
  explicit KnulliLayout(std::vector<std::string> roots) : roots_(std::move(roots)) {}

  ErrorOr<SaveList> Saves() const override;
  std::vector<std::string> Systems() const override;

 protected:
  std::optional<Place> placeOf(std::string_view system, std::string_view name) const override;
  // Roots in precedence order, then system folders in byte order.
  void indexGames(Games& games) const override {
    for (const std::string& root : roots_) {
      for (const SystemFolder& f : folderOfSystems(root, "roms")) games.add(f.path, f.system);
    }
  }

 private:
  std::vector<std::string> roots_;
};

ErrorOr<SaveList> KnulliLayout::Saves() const {
  // Sub-folders of a system's saves hold stand-alone emulators' own files, and states
  // lie beside the save RAM: only the save RAM at the top is a save.
  SaveGatherer found;
  for (const std::string& root : roots_) {
    for (const SystemFolder& folder : folderOfSystems(root, "saves", &found)) {
      auto entries = listDir(folder.path);
      if (!entries) continue;
      for (const DirEntry& e : *entries) {
        if (!e.isDir && !skipped(e.name) && ramSave(e.name)) {
          found.add(root, joinPath(folder.path, e.name), folder.system + "/" + e.name);
        }
      }
    }
  }
  return std::move(found).finish(*this);
}

std::vector<std::string> KnulliLayout::Systems() const {
  // One game per system is enough; a pass with nothing to write never needs the index.
  // Every system folder of a fresh card holds a note ("_info.txt"), which is no game.
  std::set<std::string> systems;
  for (const std::string& root : roots_) {
    for (SystemFolder& f : folderOfSystems(root, "roms")) {
      if (!systems.contains(f.system) && holdsGame(f.path, Games::gameFolder)) systems.insert(std::move(f.system));
    }
  }
  return {systems.begin(), systems.end()};
}

std::optional<Place> KnulliLayout::placeOf(std::string_view system, std::string_view name) const {
  if (!ramSave(name)) return std::nullopt;
  const Game* game = games().find(system, Stem(name));
  if (game == nullptr || !stillThere(game->path)) return std::nullopt;
  // The saves folder is named as the game's system folder (of two folders of one
  // system, such as ngp and ngpc, the game's own), on the game's root.
  for (const std::string& root : roots_) {
    const std::string roms = cleanPath(joinPath(root, "roms")) + "/";
    if (!game->path.starts_with(roms)) continue;
    const std::string_view below = std::string_view(game->path).substr(roms.size());
    const std::string_view folder = below.substr(0, below.find('/'));
    return Place{root, joinPath(joinPath(cleanPath(joinPath(root, "saves")), folder), name)};
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<Knulli> NewKnulli(const std::vector<std::string>& roots) {
  return std::make_shared<Knulli>("Knulli", roots);
}

std::shared_ptr<Knulli> NewBatocera(const std::vector<std::string>& roots) {
  return std::make_shared<Knulli>("Batocera", roots);
}

// Batocera runs user services since v38: S99userservices runs each file of
// /userdata/system/services whose name is listed in batocera.conf's
// "system.services=" (space-separated, as batocera-services enable writes it) with
// start or stop. From v43 on it moves custom.sh into the service custom_service once and
// never runs custom.sh again; before v38, S99custom ran custom.sh with start or stop
// (batocera-linux/batocera.linux: board/batocera/fsoverlay/etc/init.d/S99userservices,
// package/batocera/core/batocera-scripts/scripts/batocera-services,
// package/batocera/core/batocera-system/batocera.conf, batocera-Changelog.md). Knulli
// builds on Batocera and inherits whichever its release has: the tools tell, not the
// name.
BootHook Knulli::Boot(const std::string&, const std::string& root) const {
  const std::string system = joinPath(root, "userdata/system");
  const std::string customSh = joinPath(system, "custom.sh");
  if (statPath(joinPath(root, "usr/bin/batocera-services")) && statPath(joinPath(root, "etc/init.d/S99userservices"))) {
    return BootHook{.runner = BootRunner::userService,
                    .script = joinPath(system, "services/quorvane"),
                    .stamp = "",
                    .settings = joinPath(system, "batocera.conf"),
                    .formerHooks = {customSh, joinPath(system, "services/custom_service")}};
  }
  return bootHook(BootRunner::bootScript, customSh);
}

std::vector<std::string> Knulli::roots() const {
  std::vector<std::string> roots;
  for (const std::string& root : candidates_) {
    if (isDirectory(joinPath(root, "roms"))) roots.push_back(root);
  }
  return roots;
}

std::unique_ptr<Layout> Knulli::Look() const { return std::make_unique<KnulliLayout>(roots()); }

std::vector<std::string> Knulli::SaveRoots() const {
  std::vector<std::string> roots;
  for (const std::string& root : candidates_) roots.push_back(cleanPath(joinPath(root, "saves")));
  return roots;
}

bool knulliDetected(const std::string& root) {
  auto name = osRelease(root, "OS_NAME");
  return (name && equalFold(*name, "knulli")) || statPath(joinPath(root, "usr/share/knulli/knulli.version")).has_value();
}

bool batoceraDetected(const std::string& root) {
  return statPath(joinPath(root, "usr/share/batocera/batocera.version")).has_value() && !knulliDetected(root);
}

}  // namespace quorvane::firmware
