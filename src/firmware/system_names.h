// The systems whose saves are synced, one row each: the name of the service's folder
// for it, and the names each firmware gives its folder of games, so that a save made on
// one firmware continues on another. Adding a firmware is adding a column.
#pragma once

#include <span>
#include <string_view>

namespace quorvane::firmware {

// One system. Each firmware's names are separated by spaces; empty where it has none.
struct SystemNames {
  std::string_view system;    // the service's folder: the stock firmware's name, else Batocera's
  std::string_view stock;     // the stock firmware's ROM folder
  std::string_view batocera;  // Batocera's and Knulli's folders below /userdata/roms
  std::string_view rocknix;   // ROCKNIX's folders below /storage/roms
  std::string_view muosName;  // muOS's names for the system (its assignments name it so), by "|"
  std::string_view muos;      // the folder names muOS assigns to it, as it matches them
  std::string_view spruce;    // Spruce's folders below Roms (its Emu tags)
  std::string_view minui;     // MinUI's tags, the part in parentheses of Roms/<Name (TAG)>
  std::string_view emudeck;   // EmuDeck's folders below its roms folder
};

std::span<const SystemNames> systemNames();

// True when `name` is one of the space-separated `names`, letter case aside.
bool namedIn(std::string_view names, std::string_view name);

}  // namespace quorvane::firmware
