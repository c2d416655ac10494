// Knulli and Batocera, which it forks and whose layout it keeps: everything lies under
// one folder (/userdata: the SHARE partition of card 1, or all of card 2; one at a time).
// Games are in <root>/roms/<system folder>/..., at any depth; RetroArch keeps their save
// RAM flat in <root>/saves/<system folder>/<stem>.srm whatever folder the game is in.
// The firmware writes those settings into RetroArch's at every launch, so the layout is
// fixed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "firmware/firmware.h"

namespace quorvane::firmware {

class Knulli final : public Firmware {
 public:
  // `name` is the firmware's ("Knulli" or "Batocera"); `roots` as given, in precedence
  // order; those without a roms folder are left out by each look until one appears.
  Knulli(std::string name, std::vector<std::string> roots) : name_(std::move(name)), candidates_(std::move(roots)) {}

  std::string Name() const override { return name_; }
  // No systemd: BusyBox init runs /userdata/system/custom.sh with "start" at boot.
  BootHook Boot(const std::string& exe, const std::string& root) const override;
  std::unique_ptr<Layout> Look() const override;
  // <root>/saves of every root given.
  std::vector<std::string> SaveRoots() const override;

  // The roots with a roms folder now, in precedence order.
  std::vector<std::string> roots() const;

 private:
  std::string name_;
  std::vector<std::string> candidates_;
};

std::shared_ptr<Knulli> NewKnulli(const std::vector<std::string>& roots);
std::shared_ptr<Knulli> NewBatocera(const std::vector<std::string>& roots);

// Whether the system below `root` is Knulli: its os-release says so, or (newer builds)
// usr/share/knulli/knulli.version is there.
bool knulliDetected(const std::string& root);
// Whether it is Batocera: usr/share/batocera/batocera.version, and not Knulli (which
// may keep that file).
bool batoceraDetected(const std::string& root);

}  // namespace quorvane::firmware
