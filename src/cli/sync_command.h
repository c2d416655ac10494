// The one-shot `sync` command and the pieces every sync-running role shares.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "cli/config.h"
#include "engine/engine.h"
#include "firmware/firmware.h"

namespace quorvane::cli {

// An engine for `cfg`'s link: a service client for server() with cfg's token and the
// 60-second time-out, the given firmware and data directory, and the firmware's running
// processes.
engine::Engine newEngine(const std::string& dir, const Config& cfg, std::shared_ptr<firmware::Firmware> fw);

// The firmware adapter, or "this firmware isn't supported yet".
Result<std::shared_ptr<firmware::Firmware>> detect();

// Logs "sync: N saves, up [...], down [...], conflicts [...], waiting [...], errors [...]".
void logResult(const engine::Result& result);

// One sync pass from the command line: its counts on standard output, its result in
// the log. Fails when the device is not linked, the firmware is not supported or the
// pass fails; the configuration is never changed.
Status runSyncOnce(const std::string& dir);

}  // namespace quorvane::cli
