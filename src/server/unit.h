// The systemd unit that runs the local service at every boot: written by
// `quorvane-server install-unit`, started by the administrator with systemctl.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::server {

inline constexpr std::string_view kUnitName = "quorvane-server.service";
inline constexpr std::string_view kSystemUnitFolder = "/etc/systemd/system";

struct UnitSettings {
  std::string exe;  // this program, absolute
  std::string dataDir, listen, publicURL, tlsCertFile, tlsKeyFile;  // as for the service
};

// The unit's text: every path and value quoted so that systemd reads it back exactly.
// Relative paths are made absolute against the current folder first.
ErrorOr<std::string> unitText(UnitSettings settings);

// Writes <unitFolder>/quorvane-server.service atomically; returns its path.
ErrorOr<std::string> writeUnit(const std::string& unitFolder, const UnitSettings& settings);

// The file this program runs from, as the kernel names it (links resolved): what a
// unit starts, and where the old name finds quorvane-server.
ErrorOr<std::string> runningExecutable();

}  // namespace quorvane::server
