#include "firmware/muos.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>

#include "base/files.h"
#include "firmware/muos_assign.h"

namespace quorvane::firmware {
namespace {

constexpr std::string_view kSettings = "config/retroarch.cfg";        // below the storage folder "info"
constexpr std::string_view kStorage = "/run/muos/storage";            // as the settings name it
constexpr std::string_view kDefaultSaves = "/run/muos/storage/save/file";
constexpr std::array<std::string_view, 3> kMounts = {"/mnt/mmc", "/mnt/sdcard", "/mnt/usb"};

// The cores muOS names as its own for these systems (its sorted save folders mGBA/ and
// Gambatte/); other systems get a place only from saves already on the device.
constexpr std::pair<std::string_view, std::string_view> kDefaultCores[] = {
    {"gba", "mGBA"},
    {"gb", "Gambatte"},
    {"gbc", "Gambatte"},
};

// The part of `path` below `folder`, without its "/"; none when it does not lie there.
std::optional<std::string> below(std::string_view path, std::string_view folder) {
  if (path == folder) return std::string();
  if (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/') {
    return std::string(path.substr(folder.size() + 1));
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> MuOS::storageFolders(const std::string& part) const {
  std::vector<std::string> folders;
  for (const std::string& card : cards_) folders.push_back(cleanPath(joinPath(card, "MUOS/" + part)));
  struct stat live {};
  if (::stat(joinPath(storage_, part).c_str(), &live) != 0) return folders;
  auto bound = std::find_if(folders.begin(), folders.end(), [&](const std::string& f) {
    struct stat st {};
    return ::stat(f.c_str(), &st) == 0 && st.st_dev == live.st_dev && st.st_ino == live.st_ino;
  });
  if (bound != folders.end()) std::rotate(folders.begin(), bound, bound + 1);
  return folders;
}

std::vector<std::string> MuOS::onCards(const std::string& path) const {
  if (auto rest = below(path, kStorage)) {
    const auto slash = rest->find('/');
    const std::string part = rest->substr(0, slash);
    std::vector<std::string> folders;
    for (const std::string& f : storageFolders(part)) {
      folders.push_back(slash == std::string::npos ? f : joinPath(f, rest->substr(slash + 1)));
    }
    return folders;
  }
  for (std::size_t i = 0; i < kMounts.size() && i < cards_.size(); ++i) {
    if (auto rest = below(path, kMounts[i])) return {cleanPath(joinPath(cards_[i], *rest))};
  }
  return {path};
}

CoreFolderSetup MuOS::setup(bool withGames) const {
  CoreFolderSetup setup;
  std::optional<RetroArchConfig> settings;
  std::string settingsPath;
  // Since 2508.1 muOS keeps RetroArch's settings in its own storage, before that in the
  // storage folder info/config it binds from a card (MustardOS/internal
  // script/var/retro.sh: RA_CONF="$MUOS_SHARE_DIR/info/config/retroarch.cfg";
  // script/launch/lr-general.sh: RA_CONF=/run/muos/storage/info/config/retroarch.cfg).
  std::vector<std::string> infos = {joinPath(share_, "info")};
  for (std::string& info : storageFolders("info")) infos.push_back(std::move(info));
  for (const std::string& info : infos) {
    settingsPath = joinPath(info, kSettings);
    if ((settings = readSettingsIfThere(settingsPath, setup.problems))) break;
  }
  const RetroArchSaves saves =
      settings ? retroArchSaves(*settings, dirName(settingsPath), homeFolder()) : RetroArchSaves{};
  if (auto byCore = savesByCore(saves, true, settingsPath, setup.problems)) {
    for (std::string& folder : onCards(saves.directory.empty() ? std::string(kDefaultSaves) : saves.directory)) {
      setup.saves.push_back(SavesFolder{.path = std::move(folder), .byCore = *byCore, .splitCores = {}});
    }
  }
  // Where muOS has kept the user's assignments of cores to folders, newest first: its
  // own storage's info/content (2601.1) and info/core (2508.1), before that the
  // storage folder info/core of a card (MustardOS/frontend common/options.h
  // INFO_CON_PATH, INFO_COR_PATH).
  std::vector<std::string> assignments = {joinPath(share_, "info/content"), joinPath(share_, "info/core")};
  for (const std::string& info : storageFolders("info")) assignments.push_back(joinPath(info, "core"));
  // A system whose folders the user gave one core keeps its new saves in that core's
  // folder; the others in the cores muOS has long given them.
  std::map<std::string, std::set<std::string>> assignedCores;
  for (const std::string& card : withGames ? cards_ : std::vector<std::string>{}) {
    for (AssignedFolder& f : muosSystemFolders(cleanPath(joinPath(card, "ROMS")), assignments)) {
      if (!f.core.empty()) assignedCores[f.folder.system].insert(std::move(f.core));
      setup.roms.push_back(std::move(f.folder));
    }
  }
  for (const auto& [system, cores] : assignedCores) {
    if (cores.size() == 1) setup.defaultCores.push_back(DefaultCore{system, *cores.begin()});
  }
  for (const auto& [system, core] : kDefaultCores) {
    if (!assignedCores.contains(std::string(system))) {
      setup.defaultCores.push_back(DefaultCore{std::string(system), std::string(core)});
    }
  }
  return setup;
}

// muOS starts a game from its last state unless told otherwise: its shipped
// retroarch.cfg turns savestate_auto_load on, and the frontend skips it for one launch
// by its setting "Content Save State Launch" (key visual/launch_swap: Press A, Hold A,
// Load State, Start Fresh) in Configuration > Customisation (MustardOS/frontend
// module/muxcustom.c; MustardOS/internal share/info/config/retroarch.cfg).
std::string MuOS::Caution() const {
  return "muOS loads a game's save state as it starts, which can undo a synced save: in Configuration > "
         "Customisation, set Content Save State Launch to Start Fresh.";
}

// muOS runs the user's init scripts from one MUOS/init: the second card's when that
// card holds the folder (even empty), else the first card's, which muOS makes when it is
// missing (MustardOS/internal script/device/bind.sh: PRIORITY_LOCS with init, SD2 then
// SD1; script/system/user_init.sh runs each *.sh there while Advanced Settings, User
// Init Scripts is on). The card the app is on does not matter, and a MUOS/init made on
// the second card would hide the first card's scripts: the hook goes where muOS looks.
BootHook MuOS::Boot(const std::string&, const std::string& root) const {
  const std::string second = joinPath(root, "mnt/sdcard/MUOS/init");
  const std::string init = isDirectory(second) ? second : joinPath(root, "mnt/mmc/MUOS/init");
  return bootHook(BootRunner::initScripts, joinPath(init, "quorvane.sh"), joinPath(root, "run/quorvane-init-ran"));
}

std::shared_ptr<MuOS> NewMuOS(std::vector<std::string> cards) { return std::make_shared<MuOS>(std::move(cards)); }

}  // namespace quorvane::firmware
