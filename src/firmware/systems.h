// Look-ups in the one table of systems (system_names.h). The service's folders are named
// by the stock firmware's ROM folders, else by Batocera's; every other firmware's folder
// names, tags and cores map onto the same names, so that a save continues under the
// same remote path whichever firmware (or PC) made it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::firmware {

// These two turn the names of a firmware's folders into systems, and are the only ones
// that do; a folder whose name gives no usable system (usableSystem in firmware.h)
// gives none, and holds no system's games or saves.

// The system of a stock ROM folder (any letter case): the stock table ("MD" is
// "genesis", "FC" and "NES" are "nes"), else the folder name lower-cased.
std::optional<std::string> anbernicSystem(std::string_view folder);

// The system that a firmware's name for it stands for, ignoring case: a stock folder
// name, a system's name itself, or a name in any firmware's column ("megadrive" and
// "genesis" are "genesis", "pcengine" is "tg16", "ngpc" is "neo-geo-pocket", the arcade
// sets "mame", "fbneo" and "neogeo" are "arcade", "sg-1000" is "sg1000"). None when the
// table does not know it.
std::optional<std::string> canonicalSystem(std::string_view name);

// canonicalSystem, else the name lower-cased, as the stock firmware names a folder it
// does not know.
std::optional<std::string> systemOf(std::string_view name);

// The systems a RetroArch core may run, by the name the core gives itself (its folder's
// name where saves are sorted by core), ignoring case; empty when the table does not
// know the core. Generous on purpose: a system too many only makes a save whose game
// is in two of them reported instead of guessed.
std::vector<std::string> coreSystems(std::string_view core);

}  // namespace quorvane::firmware
