// Spruce: on each card, games under Roms/<TAG>/... and saves in
// Saves/saves/<core name>/<game stem>.srm. Where Spruce keeps the settings file its
// RetroArch runs with is not known for sure, so none is read: the saves are where
// Spruce puts them by default.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "firmware/core_folders.h"

namespace quorvane::firmware {

class Spruce final : public CoreFolderFirmware {
 public:
  // `cards` in precedence order (/mnt/SDCARD on the device).
  explicit Spruce(std::vector<std::string> cards) : cards_(std::move(cards)) {}

  std::string Name() const override { return "Spruce"; }
  // What Spruce runs at boot is not known well enough to rely on.
  BootHook Boot(const std::string&, const std::string&) const override { return bootHook(BootRunner::none); }
  std::string Caution() const override;
  CoreFolderSetup setup(bool withGames) const override;

 private:
  std::vector<std::string> cards_;
};

std::shared_ptr<Spruce> NewSpruce(std::vector<std::string> cards);

}  // namespace quorvane::firmware
