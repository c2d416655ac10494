/*
 * Runs one sync pass from start to end: runPass has newEngine build a fresh engine, hooks the
 * caller's callbacks into it and lets it sync. A completed pass may then be logged, while a
 * refusal because the device was turned off may sign it out. Either way the engine's outcome goes
 * back to the caller unchanged.
 */
#include "device/pass.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/client.h"
#include "api/store.h"
#include "base/log.h"
#include "device/startup.h"
#include "engine/client_remote.h"

namespace quorvane::device {
namespace {

// A list as "[a b c]", entries unquoted.
std::string bracketed(const std::vector<std::string>& list) { return fmt::format("[{}]", fmt::join(list, " ")); }

// Waiting does not count: a pass with one save in Waiting and the other lists empty is quiet, and
// goes unlogged when logQuietPass is off.
bool didSomething(const engine::Result& r) {
  return !r.Uploaded.empty() || !r.Downloaded.empty() || !r.Conflicts.empty() || !r.Errors.empty();
}

}  // namespace

engine::Engine newEngine(const std::string& dir, const Config& cfg, std::shared_ptr<firmware::Firmware> fw) {
  // Takes its own copy of the pointer before fw is moved into the engine below; created after that
  // move, it would capture null.
  auto running = [fw] { return fw->RunningCommandLines(); };
  return engine::Engine{
      .Remote = std::make_shared<engine::ClientRemote>(api::New(server(), cfg.Token)),
      .Firmware = std::move(fw),
      .DataDir = dir,
      .Running = std::move(running),
  };
}

ErrorOr<std::shared_ptr<firmware::Firmware>> detect() {
  auto fw = firmware::Detect();
  if (!fw) return fail(Error("this firmware isn't supported yet"));
  return fw;
}

void logResult(const engine::Result& r) {
  logf("sync: {} saves, up {}, down {}, conflicts {}, waiting {}, errors {}", r.Saves, bracketed(r.Uploaded),
       bracketed(r.Downloaded), bracketed(r.Conflicts), bracketed(r.Waiting), bracketed(r.Errors));
}

ErrorOr<engine::Result> runPass(const Context& ctx, const std::string& dir, const Config& cfg,
                                std::shared_ptr<firmware::Firmware> fw, const PassOptions& options) {
  engine::Engine engine = newEngine(dir, cfg, std::move(fw));
  engine.LockBusy = options.waitingForOtherPass;
  engine.Progress = options.progress;
  auto outcome = engine.Sync(ctx);
  if (outcome) {
    if (options.logQuietPass || didSomething(*outcome)) logResult(*outcome);
  } else if (outcome.error().is(api::ErrTurnedOff) && options.signOutWhenTurnedOff) {
    signOut(dir, cfg);
  }
  return outcome;
}

void signOut(const std::string& dir, const Config& cfg) {
  logLine("signed out on the website");
  // Only the stored configuration changes: the caller's cfg still holds the old token afterwards.
  if (auto saved = saveConfig(dir, Config{.Server = "", .Token = "", .DeviceName = cfg.DeviceName}); !saved) {
    logf("signing out: {}", saved.error().message());
  }
}

}  // namespace quorvane::device
