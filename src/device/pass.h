// What every role that runs sync passes assembles the same way: the firmware adapter,
// the engine over the service client, and the log line of a pass.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "device/config.h"
#include "engine/engine.h"
#include "firmware/firmware.h"

namespace quorvane::device {

// An engine for `cfg`'s link: a service client for server() with cfg's token and the
// 60-second time-out, the given firmware and data directory, and the firmware's running
// processes.
engine::Engine newEngine(const std::string& dir, const Config& cfg, std::shared_ptr<firmware::Firmware> fw);

// The firmware adapter, or "this firmware isn't supported yet".
ErrorOr<std::shared_ptr<firmware::Firmware>> detect();

// Logs "sync: N saves, up [...], down [...], conflicts [...], waiting [...], errors [...]".
void logResult(const engine::Result& result);

}  // namespace quorvane::device
