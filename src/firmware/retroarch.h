// RetroArch on a PC, installed natively or as a flatpak: saves where each configuration
// folder's retroarch.cfg puts them, by default <folder>/saves/<core name>/<stem>.srm.
// A PC keeps its games anywhere, so a save's system comes from its core alone: saves
// of cores that run several systems, and saves kept in one folder, are reported rather
// than guessed, and a save new to the PC goes only into the one core folder that
// already holds saves of its system.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "firmware/core_folders.h"

namespace quorvane::firmware {

class DesktopRetroArch final : public CoreFolderFirmware {
 public:
  // `folders`: RetroArch configuration folders in precedence order; `home` what "~"
  // stands for in their settings.
  DesktopRetroArch(std::vector<std::string> folders, std::string home)
      : folders_(std::move(folders)), home_(std::move(home)) {}

  std::string Name() const override { return "RetroArch"; }
  // A PC or a Steam Deck: the user's own systemd, without root.
  BootHook Boot(const std::string&, const std::string&) const override { return bootHook(BootRunner::userSystemd); }
  // A folder without retroarch.cfg is no RetroArch's and adds nothing.
  CoreFolderSetup setup(bool withGames) const override;

 private:
  std::vector<std::string> folders_;
  std::string home_;
};

// RetroArch's own configuration folders: $XDG_CONFIG_HOME/retroarch (when that is an
// absolute path, else ~/.config/retroarch), then the flatpak's.
std::vector<std::string> retroArchFolders();

std::shared_ptr<DesktopRetroArch> NewDesktopRetroArch(std::vector<std::string> folders);

}  // namespace quorvane::firmware
