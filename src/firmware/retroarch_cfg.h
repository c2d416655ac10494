// RetroArch's settings file (retroarch.cfg), as far as it decides where saves go. Where a
// firmware keeps a live retroarch.cfg (muOS, Spruce, a PC, EmuDeck), its adapter reads
// the settings from it rather than trust the firmware's defaults.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::firmware {

// The settings of a retroarch.cfg: each `key = "value"` line (the quotes optional),
// later lines winning; blank lines and "#" comments skipped. A file larger than a
// settings file ever is (1 MiB) is refused, as anything but a regular file is.
using RetroArchConfig = std::map<std::string, std::string, std::less<>>;
ErrorOr<RetroArchConfig> readRetroArchConfig(const std::string& path);
RetroArchConfig parseRetroArchConfig(std::string_view text);

// Where RetroArch puts saves, as the settings say.
struct RetroArchSaves {
  // savefile_directory resolved: "~/" is the home folder (`home`), ":/" the folder that
  // holds retroarch.cfg; empty where the settings leave it to RetroArch ("default",
  // missing) and the caller's default applies.
  std::string directory;
  std::optional<bool> sortByCore;     // sort_savefiles_enable: <directory>/<core name>/
  std::optional<bool> sortByContent;  // sort_savefiles_by_content_enable: <directory>/<content folder>/
  std::optional<bool> inContentDir;   // savefiles_in_content_dir: next to the game
};

RetroArchSaves retroArchSaves(const RetroArchConfig& config, const std::string& configFolder,
                              const std::string& home);

}  // namespace quorvane::firmware
