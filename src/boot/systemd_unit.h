// The systemd unit that runs "<exe> daemon" at every boot (or, for the user's own
// manager, every login) and restarts it when it ends. Everything goes through the
// systemctl found on the executable search path.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::boot {

inline constexpr std::string_view unitName = "quorvane.service";
inline constexpr std::string_view unitFolder = "/etc/systemd/system";

// What the unit is made of.
struct UnitSpec {
  std::string exe;                         // absolute path of the program to run as "<exe> daemon"
  std::map<std::string, std::string> env;  // one Environment line each
  // Folders the daemon works in (its own, the data folder, the cards): the unit is
  // ordered after the mounts that hold them, so that at shutdown it ends before they
  // are unmounted.
  std::vector<std::string> mountsFor;
  bool operator==(const UnitSpec&) const = default;
};

// True when the process runs as root, systemctl is on the search path and systemd runs
// as the system's service manager (it keeps /run/systemd/system while it does): only
// then can a unit be installed and started. A firmware that ships systemctl but boots
// with another init would otherwise be told that its saves sync in the background.
bool Supported();
// The same with systemd's runtime folder looked for under `root` instead of "/".
bool supportedUnder(const std::string& root);

// True when the unit file holds exactly the text Install writes for `spec` and
// systemd reports the unit enabled ("systemctl is-enabled"). A unit that was written
// but never enabled (the app left in the middle of installing it), one written for
// another executable, other variables or in an older form gives false, so that the
// caller installs it again.
bool Installed(const UnitSpec& spec);

// Writes the unit for `spec`, then runs "systemctl daemon-reload" and "systemctl
// enable --now quorvane.service". A failed write runs no systemctl; a failed reload
// skips the enable; when either fails, the unit file is removed again, so that the
// next start retries. `spec.exe` must be an absolute path; values that systemd cannot
// carry (a NUL, bytes that are not UTF-8 in a variable, a variable name that is no
// name) are refused rather than written.
Status Install(const UnitSpec& spec);

// Asks systemd to restart the unit; the outcome is ignored, since a unit that does not
// exist yet is started by the Install that follows.
void Restart();

// The same operations on another unit folder, so that tests can stand in for
// /etc/systemd/system.
bool installedIn(const std::string& folder, const UnitSpec& spec);
Status installIn(const std::string& folder, const UnitSpec& spec);

// Stops and disables the unit ("systemctl disable --now", whose failure is ignored:
// systemd may never have known it), removes its file and runs "systemctl
// daemon-reload". Removing a unit that is not there succeeds.
Status removeIn(const std::string& folder);

// The same for the user's own service manager ("systemctl --user"), which needs no
// root: a PC or a Steam Deck. The unit lives in `folder` (userUnitFolder()), created
// when missing, and is wanted by default.target, so that it runs while the user is
// logged in.
std::string userUnitText(const UnitSpec& spec);
bool userInstalledIn(const std::string& folder, const UnitSpec& spec);
Status userInstallIn(const std::string& folder, const UnitSpec& spec);
Status userRemoveIn(const std::string& folder);
void userRestart();
// True when this process is not root, systemctl is on the search path and the user's
// manager runs (it keeps `runtimeDir`/systemd, `runtimeDir` being $XDG_RUNTIME_DIR).
bool userSupportedWith(const char* runtimeDir);
// $XDG_CONFIG_HOME/systemd/user, else $HOME/.config/systemd/user.
std::string userUnitFolder();

// The complete unit text for `spec`. Every path and value is quoted and escaped for
// systemd, so that it reads back exactly as given: "%" and "$" escaped,
// Environment="NAME=value". The program is started by `sh -c '...' sh PATH`, which
// waits until PATH is an executable file (a card mounted late) and then becomes it:
// the shell never parses the path.
std::string unitText(const UnitSpec& spec);

// The names of the mount units that hold `paths`, as systemd derives them (the path's
// own mount and those of every folder above it, "/" left out), each once, in the
// order first met. Paths that are not absolute or that hold "." or ".." components
// give none.
std::vector<std::string> mountUnitsFor(const std::vector<std::string>& paths);

// systemd's escaping of a path into a unit name's stem ("/mnt/My Apps" gives
// "mnt-My\x20Apps").
std::string systemdEscapePath(std::string_view path);

// An ExecStart= value that runs `exe` with `args`, each read back by systemd exactly as
// given: the program in double quotes (or, where systemd refuses it as a program name,
// handed to a shell as its argument), the arguments quoted with "%" and "$" escaped.
// `exe` must be absolute and hold no NUL.
std::string commandLine(const std::string& exe, const std::vector<std::string>& args);

// How a command ended and what it wrote.
struct CommandOutput {
  int exitStatus = -1;  // -1 when the child was ended by a signal
  int signal = 0;
  std::string output;  // standard output and standard error, interleaved as written
};

// Runs `program` (an absolute path) with `args`, its input /dev/null, and waits for it,
// collecting both outputs through one pipe so that they keep the order in which the
// child wrote them. Fails only when the child cannot be started; a non-zero exit is
// part of the result. Whatever the child leaves running in the background must let go
// of its outputs, or this waits for it too.
ErrorOr<CommandOutput> runCollecting(const std::string& program, const std::vector<std::string>& args);

// The first executable file called `name` in the absolute folders of $PATH (an empty or
// relative element is not the current folder here: the caller runs as root).
std::optional<std::string> lookPath(std::string_view name);

}  // namespace quorvane::boot
