// ROCKNIX: games under <root>/roms/<system folder>/... (/storage/roms, where the second
// card's roms also appear), and RetroArch's save RAM beside the game it belongs to
// (<stem>.srm, <stem>.rtc), so a save is only a save with its game beside it: a stray
// .srm is left alone. States go to roms/savestates and are not synced.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "firmware/firmware.h"

namespace quorvane::firmware {

class Rocknix final : public Firmware {
 public:
  // The roots as given, in precedence order; those without a roms folder are left out
  // by each look until one appears.
  explicit Rocknix(std::vector<std::string> roots) : candidates_(std::move(roots)) {}

  std::string Name() const override { return "ROCKNIX"; }
  // Executables in /storage/.config/autostart/ run at every boot; they sit on the
  // storage the user and the app write anyway, so nothing of the system is changed.
  BootHook Boot(const std::string& exe, const std::string& root) const override;
  std::unique_ptr<Layout> Look() const override;
  std::string Caution() const override;
  // <root>/roms of every root given: the saves lie among the games.
  std::vector<std::string> SaveRoots() const override;

  // The roots with a roms folder now, in precedence order.
  std::vector<std::string> roots() const;

 private:
  std::vector<std::string> candidates_;
};

std::shared_ptr<Rocknix> NewRocknix(const std::vector<std::string>& roots);

// Whether the system below `root` is ROCKNIX: its os-release says so.
bool rocknixDetected(const std::string& root);

}  // namespace quorvane::firmware
