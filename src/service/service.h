// The systemd unit that runs "<exe> daemon" at every boot and restarts it when it
// ends. Everything goes through the systemctl found on the executable search path.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::service {

inline constexpr std::string_view unitName = "quorvane.service";
inline constexpr std::string_view unitFolder = "/etc/systemd/system";

// True when systemctl is on the search path and the process runs as root: only then
// can a unit be installed.
bool Supported();

// True when the unit file can be read and has the ExecStart line that Install writes
// for `exe`. An unreadable or missing file, or a unit written for another path or in
// an older form, gives false, so the caller installs the unit again.
bool Installed(const std::string& exe);

// Writes the unit for `exe` with one Environment line per entry of `env`, then runs
// "systemctl daemon-reload" and "systemctl enable --now quorvane.service". A failed
// write runs no systemctl; a failed reload skips the enable; when either fails, the
// unit file is removed again, so that Installed is false and the next start retries. `exe` must be an absolute
// path; values that systemd cannot carry (a NUL, bytes that are not UTF-8 in a
// variable, a variable name that is no name) are refused rather than written.
Status Install(const std::string& exe, const std::map<std::string, std::string>& env);

// Asks systemd to restart the unit; the outcome is ignored, since a unit that does not
// exist yet is started by the Install that follows.
void Restart();

// The same operations on another unit folder, so that tests can stand in for
// /etc/systemd/system.
bool installedIn(const std::string& folder, const std::string& exe);
Status installIn(const std::string& folder, const std::string& exe, const std::map<std::string, std::string>& env);

// The complete unit text for `exe` and `env`. Every path and value is quoted and
// escaped for systemd, so that it reads back exactly as given: the program path in
// double quotes (or, where systemd refuses it as a program name, handed to a shell as
// its argument), "%" and "$" escaped, Environment="NAME=value". The start check runs
// `sh -c '... "$1" ...' sh PATH`, so the shell never parses the path.
std::string unitText(const std::string& exe, const std::map<std::string, std::string>& env);

// An ExecStart= value that runs `exe` with `args`, each read back by systemd exactly as
// given: the program in double quotes (or, where systemd refuses it as a program name,
// handed to a shell as its argument), the arguments quoted with "%" and "$" escaped.
// `exe` must be absolute and hold no NUL.
std::string commandLine(const std::string& exe, const std::vector<std::string>& args);

// The first executable file called `name` in the absolute folders of $PATH (an empty or
// relative element is not the current folder here: the caller runs as root).
std::optional<std::string> lookPath(std::string_view name);

}  // namespace quorvane::service
