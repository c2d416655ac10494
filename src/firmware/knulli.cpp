#include "firmware/knulli.h"

#include <mutex>
#include <set>

#include "base/files.h"
#include "base/text.h"
#include "firmware/games.h"
#include "firmware/layout_parts.h"
#include "firmware/systems.h"

namespace quorvane::firmware {
namespace {

// The system folders of a root's "roms" or "saves" folder: real folders, not hidden ones.
std::vector<DirEntry> systemFolders(const std::string& folder) {
  std::vector<DirEntry> out;
  auto entries = listDir(folder);
  if (!entries) return out;
  for (DirEntry& e : *entries) {
    if (e.isDir && Games::gameFolder(e.name)) out.push_back(std::move(e));
  }
  return out;
}

class KnulliLayout final : public Layout {
 public:
  explicit KnulliLayout(std::vector<std::string> roots) : roots_(std::move(roots)) {}

  ErrorOr<SaveList> Saves() const override;
  std::vector<std::string> Systems() const override;

 protected:
  std::optional<Place> placeOf(std::string_view system, std::string_view name) const override;

 private:
  const Games& games() const;

  std::vector<std::string> roots_;
  mutable std::once_flag indexed_;
  mutable Games games_;
};

// Roots in precedence order, then system folders in byte order: the first game found
// with a stem wins.
const Games& KnulliLayout::games() const {
  std::call_once(indexed_, [this] {
    for (const std::string& root : roots_) {
      const std::string roms = cleanPath(joinPath(root, "roms"));
      for (const DirEntry& e : systemFolders(roms)) {
        if (auto system = systemOf(e.name)) games_.add(joinPath(roms, e.name), *system);
      }
    }
  });
  return games_;
}

ErrorOr<SaveList> KnulliLayout::Saves() const {
  // Sub-folders of a system's saves hold stand-alone emulators' own files, and states
  // lie beside the save RAM: only the save RAM at the top is a save.
  SaveGatherer found;
  for (const std::string& root : roots_) {
    const std::string saves = cleanPath(joinPath(root, "saves"));
    for (const DirEntry& folder : systemFolders(saves)) {
      const std::string path = joinPath(saves, folder.name);
      const std::optional<std::string> system = systemOf(folder.name);
      if (!system) {
        found.noSystem(path);
        continue;
      }
      auto entries = listDir(path);
      if (!entries) continue;
      for (const DirEntry& e : *entries) {
        if (!e.isDir && !skipped(e.name) && ramSave(e.name)) found.add(root, joinPath(path, e.name), *system + "/" + e.name);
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
    const std::string roms = cleanPath(joinPath(root, "roms"));
    for (const DirEntry& e : systemFolders(roms)) {
      std::optional<std::string> system = systemOf(e.name);
      if (system && !systems.contains(*system) && holdsGame(joinPath(roms, e.name), Games::gameFolder)) {
        systems.insert(std::move(*system));
      }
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
