#include "cli/daemon.h"

#include <malloc.h>
#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>

#include "api/store.h"
#include "base/files.h"
#include "base/log.h"
#include "cli/startup.h"
#include "cli/sync_command.h"
#include "update/update.h"

namespace quorvane::cli {
namespace {

bool worthLogging(const engine::Result& r) {
  return !r.Uploaded.empty() || !r.Downloaded.empty() || !r.Conflicts.empty() || !r.Errors.empty();
}

}  // namespace

Snapshot snapshot(const firmware::Firmware& fw) { return fw.Fingerprint(); }

void updateAndRestart() {
  auto updated = update::Apply(Context(), server());
  if (!updated) {
    logf("update: {}", updated.error().message());
    return;
  }
  if (!*updated) return;
  logLine("updated; restarting");
  Error err = update::Restart();
  logf("restart: {}", err.message());
}

DaemonLoop::DaemonLoop(std::string dir, std::shared_ptr<firmware::Firmware> fw, Hooks hooks)
    : dir_(std::move(dir)), fw_(std::move(fw)), hooks_(std::move(hooks)) {}

void DaemonLoop::giveUpWatching(const Error& why) {
  logf("watching the saves: {}; looking at every save at each turn instead", why.message());
  watch_.reset();
}

Snapshot DaemonLoop::look() {
  if (hooks_.notify && !watchTried_) {
    watchTried_ = true;
    auto opened = TreeWatch::Open(fw_->SaveRoots());
    if (opened) {
      watch_.emplace(std::move(*opened));
    } else {
      giveUpWatching(opened.error());
    }
  }
  if (watch_) {
    auto changed = watch_->changed();
    if (!changed) {
      giveUpWatching(changed.error());
    } else if (!*changed && previous_) {
      return *previous_;  // nothing happened below the saves folders: no walk needed
    }
  }
  return snapshot(*fw_);
}

const Config& DaemonLoop::currentConfig() {
  struct stat st {};
  std::optional<FileStamp> stamp;
  if (::stat(joinPath(dir_, "config.json").c_str(), &st) == 0) {
    stamp = FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                      st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
  }
  // Read after the stat: a file replaced in between is read again at the next turn.
  if (!stamp || stamp != configStamp_) config_ = loadConfig(dir_);
  configStamp_ = stamp;
  return config_;
}

Snapshot DaemonLoop::lookAfterPass() {
  if (watch_) {
    if (auto changed = watch_->changed(); !changed) giveUpWatching(changed.error());
  }
  return snapshot(*fw_);
}

DaemonLoop::Clock::duration DaemonLoop::turn() {
  if (hooks_.release && hooks_.now() > nextUpdateCheck_) {
    nextUpdateCheck_ = hooks_.now() + updateInterval;
    hooks_.updateAndRestart();
  }

  Config cfg = currentConfig();
  if (!linked(cfg)) return unlinkedWait;

  const Clock::time_point start = hooks_.now();
  Snapshot snap = look();
  const bool differ = previous_.has_value() && *previous_ != snap;
  // A change is synced once the saves have been quiet for one poll interval, so a
  // pass never catches an emulator half-way through writing.
  const bool due = (changePending_ && !differ) || start > nextPeriodicSync_;

  if (!due) {
    if (differ) changePending_ = true;
  } else {
    auto result = hooks_.pass(cfg);
    if (!result && result.error().is(api::ErrTurnedOff)) {
      logLine("signed out on the website");
      cfg.Token.clear();
      if (auto saved = saveConfig(dir_, cfg); !saved) logf("signing out: {}", saved.error().message());
      // When the token could not be cleared (a card remounted read-only), the next
      // turns still find the device linked: they wait like after any other pass.
      nextPeriodicSync_ = start + periodicInterval;
    } else if (!result) {
      logf("sync failed: {}", result.error().message());
      nextPeriodicSync_ = start + retryInterval;
    } else {
      if (worthLogging(*result)) logResult(*result);
      nextPeriodicSync_ = start + periodicInterval;
      snap = lookAfterPass();
    }
    changePending_ = false;
    // A pass parses and builds the whole state; give that memory back to the system
    // rather than keep it through the idle turns until the next pass.
    ::malloc_trim(0);
  }
  previous_ = std::move(snap);
  return pollInterval;
}

Status runDaemon(const std::string& dir) {
  // A data folder that cannot be used would read as "not linked" at every turn.
  if (auto usable = checkDataDir(dir); !usable) return usable;
  auto fw = detect();
  if (!fw) return fail(fw.error());
  // The pass lists the service on a few threads of its own. Each would keep a malloc
  // arena of its own through the idle turns; one arena is shared instead, and trimmed
  // after each pass.
  ::mallopt(M_ARENA_MAX, 1);
  DaemonLoop loop(dir, *fw,
                  DaemonLoop::Hooks{
                      .now = [] { return DaemonLoop::Clock::now(); },
                      .pass = [dir, fw = *fw](const Config& cfg) { return newEngine(dir, cfg, fw).Sync(Context()); },
                      .updateAndRestart = updateAndRestart,
                      .release = isRelease(),
                  });
  for (;;) std::this_thread::sleep_for(loop.turn());
}

}  // namespace quorvane::cli
