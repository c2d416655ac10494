#include "firmware/core_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "base/walk.h"
#include "firmware/games.h"
#include "firmware/layout_parts.h"
#include "firmware/systems.h"

namespace quorvane::firmware {
namespace {

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items, std::string_view last) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? last : ", ";
    out += items[i];
  }
  return out;
}

// One save file the walk found and gave a system.
struct Found {
  std::string root;  // the saves folder it was found in
  std::string path;
  std::string remote;
};

// What one walk over the saves folders found.
struct Scan {
  std::vector<Found> found;             // in walk order, saves folders in precedence
  std::set<std::string> undecided;      // files that could be of more than one system
  std::vector<std::string> problems;
  // What a place is chosen by: the folders holding each remote path, and the core
  // folders holding each system's saves.
  std::map<std::string, std::set<std::string>, std::less<>> foldersOf, coreFoldersOf;
};

}  // namespace

std::string_view SavesFolder::coreOf(std::string_view name) const {
  for (const std::string& core : splitCores) {
    if (name.size() == core.size() + 3 && name.starts_with(core) &&
        (name.ends_with("-64") || name.ends_with("-32"))) {
      return name.substr(0, core.size());
    }
  }
  return name;
}

bool SavesFolder::stale(std::string_view name) const {
  if (std::find(splitCores.begin(), splitCores.end(), name) == splitCores.end()) return false;
  const std::string bare = joinPath(path, name);
  return isDirectory(bare + "-64") || isDirectory(bare + "-32");
}

namespace {

class CoreFolderLayout final : public IndexedLayout {
 public:
  explicit CoreFolderLayout(CoreFolderSetup setup) : setup_(std::move(setup)) {
    std::set<std::string> seen;
    std::erase_if(setup_.saves, [&](SavesFolder& f) {
      f.path = cleanPath(f.path);
      return !seen.insert(f.path).second;  // two settings naming one folder
    });
  }

  ErrorOr<SaveList> Saves() const override;
  std::vector<std::string> Systems() const override;

 protected:
  std::optional<Place> placeOf(std::string_view system, std::string_view name) const override;
  void indexGames(Games& games) const override {
    if (!setup_.gamesKnown) return;
    for (const SystemFolder& f : setup_.roms) games.add(f.path, f.system);
  }

 private:
  const Scan& scan() const;
  // The systems a save named `name` lying in a folder of `core` (empty: none) can be of.
  std::vector<std::string> systemsOf(std::string_view core, std::string_view name, bool& fromGames) const;
  std::optional<std::string> folderFor(std::string_view system, std::string_view remote) const;

  CoreFolderSetup setup_;
  mutable std::once_flag scanned_;
  mutable Scan scan_;
};

std::vector<std::string> CoreFolderLayout::systemsOf(std::string_view core, std::string_view name,
                                                     bool& fromGames) const {
  std::vector<std::string> ofGames;
  for (const Game* g : games().withStem(Stem(name))) ofGames.push_back(g->system);
  const std::vector<std::string> ofCore = core.empty() ? std::vector<std::string>{} : coreSystems(core);
  fromGames = !ofGames.empty();
  if (ofGames.empty()) return ofCore;
  // The game decides; the core only rules out systems it cannot run. A core the table
  // thinks cannot run any of them leaves the games to decide.
  std::vector<std::string> both;
  for (const std::string& s : ofGames) {
    if (std::find(ofCore.begin(), ofCore.end(), s) != ofCore.end()) both.push_back(s);
  }
  return both.empty() ? ofGames : both;
}

const Scan& CoreFolderLayout::scan() const {
  std::call_once(scanned_, [this] {
    for (const SavesFolder& saves : setup_.saves) {
      std::map<std::string, std::vector<std::string>> orphans;  // folder -> names no game tells the system of
      walkFolder(saves.path,
                 WalkOptions{.enter =
                                 [&](const WalkEntry& f) {
                                   return !f.name.starts_with('.') && !(f.depth == 0 && saves.stale(f.name));
                                 },
                             .file = [&](const WalkEntry& f) {
                               // A flat saves folder may be a folder of games too: only
                               // save RAM is a save there, never a game.
                               if (skipped(f.name) || !ramSave(f.name) || f.depth != (saves.byCore ? 1 : 0)) {
                                 return true;
                               }
                               const std::string core =
                                   saves.byCore ? std::string(saves.coreOf(lastName(f.folder))) : "";
                               bool fromGames = false;
                               const std::vector<std::string> systems = systemsOf(core, f.name, fromGames);
                               if (systems.size() == 1) {
                                 std::string remote = systems[0] + "/" + std::string(f.name);
                                 scan_.foldersOf[remote].insert(f.folder);
                                 if (saves.byCore) scan_.coreFoldersOf[systems[0]].insert(f.folder);
                                 scan_.found.push_back(Found{saves.path, f.path(), std::move(remote)});
                               } else if (fromGames) {
                                 std::vector<std::string> remotes;
                                 for (const std::string& s : systems) remotes.push_back(s + "/" + std::string(f.name));
                                 scan_.undecided.insert(f.path());
                                 scan_.problems.push_back(fmt::format(
                                     "{}: {} is not synced: there are games of that name in {}, and its folder does "
                                     "not tell which",
                                     listed(remotes, " or "), f.path(), listed(systems, " and ")));
                               } else {
                                 orphans[f.folder].emplace_back(f.name);
                               }
                               return true;
                             },
                             .maxDepth = saves.byCore ? 1 : 0});
      for (auto& [folder, names] : orphans) {
        const std::size_t count = names.size();
        if (count > 3) names.resize(3);
        scan_.problems.push_back(fmt::format(
            "{}: not synced, as {}: {}{}", folder,
            setup_.gamesKnown ? "no game of the same name was found to tell the system"
                              : "the folder does not tell the system and games are not looked for here",
            listed(names, ", "), count > 3 ? fmt::format(" and {} more", count - 3) : ""));
      }
    }
  });
  return scan_;
}

ErrorOr<SaveList> CoreFolderLayout::Saves() const {
  const Scan& s = scan();
  SaveGatherer gathered;
  for (const Found& f : s.found) gathered.add(f.root, f.path, f.remote);
  SaveList list = std::move(gathered).finish(*this);
  // What the settings and the walk found wrong come before the files of one name.
  std::vector<std::string> problems = setup_.problems;
  problems.insert(problems.end(), s.problems.begin(), s.problems.end());
  list.problems.insert(list.problems.begin(), problems.begin(), problems.end());
  return list;
}

std::vector<std::string> CoreFolderLayout::Systems() const { return games().systems(); }

std::optional<std::string> CoreFolderLayout::folderFor(std::string_view system, std::string_view remote) const {
  const Scan& s = scan();
  static const std::set<std::string> none;
  auto own = s.foldersOf.find(remote);
  if (own != s.foldersOf.end() && own->second.size() == 1) return *own->second.begin();
  auto found = s.coreFoldersOf.find(system);
  const std::set<std::string>& ofSystem = found == s.coreFoldersOf.end() ? none : found->second;

  auto home = std::find_if(setup_.saves.begin(), setup_.saves.end(),
                           [](const SavesFolder& f) { return isDirectory(f.path); });
  if (home == setup_.saves.end()) return std::nullopt;
  if (!home->byCore) return setup_.gamesKnown ? std::optional(home->path) : std::nullopt;
  if (ofSystem.size() == 1) return *ofSystem.begin();
  // Several: the one below the first saves folder, where a new save goes.
  std::vector<std::string> atHome;
  for (const std::string& folder : ofSystem) {
    if (folder.starts_with(home->path + "/")) atHome.push_back(folder);
  }
  if (atHome.size() == 1) return atHome.front();

  auto fallback = std::find_if(setup_.defaultCores.begin(), setup_.defaultCores.end(),
                               [&](const DefaultCore& d) { return d.system == system; });
  if (fallback == setup_.defaultCores.end() || !setup_.gamesKnown) return std::nullopt;
  if (ofSystem.empty()) return joinPath(home->path, fallback->core);
  // Several cores hold the system's saves: the default one, if it is one of them (its
  // own spelling before a case twin's).
  for (const std::string& folder : ofSystem) {
    if (lastName(folder) == fallback->core) return folder;
  }
  for (const std::string& folder : ofSystem) {
    if (equalFold(lastName(folder), fallback->core)) return folder;
  }
  return std::nullopt;
}

std::optional<Place> CoreFolderLayout::placeOf(std::string_view system, std::string_view name) const {
  if (!ramSave(name)) return std::nullopt;
  const std::string remote = std::string(system) + "/" + std::string(name);
  if (setup_.gamesKnown) {
    const Game* game = games().find(system, Stem(name));
    struct stat st {};
    if (game == nullptr || ::lstat(game->path.c_str(), &st) != 0) return std::nullopt;
  }
  auto folder = folderFor(system, remote);
  if (!folder) return std::nullopt;
  // The saves folder itself must still be there: below a pulled card's bare mount point
  // a save would land on the device's own storage, hidden by the next mount.
  auto root = std::find_if(setup_.saves.begin(), setup_.saves.end(), [&](const SavesFolder& f) {
    return *folder == f.path || folder->starts_with(f.path + "/");
  });
  if (root == setup_.saves.end() || !isDirectory(root->path)) return std::nullopt;
  std::string place = joinPath(*folder, name);
  // Every game of this name whose saves land in this folder reads the file: with games
  // of two systems there, a save from the service would be guessed onto one of them,
  // whether the file is there yet or not.
  bool fromGames = false;
  const auto readers = systemsOf(root->byCore ? root->coreOf(lastName(*folder)) : "", name, fromGames);
  if (fromGames && readers.size() > 1) return std::nullopt;
  if (scan().undecided.contains(place)) return std::nullopt;
  if (auto entries = listDir(*folder)) {
    for (const DirEntry& e : *entries) {
      if (e.name != name && equalFold(e.name, name)) return std::nullopt;
    }
  }
  return Place{root->path, std::move(place)};
}

}  // namespace

std::unique_ptr<Layout> coreFolderLayout(CoreFolderSetup setup) {
  return std::make_unique<CoreFolderLayout>(std::move(setup));
}

std::optional<RetroArchConfig> readSettingsIfThere(const std::string& path, std::vector<std::string>& problems) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  auto config = readRetroArchConfig(path);
  if (!config) {
    problems.push_back(fmt::format("{}: not read, so the default places of saves are assumed: {}", path,
                                   config.error().message()));
    return std::nullopt;
  }
  return std::move(*config);
}

std::optional<bool> savesByCore(const RetroArchSaves& saves, bool byCoreByDefault, std::string_view settingsPath,
                                std::vector<std::string>& problems) {
  if (saves.inContentDir.value_or(false)) {
    problems.push_back(
        fmt::format("{}: saves kept next to their games (savefiles_in_content_dir) are not synced", settingsPath));
    return std::nullopt;
  }
  if (saves.sortByContent.value_or(false)) {
    problems.push_back(fmt::format(
        "{}: saves sorted by the games' folders (sort_savefiles_by_content_enable) are not synced", settingsPath));
    return std::nullopt;
  }
  return saves.sortByCore.value_or(byCoreByDefault);
}

std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      *found->pw_dir != '\0') {
    return found->pw_dir;
  }
  return "/";
}

std::vector<SystemFolder> knownSystemFolders(const std::string& roms) {
  return systemFolders(roms, canonicalSystem, Games::gameFolder);
}

std::unique_ptr<Layout> CoreFolderFirmware::Look() const { return coreFolderLayout(setup(true)); }

std::vector<std::string> CoreFolderFirmware::SaveRoots() const {
  std::vector<std::string> roots;
  for (const SavesFolder& f : setup(false).saves) {
    std::string path = cleanPath(f.path);
    if (std::find(roots.begin(), roots.end(), path) == roots.end()) roots.push_back(std::move(path));
  }
  return roots;
}

}  // namespace quorvane::firmware
