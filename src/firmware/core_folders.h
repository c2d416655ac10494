// Saves where RetroArch's settings keep them in one folder per core
// (<saves>/<core name>/<game stem>.srm) or all in one folder (<saves>/<game stem>.srm):
// muOS, Spruce, RetroArch on a PC, EmuDeck. Neither folder names a system, so a save's
// system is that of its game, found below the ROM folders, else the only one its core
// runs. A save that could belong to games of two systems is reported, never guessed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/firmware.h"
#include "firmware/layout_parts.h"
#include "firmware/retroarch_cfg.h"

namespace quorvane::firmware {

// A folder where RetroArch puts saves.
struct SavesFolder {
  std::string path;
  bool byCore = true;  // one folder per core below it; else the saves lie in it
  // Cores whose saves the firmware keeps in "<core>-64" or "<core>-32" beside "<core>",
  // binding that folder over "<core>" only while the emulator runs (Spruce): once one of
  // them exists it holds the saves, and "<core>" holds old copies at most.
  std::vector<std::string> splitCores;

  // The core whose saves the folder `name` below this one holds.
  std::string_view coreOf(std::string_view name) const;
  // True when the folder `name` below this one holds no saves of its own: the bare
  // folder of a split core whose suffixed folder exists.
  bool stale(std::string_view name) const;
};

// The core a firmware runs a system's games with when nothing on the device says
// otherwise.
struct DefaultCore {
  std::string system;
  std::string core;
};

// Where saves and games are, as a firmware's settings say at one moment.
struct CoreFolderSetup {
  // In precedence order: of files with one remote path, one in an earlier folder wins,
  // and a save new to the device goes below the first that exists.
  std::vector<SavesFolder> saves;
  // The folders of games, in precedence order (the first game found with a stem wins).
  std::vector<SystemFolder> roms;
  // False where the games cannot be found (a PC keeps them anywhere): a save's system
  // then comes from its core alone, and a save new to the device goes only into the
  // one core folder that already holds saves of its system.
  bool gamesKnown = true;
  std::vector<DefaultCore> defaultCores;
  // What the settings ask for that is not followed, one line each for the pass's report.
  std::vector<std::string> problems;
};

// A look at a device laid out so. Its save folders are walked, and its games indexed,
// at the look's first need of them; the saves, their systems and the places of new
// saves all come from that one walk.
//
// LocalPath(system/name) needs the game of that system and stem (where games are
// known) still on its card, and gives:
//  - the folder that already holds the one file with this remote path, else
//  - in a flat layout, the first saves folder that is there (where games are known);
//  - in folders by core, the one core folder holding this system's saves (of several,
//    the one below the first saves folder), else the firmware's default core for the
//    system (among those folders when there are several; where games are known);
// never a place that the walk could not give a system, nor one where the folder holds
// the name in another letter case (on FAT it is the same file), nor below a saves folder
// that is not there (a pulled card leaves a bare mount point).
std::unique_ptr<Layout> coreFolderLayout(CoreFolderSetup setup);

// The settings in `path`; none when no file is there. A file that is there but cannot
// be read adds a line to `problems` and gives none: the firmware's defaults stand.
std::optional<RetroArchConfig> readSettingsIfThere(const std::string& path, std::vector<std::string>& problems);

// Whether the settings `saves` (from the file `settingsPath`) sort saves by core, with
// `byCoreByDefault` where they do not say; none where they keep saves in a way this
// program does not follow (next to their games, by the games' folders), which adds a
// line to `problems`.
std::optional<bool> savesByCore(const RetroArchSaves& saves, bool byCoreByDefault, std::string_view settingsPath,
                                std::vector<std::string>& problems);

// The folders of `roms` that name a system on the one table, each with that system;
// other folders, links and hidden folders are left out.
std::vector<SystemFolder> knownSystemFolders(const std::string& roms);

// The user's home folder: $HOME, else the password database's, else "/".
std::string homeFolder();

// A firmware whose RetroArch keeps saves in core folders or in one folder.
class CoreFolderFirmware : public Firmware {
 public:
  std::unique_ptr<Layout> Look() const final;
  // Every saves folder the settings name now, there or not.
  std::vector<std::string> SaveRoots() const final;

  // Where saves are now, and the folders of games when `withGames` (a look needs them,
  // a watch of the saves does not), as the firmware's settings say; read at every call.
  virtual CoreFolderSetup setup(bool withGames) const = 0;
};

}  // namespace quorvane::firmware
