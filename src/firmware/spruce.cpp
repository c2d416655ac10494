#include "firmware/spruce.h"

#include "base/files.h"

namespace quorvane::firmware {

// Spruce's RetroArch loads a game's state as it starts unless its own setting says not
// to: the seeds of its live settings turn savestate_auto_load on, and the setting "RA:
// auto load state on launch" in Spruce's Emulator Settings rewrites it at each launch
// (spruceUI/spruceOS: RetroArch/platform/*.cfg.bak, spruce/scripts/emu/lib/ra_functions.sh,
// its raAutoLoad option).
std::string Spruce::Caution() const {
  return "Spruce loads a game's save state as it starts, which can undo a synced save: in Spruce's settings, "
         "under Emulator Settings, set \"RA: auto load state on launch\" to False.";
}

CoreFolderSetup Spruce::setup(bool withGames) const {
  // No default cores: which core Spruce gives each system is not known for sure, so a
  // save new to the card gets a place only once the card holds saves of its system.
  CoreFolderSetup setup;
  for (const std::string& card : cards_) {
    // While RetroArch runs, Spruce binds Saves/saves/<core>-64 (or -32, for a 32-bit
    // RetroArch) over Saves/saves/<core> for these cores, whose saves differ between the
    // two builds (spruceUI/spruceOS spruce/scripts/emu/lib/ra_functions.sh: CORE_LIST,
    // ready_architecture_dependent_states, stash_architecture_dependent_states).
    setup.saves.push_back(SavesFolder{.path = cleanPath(joinPath(card, "Saves/saves")),
                                      .byCore = true,
                                      .splitCores = {"PCSX-ReARMed", "RACE", "fake-08", "ChimeraSNES"}});
    if (!withGames) continue;
    for (SystemFolder& f : knownSystemFolders(cleanPath(joinPath(card, "Roms")))) setup.roms.push_back(std::move(f));
  }
  return setup;
}

std::shared_ptr<Spruce> NewSpruce(std::vector<std::string> cards) {
  return std::make_shared<Spruce>(std::move(cards));
}

}  // namespace quorvane::firmware
