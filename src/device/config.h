// config.json: whether, and as what, this handheld is linked to an account.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace quorvane::device {

struct Config {
  std::string Server;      // the service address when written; only recognises a stale file
  std::string Token;       // the device's API key; empty means not linked
  std::string DeviceName;  // the account's name for this handheld; kept when unlinked
};

inline bool linked(const Config& cfg) { return !cfg.Token.empty(); }

// config.json holds three short texts; a larger file is not one.
inline constexpr std::size_t kMaxConfigFile = 1u << 20;

// Reads dir/config.json. Never fails: a missing, unreadable or broken file gives an
// empty Config, and so does a file written for another service address than server().
// It is read only when it is a regular file of at most kMaxConfigFile bytes (never
// through a link, never waiting on a pipe); other reasons than a missing file are logged.
Config loadConfig(const std::string& dir);

// Writes cfg (its Server replaced by server()) to dir/config.json through a temporary
// file of its own (dir/config.json.tmp-<random>), mode 0600, replacing the old file in
// one step; two writers at once never touch each other's temporary file.
Status saveConfig(const std::string& dir, const Config& cfg);

}  // namespace quorvane::device
