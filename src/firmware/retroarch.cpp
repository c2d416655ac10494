/*
 * Turns RetroArch configuration folders on a PC into the places its saves are kept. Each folder is
 * handled on its own and gives at most one SavesFolder, in the order of the list, while problems
 * from all of them gather in one setup.
 */
#include "firmware/retroarch.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/files.h"

namespace quorvane::firmware {

std::vector<std::string> retroArchFolders() {
  const std::string home = homeFolder();
  // An unset or empty variable also falls back to .config in the home folder.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative $XDG_CONFIG_HOME is ignored, as the XDG base directory rules say.
  const std::string config = xdg != nullptr && xdg[0] == '/' ? xdg : joinPath(home, ".config");
  return {cleanPath(joinPath(config, "retroarch")),
          cleanPath(joinPath(home, ".var/app/org.libretro.RetroArch/config/retroarch"))};
}

CoreFolderSetup DesktopRetroArch::setup(bool /*withGames: none are known*/) const {
  CoreFolderSetup setup;
  setup.gamesKnown = false;
  for (const std::string& folder : folders_) {
    const std::string settingsPath = joinPath(folder, "retroarch.cfg");
    struct stat st {};
    // lstat does not follow links, so a retroarch.cfg that is a dangling link still counts as
    // present and goes on to be read.
    if (::lstat(settingsPath.c_str(), &st) != 0) continue;
    auto settings = readSettingsIfThere(settingsPath, setup.problems);
    // Without settings the empty RetroArchSaves leaves `directory` empty, which selects
    // <folder>/saves below.
    const RetroArchSaves saves = settings ? retroArchSaves(*settings, folder, home_) : RetroArchSaves{};
    // RetroArch 1.16 and later sort saves by core unless told otherwise.
    if (auto byCore = savesByCore(saves, true, settingsPath, setup.problems)) {
      setup.saves.push_back(
          SavesFolder{.path = saves.directory.empty() ? cleanPath(joinPath(folder, "saves")) : saves.directory,
                      .byCore = *byCore,
                      .splitCores = {}});
    }
  }
  return setup;
}

std::shared_ptr<DesktopRetroArch> NewDesktopRetroArch(std::vector<std::string> folders) {
  return std::make_shared<DesktopRetroArch>(std::move(folders), homeFolder());
}

}  // namespace quorvane::firmware
