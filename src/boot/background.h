// How "<exe> daemon" comes to run in the background on each kind of system: a systemd
// unit (the system's, or the user's own), a block in a boot script the system runs at
// every start, or a script of its own in a folder of such scripts. The app sees only
// the Background interface; which one a device gets is the firmware's choice.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "boot/systemd_unit.h"

namespace quorvane::boot {

// Whether the daemon can run in the background here.
enum class Readiness {
  unavailable,      // not on this system: the user syncs by opening the app
  ready,            // installed, it runs now and at every start
  waitsForSetting,  // installed, it runs now, but the system runs it at start only once
                    // the user turns a setting on (see Background::State)
};

class Background {
 public:
  virtual ~Background() = default;

  // Whether the daemon can run in the background on this device, as things are now.
  virtual Readiness State() const = 0;

  // True when what Install writes for `spec` is in place, byte for byte (and, for
  // systemd, enabled): anything else (nothing, an older form, another program or other
  // variables) gives false, so that the caller installs it again.
  virtual bool Installed(const UnitSpec& spec) const = 0;

  // Puts in place what runs `spec` at every start, replacing an earlier form, and
  // starts the daemon now. Installing twice leaves one copy. On failure (a read-only
  // card, a refused command) nothing half written stays behind.
  virtual Status Install(const UnitSpec& spec) = 0;

  // Takes out what Install put in place, leaving everything else as it was; removing
  // what is not there succeeds.
  virtual Status Remove() = 0;

  // Makes a running daemon start over (a new link, a new program); nothing when none
  // runs.
  virtual void Restart() = 0;
};

// The system's systemd unit in `folder` (/etc/systemd/system), when systemd runs as the
// service manager under `root` and this process is root.
std::unique_ptr<Background> systemUnit(std::string folder = std::string(unitFolder), std::string root = "/");

// The user's systemd unit in `folder` (userUnitFolder()), with the user's manager found
// through `runtimeDir` ($XDG_RUNTIME_DIR).
std::unique_ptr<Background> userUnit(std::string folder, std::string runtimeDir);

// The hook-based ones restart the daemons of `exe` (see stopDaemons).
//
// A block in the boot script at `script` (a "#!/bin/sh" file the system runs with
// "start" at boot and "stop" at shutdown), between two marker lines, put right below
// the script's first line so that an "exit" further down cannot skip it. The rest of
// the script stays byte for byte, its mode too, and Remove gives back exactly the file
// there was (its first line's line break, an empty file); a missing script is created;
// a script that is a symbolic link is edited in the file it links to.
std::unique_ptr<Background> bootScriptBlock(std::string script, std::string exe);

// A script of its own, `script`, in a folder of scripts that the system runs at boot
// only while a setting of the user's is on. Each run leaves `bootStamp` (in a folder
// emptied at every boot): without it, this boot ran no such script, and the state says
// so. An empty `bootStamp`: the folder's scripts run at every boot, no setting needed.
std::unique_ptr<Background> initScript(std::string script, std::string bootStamp, std::string exe);

// A service of the system's own: `script`, in the folder of user services that the
// system runs with "start" at boot and "stop" at shutdown (and "status" when asked),
// enabled by its name in the space-separated list `system.services=` of the settings
// file `settings`; the rest of that file stays byte for byte. A block of ours left in
// any of `formerHooks` (boot scripts an earlier install used, or that the system made
// a service of) is taken out, so that one boot never starts two daemons.
std::unique_ptr<Background> userService(std::string script, std::string settings, std::vector<std::string> formerHooks,
                                        std::string exe);

// The daemon does not run in the background here.
std::unique_ptr<Background> noBackground();

// The shell text that runs "<exe> daemon" in the background with `spec`'s variables,
// again 10 seconds after each end, until `spec.exe` is no longer an executable file
// (the app's folder removed): with no program it ends at once, so that a boot never
// waits on it. It returns at once in any case, keeping none of the boot's descriptors
// 0 to 9, and does nothing when called with "stop". Every value is quoted for the shell;
// `stamp`, when not empty, is written first. Fails for a relative path and for values
// holding a NUL or a line break (the block is found again by its lines).
ErrorOr<std::string> hookText(const UnitSpec& spec, std::string_view stamp);

// Sends SIGTERM to every process, other than this one, whose command line is `exe`
// followed by "daemon" (or an interpreter, then those two: `exe` a script), as the
// hook starts it; the hook's loop starts it again. `procDir` stands for /proc.
void stopDaemons(const std::string& exe, const std::string& procDir = "/proc");

}  // namespace quorvane::boot
