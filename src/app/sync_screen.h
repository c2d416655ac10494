// The sync screen: one pass of the engine while the user watches, its progress, and
// its outcome in a few plain sentences.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/screen.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/config.h"
#include "engine/engine.h"
#include "firmware/firmware.h"
#include "ui/draw.h"

namespace quorvane::app {

// What summary makes of a pass.
struct Summary {
  std::string headline;
  ui::Color tone;
  std::vector<std::string> lines;
  bool operator==(const Summary&) const = default;
};

// The outcome of a completed pass: "Up to date" in Green when no save failed, else
// "N saves didn't sync" in Red; the lines are the counts ("5 saves: 2 sent, 1
// received"), one line per game that is running, the conflicts, and the first error
// (cut to fit).
Summary summary(const engine::Result& result);

// The game's name of a remote save path: its last element without the extension
// ("gba/Advance Wars.srm" gives "Advance Wars").
std::string gameName(std::string_view path);

// The screen while a pass starts: busy, the device's name, "Syncing…" and the hint B
// "Exit". The background note stays.
void showPassStarting(ScreenState& s, const std::string& deviceName);

// The screen once a pass ended with `outcome`: busy cleared, the summary or the
// screen for the error (turned off, needs a plan, anything else), the hints A "Sync
// again" and B "Exit" (B alone when turned off). Device name and note stay.
void showPassEnded(ScreenState& s, const Result<engine::Result>& outcome);

// One pass of `cfg`'s link on the calling thread, shown on `screen` from start to
// outcome. When the service says the device was turned off, the token is dropped
// from config.json (the device name kept). A completed pass is logged with logResult,
// a failed one as "sync failed: ...".
void syncNow(const Context& ctx, const std::string& dir, const cli::Config& cfg,
             std::shared_ptr<firmware::Firmware> fw, Screen& screen);

}  // namespace quorvane::app
