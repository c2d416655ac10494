// The Anbernic stock firmware: games under <card>/Roms/<ROM folder>/..., their saves
// under <card>/saves_RA/Roms/<ROM folder>/..., mirroring the game's folders.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/firmware.h"
#include "firmware/systems.h"

namespace quorvane::firmware {

class Anbernic final : public Firmware {
 public:
  // The cards as given, in precedence order; those without a Roms folder are left out
  // by each look until one appears.
  explicit Anbernic(std::vector<std::string> cards) : candidates_(std::move(cards)) {}

  std::string Name() const override { return "Anbernic stock"; }
  std::unique_ptr<Layout> Look() const override;
  std::vector<std::string> SaveRoots() const override;

  // The cards with a Roms folder now, in precedence order.
  std::vector<std::string> cards() const;

 private:
  std::vector<std::string> candidates_;
};

std::shared_ptr<Anbernic> NewAnbernic(const std::vector<std::string>& cards);

}  // namespace quorvane::firmware
