// The background daemon: syncs a few seconds after saves change and have settled,
// every three minutes in any case, 30 seconds after a failure, and in release builds
// updates itself every six hours.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "base/tree_watch.h"
#include "device/config.h"
#include "engine/engine.h"
#include "firmware/firmware.h"

namespace quorvane::cli {

// The fingerprint of the saves: a digest of each save file's path, size and
// modification time (see Firmware::Fingerprint). Files that cannot be examined are
// left out.
using Snapshot = uint64_t;
Snapshot snapshot(const firmware::Firmware& fw);

// One update check: logs a failure as "update: ..." (and, when the clock is before
// this program's build, that the clock is wrong); after an installed update logs
// "updated; restarting" and replaces the process (or logs "restart: ..." and returns).
// False when the check failed.
bool updateAndRestart();

inline constexpr std::chrono::seconds pollInterval{5};
inline constexpr std::chrono::seconds unlinkedWait{180};
inline constexpr std::chrono::seconds periodicInterval{180};
inline constexpr std::chrono::seconds retryInterval{30};
inline constexpr std::chrono::seconds updateInterval{6 * 3600};
// After a failed check (no network yet at boot, a clock that is still wrong) the next
// comes this soon, not six hours later.
inline constexpr std::chrono::seconds updateRetryInterval{5 * 60};

// The daemon loop, with its clock, passes and update check replaceable so that tests
// drive hours of schedule in milliseconds.
class DaemonLoop {
 public:
  using Clock = std::chrono::steady_clock;
  struct Hooks {
    std::function<Clock::time_point()> now;
    // One pass for a linked configuration, as device::runPass runs it: it logs a pass
    // that did something and signs out a device turned off on the website.
    std::function<ErrorOr<engine::Result>(const device::Config&)> pass;
    // One update check; false when it failed.
    std::function<bool()> updateAndRestart;
    bool release = false;
    // Learn from the kernel's change notification whether the saves need looking at;
    // off, or when it cannot be had, every turn takes the fingerprint.
    bool notify = true;
  };

  DaemonLoop(std::string dir, std::shared_ptr<firmware::Firmware> fw, Hooks hooks);

  // One turn of the loop; returns how long to sleep before the next.
  Clock::duration turn();

 private:
  std::string dir_;
  std::shared_ptr<firmware::Firmware> fw_;
  Hooks hooks_;
  // The saves' fingerprint now: the previous one when the watch saw nothing happen.
  Snapshot look();
  // The fingerprint after a pass: the pass's own writes are not a change, so the
  // events they caused are dropped.
  Snapshot lookAfterPass();
  // Stops using the watch, saying why once.
  void giveUpWatching(const Error& why);
  // config.json as it is now, read again only when the file was replaced or changed
  // since the last turn (the app links anew, a pass signs the device out).
  const device::Config& currentConfig();

  // The five values kept across turns (the firmware is fw_).
  Clock::time_point nextUpdateCheck_ = Clock::time_point::min();
  Clock::time_point nextPeriodicSync_ = Clock::time_point::min();
  std::optional<Snapshot> previous_;
  bool changePending_ = false;
  // The change notification, set up at the first linked turn.
  std::optional<TreeWatch> watch_;
  bool watchTried_ = false;
  // The last config.json read, and the file's stamp then.
  std::optional<FileStamp> configStamp_;
  device::Config config_;
};

// Runs `pass` in a child process (see runInChild) and returns what it returned: the
// result whole, ErrTurnedOff as itself, any other failure with its message. A child
// that ends without answering is a failed pass, saying how it ended. The daemon runs
// each pass so: what a pass touches (libcurl, TLS, the parsed state, the game index)
// then leaves with the child instead of staying resident through the idle turns.
ErrorOr<engine::Result> passInChild(const std::function<ErrorOr<engine::Result>()>& pass);

// The `daemon` command: fails only when the firmware is not supported; otherwise it
// never returns.
Status runDaemon(const std::string& dir);

}  // namespace quorvane::cli
