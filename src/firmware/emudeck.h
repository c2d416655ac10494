// EmuDeck (a Steam Deck, or a PC): ~/.config/EmuDeck/settings.sh names the games'
// folder (romsPath, games in <romsPath>/<system>/...) and the saves' (savesPath).
// RetroArch, the flatpak, keeps saves in <savesPath>/retroarch/saves, all in that one
// folder, unless its retroarch.cfg says otherwise.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "firmware/core_folders.h"

namespace quorvane::firmware {

class EmuDeck final : public CoreFolderFirmware {
 public:
  // `homes`: home folders in precedence order; "~" in a home's RetroArch settings is
  // that home.
  explicit EmuDeck(std::vector<std::string> homes) : homes_(std::move(homes)) {}

  std::string Name() const override { return "EmuDeck"; }
  // A PC or a Steam Deck: the user's own systemd, without root.
  BootHook Boot(const std::string&, const std::string&) const override { return bootHook(BootRunner::userSystemd); }
  // A home without settings.sh adds nothing.
  CoreFolderSetup setup(bool withGames) const override;

 private:
  std::vector<std::string> homes_;
};

// The value the last assignment `name=value` (or `export name=value`) in the shell
// script `text` gives `name`, read as text: the script is never run. A value is one word
// of plain text and quoted parts side by side; a leading "~" and "$HOME" stand for
// `home`, the folder the script belongs to. None when no line assigns it; an error when
// the last one needs the shell to tell its value (any other "$", a backquote, a
// backslash, "~user", a command after it).
ErrorOr<std::optional<std::string>> plainAssignment(std::string_view text, std::string_view name,
                                                    std::string_view home);

std::shared_ptr<EmuDeck> NewEmuDeck(std::vector<std::string> homes);

}  // namespace quorvane::firmware
