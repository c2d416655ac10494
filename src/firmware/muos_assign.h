// How muOS tells the system of a folder of games: the user's own assignment of a core
// to the folder first, its list of folder names per system next, the system table of
// every firmware last. A folder of games with no system of its own is looked into.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/layout_parts.h"

namespace quorvane::firmware {

// The system (on the stock table) of a folder muOS would name `folderName`: its alias
// lists match a name lower-cased without spaces, "-", "_" and "+". None for a name they
// do not list.
std::optional<std::string> muosAliasSystem(std::string_view folderName);

// The system (on the stock table) of one of muOS's system names ("Sony PlayStation");
// none for a system no other firmware shares.
std::optional<std::string> muosSystem(std::string_view muosName);

// A folder of games with its system, and the core the user's assignment runs it with:
// the name RetroArch gives the core and its folder of saves ("PCSX-ReARMed"); empty
// without an assignment, or for a core whose name is not known for sure.
struct AssignedFolder {
  SystemFolder folder;
  std::string core;
};

// The folders of games below `roms` (a card's ROMS) with their systems. `assignments`
// are the folders where muOS keeps the user's assignments, newest first: a folder's
// <assignments>/<path below ROMS>/core.cfg names its core's library on its first line
// and its system on its second.
std::vector<AssignedFolder> muosSystemFolders(const std::string& roms, const std::vector<std::string>& assignments);

}  // namespace quorvane::firmware
