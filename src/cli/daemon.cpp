#include "cli/daemon.h"

#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/http.h"
#include "api/store.h"
#include "base/child.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "device/clock.h"
#include "device/pass.h"
#include "device/startup.h"
#include "update/update.h"

namespace quorvane::cli {
namespace {

// Whether the pass wrote saves on the card: a download, or the service's copy of a
// conflict.
bool wroteSaves(const engine::Result& r) { return !r.Downloaded.empty() || !r.Conflicts.empty(); }

// A pass's outcome as the child hands it over, one JSON object:
//   {"outcome":"done","saves":N,"at":NANOSECONDS,"uploaded":[...],"downloaded":[...],
//    "conflicts":[...],"waiting":[...],"errors":[...]}
//   {"outcome":"turnedOff"} or {"outcome":"failed","message":"..."}
// Every text goes as utf8Text gives it: a save's name need not be UTF-8.
using nlohmann::json;

constexpr std::pair<const char*, std::vector<std::string> engine::Result::*> kLists[] = {
    {"uploaded", &engine::Result::Uploaded}, {"downloaded", &engine::Result::Downloaded},
    {"conflicts", &engine::Result::Conflicts}, {"waiting", &engine::Result::Waiting},
    {"errors", &engine::Result::Errors},
};

std::string encodeOutcome(const ErrorOr<engine::Result>& outcome) {
  if (!outcome && outcome.error().is(api::ErrTurnedOff)) return json{{"outcome", "turnedOff"}}.dump();
  if (!outcome) return json{{"outcome", "failed"}, {"message", utf8Text(outcome.error().message())}}.dump();
  const engine::Result& r = *outcome;
  json m{{"outcome", "done"},
         {"saves", r.Saves},
         {"at", std::chrono::duration_cast<std::chrono::nanoseconds>(r.At.time_since_epoch()).count()}};
  for (const auto& [name, list] : kLists) {
    json& items = m[name] = json::array();
    for (const std::string& item : r.*list) items.push_back(utf8Text(item));
  }
  return m.dump();
}

ErrorOr<engine::Result> decodeOutcome(std::string_view bytes) {
  const Error unreadable("the pass's child answered with something else than a pass's outcome");
  try {
    const json m = json::parse(bytes);
    const auto& kind = m.at("outcome").get_ref<const std::string&>();
    if (kind == "turnedOff") return fail(api::ErrTurnedOff);
    if (kind == "failed") return fail(Error(textBytes(m.at("message").get_ref<const std::string&>())));
    if (kind != "done") return fail(unreadable);
    engine::Result r;
    r.Saves = m.at("saves").get<int>();
    r.At = engine::Time(std::chrono::duration_cast<engine::Time::duration>(
        std::chrono::nanoseconds(m.at("at").get<int64_t>())));
    for (const auto& [name, list] : kLists) {
      const json& items = m.at(name);
      if (!items.is_array()) return fail(unreadable);
      for (const json& item : items) (r.*list).push_back(textBytes(item.get_ref<const std::string&>()));
    }
    return r;
  } catch (const json::exception&) {
    return fail(unreadable);
  }
}

// Says in the log when the clock is before this program's build: every secure
// connection fails then, and the failure's own words ("certificate is not yet
// valid") do not say that the clock is to blame.
void noteWrongClock() {
  const device::WallTime now = std::chrono::system_clock::now();
  if (!device::clockWrong(now)) return;
  logf("the clock says {}, before this program was built ({}): certificates can't be checked until it is set",
       device::dayText(now), device::dayText(device::buildTime()));
}

}  // namespace

ErrorOr<engine::Result> passInChild(const std::function<ErrorOr<engine::Result>()>& pass) {
  auto answer = runInChild([&] { return encodeOutcome(pass()); });
  if (!answer) return fail(wrap("the pass", answer.error()));
  return decodeOutcome(*answer);
}

Snapshot snapshot(const firmware::Firmware& fw) { return firmware::Fingerprint(fw.SaveRoots()); }

namespace {

// update::Apply in a child process, as a pass runs: the digest of the running code and
// the check's secure connection start OpenSSL, whose set-up calls into code all over
// the library, and the daemon would keep those pages resident for the rest of its life.
ErrorOr<bool> updateInChild() {
  auto answer = tryInChild([]() -> ErrorOr<std::string> {
    auto updated = update::Apply(Context(), device::server());
    if (!updated) return fail(updated.error());
    return *updated ? "1" : "0";
  });
  if (!answer) return fail(answer.error());
  return *answer == "1";
}

}  // namespace

bool updateAndRestart() {
  auto updated = updateInChild();
  if (!updated) {
    logf("update: {}", updated.error().message());
    noteWrongClock();
    return false;
  }
  if (!*updated) return true;
  logLine("updated; restarting");
  Error err = update::Restart();
  logf("restart: {}", err.message());
  return true;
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

const device::Config& DaemonLoop::currentConfig() {
  struct stat st {};
  std::optional<FileStamp> stamp;
  if (::stat(joinPath(dir_, "config.json").c_str(), &st) == 0) stamp = stampOf(st);
  // Read after the stat: a file replaced in between is read again at the next turn.
  if (!stamp || stamp != configStamp_) config_ = device::loadConfig(dir_);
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
    // Set before the check: a check that installs an update does not come back.
    nextUpdateCheck_ = hooks_.now() + updateInterval;
    if (!hooks_.updateAndRestart()) nextUpdateCheck_ = hooks_.now() + updateRetryInterval;
  }

  const device::Config& cfg = currentConfig();
  if (!device::linked(cfg)) return unlinkedWait;

  const Clock::time_point start = hooks_.now();
  Snapshot snap = look();
  const bool differ = previous_.has_value() && *previous_ != snap;
  // A change is synced once the saves have been quiet for one poll interval, so a
  // pass never catches an emulator half-way through writing.
  const bool due = (changePending_ && !differ) || start > nextPeriodicSync_;

  if (!due) {
    if (differ) changePending_ = true;
  } else {
    bool changedDuringPass = false;
    auto result = hooks_.pass(cfg);
    if (!result && result.error().is(api::ErrTurnedOff)) {
      // The pass signed the device out. When the token could not be cleared (a card
      // remounted read-only), the next turns still find the device linked: they wait
      // like after any other pass.
      nextPeriodicSync_ = start + periodicInterval;
    } else if (!result) {
      logf("sync failed: {}", result.error().message());
      noteWrongClock();
      nextPeriodicSync_ = start + retryInterval;
    } else {
      nextPeriodicSync_ = start + periodicInterval;
      Snapshot after = lookAfterPass();
      // A pass that wrote no save leaves the card as it found it: a difference now was
      // written by someone else while the pass ran, perhaps after it had looked (the
      // emulator saving as the pass ends), and it is synced at the next quiet turn
      // like any change. Where the pass did write, its writes and such a change cannot
      // be told apart; both count as the pass's, and the periodic pass finds the other.
      changedDuringPass = after != snap && !wroteSaves(*result);
      snap = after;
    }
    changePending_ = changedDuringPass;
  }
  previous_ = std::move(snap);
  return pollInterval;
}

Status runDaemon(const std::string& dir) {
  // A data folder that cannot be used would read as "not linked" at every turn.
  if (auto usable = device::checkDataDir(dir); !usable) return usable;
  auto fw = device::detect();
  if (!fw) return fail(fw.error());
  // Passes run in children, which would each say it again.
  if (toLower(device::server()).starts_with("https:")) api::noteBuiltInTrust();
  DaemonLoop loop(dir, *fw,
                  DaemonLoop::Hooks{
                      .now = [] { return DaemonLoop::Clock::now(); },
                      .pass =
                          [dir, fw = *fw](const device::Config& cfg) {
                            return passInChild([&] {
                              return device::runPass(Context(), dir, cfg, fw, {.logQuietPass = false});
                            });
                          },
                      .updateAndRestart = updateAndRestart,
                      .release = device::isRelease(),
                  });
  for (;;) std::this_thread::sleep_for(loop.turn());
}

}  // namespace quorvane::cli
