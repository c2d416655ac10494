// The Anbernic stock firmware: games under <card>/Roms/<ROM folder>/..., their saves
// under <card>/saves_RA/Roms/<ROM folder>/..., mirroring the game's folders.
#pragma once

#include <map>
#include <memory>
#include <mutex>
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
  bool GameThere(std::string_view remote) const override;
  void Refresh() override;
  std::string Name() const override { return "Anbernic stock"; }
  Result<std::vector<Save>> Saves() const override;
  std::vector<std::string> Systems() const override;
  std::vector<std::string> SaveRoots() const override;
  uint64_t Fingerprint() const override;

  // Cards kept, in precedence order: those with a Roms folder.
  std::vector<std::string> cards() const { return index()->cards; }

 private:
  struct Game {
    std::string savesFolder;  // where this game's saves belong
    std::string path;         // the game file itself
  };
  // What the adapter knows of the cards, built whole and then swapped in, so a pass
  // on another thread keeps a consistent view while it is rebuilt.
  struct Index {
    std::vector<std::string> cards;
    // system -> (lower-cased game stem -> the first game found with that stem)
    std::map<std::string, std::map<std::string, Game>> games;
  };
  friend std::shared_ptr<Anbernic> NewAnbernic(const std::vector<std::string>& cards);
  static std::shared_ptr<const Index> buildIndex(const std::vector<std::string>& candidates);
  std::shared_ptr<const Index> index() const;
  const Game* findGame(const Index& index, std::string_view remote) const;

  std::vector<std::string> candidates_;  // the cards as given, before any was dropped
  mutable std::mutex mutex_;
  std::shared_ptr<const Index> index_;  // guarded by mutex_
};

// An adapter over the given cards (those without a Roms folder are left out until a
// Refresh finds one), with its game index built. Saves are re-read on every Saves()
// call; the cards and the game index on every Refresh().
std::shared_ptr<Anbernic> NewAnbernic(const std::vector<std::string>& cards);

}  // namespace quorvane::firmware
