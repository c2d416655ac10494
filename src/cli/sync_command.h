// The one-shot `sync` command.
#pragma once

#include <string>

#include "base/error.h"

namespace quorvane::cli {

// One sync pass from the command line: its counts on standard output, its result in
// the log. Fails when the device is not linked, the firmware is not supported or the
// pass fails; the configuration is never changed.
Status runSyncOnce(const std::string& dir);

}  // namespace quorvane::cli
