// The systemd unit that runs "<exe> daemon" at every boot and restarts it when it
// ends. Everything goes through the systemctl found on the executable search path.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::service {

inline constexpr std::string_view unitName = "quorvane.service";
inline constexpr std::string_view unitFolder = "/etc/systemd/system";

// True when systemctl is on the search path and the process runs as root: only then
// can a unit be installed.
bool Supported();

// True when the unit file can be read and names `exe` followed by " daemon" anywhere.
// An unreadable or missing file gives false.
bool Installed(const std::string& exe);

// Writes the unit for `exe` with one Environment line per entry of `env`, then runs
// "systemctl daemon-reload" and "systemctl enable --now quorvane.service". A failed
// write runs no systemctl; a failed reload skips the enable.
Status Install(const std::string& exe, const std::map<std::string, std::string>& env);

// Asks systemd to restart the unit; the outcome is ignored, since a unit that does not
// exist yet is started by the Install that follows.
void Restart();

// The same operations on another unit folder, so that tests can stand in for
// /etc/systemd/system.
bool installedIn(const std::string& folder, const std::string& exe);
Status installIn(const std::string& folder, const std::string& exe, const std::map<std::string, std::string>& env);

// The complete unit text for `exe` and `env`.
std::string unitText(const std::string& exe, const std::map<std::string, std::string>& env);

// The first executable file called `name` in the folders of $PATH.
std::optional<std::string> lookPath(std::string_view name);

}  // namespace quorvane::service
