// The Anbernic stock firmware: games under <card>/Roms/<ROM folder>/..., their saves
// under <card>/saves_RA/Roms/<ROM folder>/..., mirroring the game's folders.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/firmware.h"

namespace quorvane::firmware {

// The system name of a ROM folder: the fixed table for the firmware's folder names
// (any letter case), else the folder name lower-cased.
std::string anbernicSystem(std::string_view folder);

class Anbernic final : public Firmware {
 public:
  std::optional<std::string> LocalPath(std::string_view remote) const override;
  std::string Name() const override { return "Anbernic stock"; }
  Result<std::vector<Save>> Saves() const override;
  std::vector<std::string> Systems() const override;

  // Cards kept, in precedence order: those with a Roms folder.
  const std::vector<std::string>& cards() const { return cards_; }

 private:
  friend std::shared_ptr<Anbernic> NewAnbernic(const std::vector<std::string>& cards);
  void indexGames();

  std::vector<std::string> cards_;
  // system -> (lower-cased game stem -> folder where that game's saves belong)
  std::map<std::string, std::map<std::string, std::string>> games_;
};

// An adapter over the given cards (those without a Roms folder are dropped), with its
// game index built. The index is fixed for the adapter's life; saves are re-read on
// every Saves() call.
std::shared_ptr<Anbernic> NewAnbernic(const std::vector<std::string>& cards);

}  // namespace quorvane::firmware
