// The command table and the process entry. It sits above the command-line roles (cli)
// and the app, which never reach up to it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::commands {

// Runs the command named by `first` (the first argument, empty when none) with the data
// directory `dir`. Unknown names fail with "unknown command %q (use: daemon, sync, version)".
Status runCommand(std::string_view first, const std::string& dir);

// The whole start-up: data directory, log, start line, command, exit status.
int runMain(const std::vector<std::string>& args);

}  // namespace quorvane::commands
