#include "firmware/spruce.h"

#include "base/files.h"

namespace quorvane::firmware {

CoreFolderSetup Spruce::setup(bool withGames) const {
  // No default cores: which core Spruce gives each system is not known for sure, so a
  // save new to the card gets a place only once the card holds saves of its system.
  CoreFolderSetup setup;
  for (const std::string& card : cards_) {
    setup.saves.push_back(SavesFolder{cleanPath(joinPath(card, "Saves/saves")), true});
    if (!withGames) continue;
    for (SystemFolder& f : knownSystemFolders(cleanPath(joinPath(card, "Roms")))) setup.roms.push_back(std::move(f));
  }
  return setup;
}

std::shared_ptr<Spruce> NewSpruce(std::vector<std::string> cards) {
  return std::make_shared<Spruce>(std::move(cards));
}

}  // namespace quorvane::firmware
