// The Anbernic stock firmware: games under <card>/Roms/<ROM folder>/..., their saves
// under <card>/saves_RA/Roms/<ROM folder>/..., mirroring the game's folders.
#pragma once

#include <map>
#include <memory>
#include <cstdint>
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
  Result<SaveList> Saves() const override;
  std::vector<std::string> Systems() const override;
  std::vector<std::string> SaveRoots() const override;
  uint64_t Fingerprint() const override;

  // Cards kept, in precedence order: those with a Roms folder.
  std::vector<std::string> cards() const { return *cardList(); }

 private:
  struct Game {
    uint32_t folder;   // its entry in GameIndex::folders
    std::string file;  // the game file's name
  };
  // The games of the cards, built whole and then kept read-only, so a pass on another
  // thread keeps a consistent view while a new one is built.
  struct GameIndex {
    struct Folder {
      std::string games;  // a folder holding games
      std::string saves;  // where their saves belong
    };
    std::vector<Folder> folders;
    // system -> (lower-cased game stem -> the first game found with that stem)
    std::map<std::string, std::map<std::string, Game>> bySystem;
  };
  using Cards = std::vector<std::string>;
  friend std::shared_ptr<Anbernic> NewAnbernic(const std::vector<std::string>& cards);
  static std::shared_ptr<const Cards> findCards(const std::vector<std::string>& candidates);
  static std::shared_ptr<const GameIndex> indexGames(const Cards& cards);
  std::shared_ptr<const Cards> cardList() const;
  // The game index, built at its first use after a Refresh.
  std::shared_ptr<const GameIndex> games() const;
  static const Game* findGame(const GameIndex& index, std::string_view remote);

  std::vector<std::string> candidates_;  // the cards as given, before any was dropped
  mutable std::mutex mutex_;
  std::shared_ptr<const Cards> cards_;              // guarded by mutex_
  mutable std::shared_ptr<const GameIndex> games_;  // guarded by mutex_; null until needed
};

// An adapter over the given cards (those without a Roms folder are left out until a
// Refresh finds one). Saves are re-read on every Saves() call. The game index is built
// when first needed and again after each Refresh(), which also looks at the cards
// again; between passes, only the card list is kept.
std::shared_ptr<Anbernic> NewAnbernic(const std::vector<std::string>& cards);

}  // namespace quorvane::firmware
