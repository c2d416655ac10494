// The sync screen: one pass of the engine while the user watches, its progress, and
// its outcome in a few plain sentences.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/screen.h"
#include "base/context.h"
#include "base/error.h"
#include "device/clock.h"
#include "device/config.h"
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

// The outcome of a completed pass. The first line counts the saves ("5 saves: 2
// sent, 1 received"); the games running now follow in one line ("Zelda and Metroid
// sync when you close them.", a count past three names), then the conflicts.
// Headlines, first that applies: "Your Quorvane storage is full" (Amber) when a save
// was refused for want of room, with where to make some; "N saves didn't sync" (Red)
// with the first error (cut to fit); "Waiting for N games to close" (Amber) while
// saves wait for their games; otherwise "Up to date" (Green).
Summary summary(const engine::Result& result);

// The game's name of a remote save path: its last element without the extension
// ("gba/Advance Wars.srm" gives "Advance Wars").
std::string gameName(std::string_view path);

// The line for the games whose saves wait: each name once, in the engine's order, the
// first three named and the rest counted.
std::string waitingLine(const std::vector<std::string>& waiting);

// The screen while a pass starts: busy, the device's name, "Syncing…" and the hint B
// "Exit". The background note stays.
void showPassStarting(ScreenState& s, const std::string& deviceName);

// The line shown while another process's pass (the background sync) holds the lock.
inline constexpr std::string_view waitingForOtherPass = "Waiting for the background sync to finish…";

// The screen once a pass ended with `outcome`: busy cleared, the summary or the
// screen for the error, and the hints A "Sync again" and B "Exit". Turned off on the
// website: the hint A "Link again" instead. Other errors are said in words (see
// describe), `now` telling a wrong clock. Device name and note stay.
void showPassEnded(ScreenState& s, const ErrorOr<engine::Result>& outcome, device::WallTime now);

// One pass of `cfg`'s link on the calling thread (device::runPass), shown on `screen`
// from start to outcome. While another process's pass holds the lock, the screen says
// so; leaving the app ends that wait. When the service says the device was turned off,
// the token is dropped from config.json (the device name kept). After the first pass of the
// app's run that ends well, the firmware's caution, if it has one, is the last line. A completed pass is logged with
// logResult, a failed one as "sync failed: ...".
void syncNow(const Context& ctx, const std::string& dir, const device::Config& cfg,
             std::shared_ptr<firmware::Firmware> fw, Screen& screen,
             const std::function<device::WallTime()>& now = [] { return std::chrono::system_clock::now(); });

}  // namespace quorvane::app
