// The app's start task: link the handheld when it has no token (a code and a QR code
// on screen, confirmed by the user on a phone), set up the background service, and
// run the first sync while the user watches.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "app/screen.h"
#include "base/context.h"
#include "base/error.h"
#include "device/clock.h"
#include "device/config.h"
#include "firmware/firmware.h"
#include "boot/background.h"
#include "boot/systemd_unit.h"

namespace quorvane::app {

// Waits `d`, or less when ctx ends first. Reports neither: callers test ctx.
void sleep(const Context& ctx, std::chrono::milliseconds d);

// What the start task uses of the system, replaceable in tests: the background
// service, the waits, the wall clock and the pairing requests' time-out.
struct Hooks {
  std::function<bool()> supported = [] { return boot::Supported(); };
  std::function<bool(const boot::UnitSpec&)> installed = boot::Installed;
  std::function<Status(const boot::UnitSpec&)> install = boot::Install;
  std::function<void()> restartService = boot::Restart;
  // True when the background service runs at start only once the user turns a setting
  // of the firmware's on (muOS's User Init Scripts).
  std::function<bool()> waitsForSetting = [] { return false; };
  std::function<void(const Context&, std::chrono::milliseconds)> wait = sleep;
  std::function<device::WallTime()> now = [] { return std::chrono::system_clock::now(); };
  std::chrono::milliseconds requestTimeout = api::kDefaultTimeout;
};

// What runs the daemon at start for the program at `exe`, as the firmware's `hook`
// says: the system's systemd unit (/etc/systemd/system, below `root`, which stands for
// "/"), the user's unit ($XDG_CONFIG_HOME/systemd/user, its manager found through
// $XDG_RUNTIME_DIR), a block in the hook's boot script, or the hook's script of its
// own; nothing for none.
std::unique_ptr<boot::Background> backgroundFor(const firmware::BootHook& hook, const std::string& exe,
                                                const std::string& root = "/");

// Hooks whose background service is `bg`.
Hooks hooksFor(std::shared_ptr<boot::Background> bg);

// The variables the daemon must see as the app does, handed on to the background
// service each when set and not empty: everything the network, firmware and data code
// read. Folders and files among them are handed on as absolute paths, since the daemon
// runs from another folder.
inline constexpr std::string_view daemonVariables[] = {
    "QUORVANE_SERVER", "QUORVANE_EXTRA_CA", "QUORVANE_DATA", "QUORVANE_FIRMWARE", "QUORVANE_CARDS",
};
// The variables only the app reads (its window, its screenshots), not handed on.
inline constexpr std::string_view appOnlyVariables[] = {"QUORVANE_WINDOW", "QUORVANE_SCREENSHOT"};

// The unit for `exe` as this app runs: the daemonVariables it is started with, and
// the folders the daemon works in (its own, the data folder, the cards).
boot::UnitSpec backgroundUnit(const std::string& exe);

// After a failed StartPairing, the next attempt comes this much later.
inline constexpr std::chrono::seconds pairingRetryWait{5};
// The wait before each poll: the service's intervalSeconds, kept within these bounds
// (a huge value would overflow the clock, a tiny one would flood the service).
inline constexpr std::chrono::seconds minPollInterval{2};
inline constexpr std::chrono::seconds maxPollInterval{60};

// The poll interval for a pairing's intervalSeconds.
std::chrono::seconds pollInterval(int64_t intervalSeconds);

// The background notes.
inline constexpr std::string_view noteUnsupported =
    "Open Quorvane to sync: this firmware can't run it in the background yet.";
inline constexpr std::string_view noteInstalled = "Syncs in the background, a few seconds after you save.";
inline constexpr std::string_view noteInstallFailed = "Couldn't start background sync. Open Quorvane to sync.";
// Installed and running, but the firmware runs it at start only once a setting is on.
// No longer than the other notes, so that it fits the screen's one line.
inline constexpr std::string_view noteNeedsUserInit =
    "Background sync ends at restart: turn on Configuration > General Settings > Advanced Settings > User Init "
    "Scripts.";
// In place of the note when the new link could not be written to config.json: this
// run still syncs with it, but no later run and no daemon can.
inline constexpr std::string_view noteSignInNotSaved = "Couldn't save the sign-in. Open Quorvane again to link it.";

// The outcome of a completed link.
struct Linked {
  device::Config config;              // the new token and device name, Server empty
  std::optional<Error> saveFailed;  // why config.json could not be written, if it could not
};

// Pairs the handheld with an account: shows a new pairing's code, polls until the user
// confirms it (a new code when it expires; the offline screen and a new attempt every
// 5 seconds while the service cannot be reached or answers nonsense; a note under the
// code while polls fail), then, with the
// screen already showing the first pass's start (busy), drops the old sync state,
// stores the link, logs "linked as %q" and restarts a running background service.
// Fails only with ctx's error when the app is left while pairing; nothing is saved
// then.
ErrorOr<Linked> link(const Context& ctx, const std::string& dir, Screen& screen, const Hooks& hooks);

// Makes sure the background service runs this executable when the device can have
// one, and returns the note that says how the handheld syncs in the background.
std::string prepareBackground(const Hooks& hooks);

// prepareBackground, with its note put on the screen.
void setUpBackground(Screen& screen, const Hooks& hooks);

// The body of the start task: link when not linked (returning at once when the app is
// left while pairing), set up the background service, run the first sync.
void linkThenSync(const Context& ctx, const std::string& dir, std::shared_ptr<firmware::Firmware> fw, Screen& screen,
                  const Hooks& hooks);

}  // namespace quorvane::app
