// What every role that runs sync passes does the same way: the firmware adapter, the
// engine over the service client, the pass itself with its lock, its log line and the
// sign-out of a device turned off on the website.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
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

// How a role runs its passes.
struct PassOptions {
  // Called once when another pass (the daemon's, the app's, a `sync`) holds the pass
  // lock and this one waits for it; absent means none.
  std::function<void()> waitingForOtherPass = nullptr;
  // Called with (done, total) as the pass goes (see Engine::Progress); absent means none.
  std::function<void(int, int)> progress = nullptr;
  // A completed pass is logged when it uploaded, downloaded, met a conflict or an
  // error; one that did none of these only with this set (the daemon's is not).
  bool logQuietPass = true;
  // Whether a device turned off on the website is signed out (see signOut); the
  // `sync` command leaves the configuration as it is.
  bool signOutWhenTurnedOff = true;
};

// One pass of cfg's link over the data folder `dir` and the firmware `fw`: waits for
// any other pass to end (while ctx lasts), runs the engine, logs a completed pass with
// logResult, and signs the device out when the service says it was turned off. Returns
// the engine's outcome; a failure is the caller's to report.
ErrorOr<engine::Result> runPass(const Context& ctx, const std::string& dir, const Config& cfg,
                                std::shared_ptr<firmware::Firmware> fw, const PassOptions& options = {});

// What follows a pass refused because the device was turned off on the website: logs
// "signed out on the website" and writes config.json without the token, keeping the
// device name. When that write fails (a card remounted read-only) it logs "signing
// out: ..." and the device still reads as linked.
void signOut(const std::string& dir, const Config& cfg);

}  // namespace quorvane::device
