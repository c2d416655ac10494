#include "app/linking.h"

#include <cstdlib>

#include "app/sync_screen.h"
#include "base/log.h"
#include "base/quote.h"
#include "cli/startup.h"
#include "engine/engine.h"
#include "update/executable.h"

namespace quorvane::app {
namespace {

// A pairing the screen and the polls can work with: the service must give a code to
// show and a token to poll with.
Status checkPairing(const api::Pairing& p) {
  if (p.Code.empty()) return fail(Error("the service's pairing has no code"));
  if (p.PollToken.empty()) return fail(Error("the service's pairing has no poll token"));
  return {};
}

// The variables the daemon must see as the app does, each when set and not empty.
std::map<std::string, std::string> daemonEnvironment() {
  std::map<std::string, std::string> env;
  for (const char* name : {"QUORVANE_FIRMWARE", "QUORVANE_SERVER", "QUORVANE_DATA", "QUORVANE_CARDS"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') env[name] = value;
  }
  return env;
}

// What follows a claimed pairing: the screen moves on to the first pass at once, and
// busy is set before anything is written, so that neither a confirm press nor an
// installed update's restart can come between the claim and the first pass.
Linked finishLink(const std::string& dir, const api::Claimed& claimed, Screen& screen, const Hooks& hooks) {
  screen.set([&](ScreenState& s) { showPassStarting(s, claimed.DeviceName); });
  // The sync state of an earlier link must not steer the first pass of this one.
  engine::ResetState(dir);
  Linked linked{cli::Config{"", claimed.Token, claimed.DeviceName}, std::nullopt};
  if (auto saved = cli::saveConfig(dir, linked.config); !saved) {
    logf("saving the sign-in: {}", saved.error().message());
    linked.saveFailed = saved.error();
  }
  logf("linked as {}", quote(claimed.DeviceName));
  // A running daemon starts over and finds the new link at its first turn.
  if (hooks.supported()) hooks.restartService();
  return linked;
}

}  // namespace

void sleep(const Context& ctx, std::chrono::milliseconds d) { (void)ctx.sleepFor(d); }

std::chrono::seconds pollInterval(int64_t intervalSeconds) {
  if (intervalSeconds < minPollInterval.count()) return minPollInterval;
  if (intervalSeconds > maxPollInterval.count()) return maxPollInterval;
  return std::chrono::seconds(intervalSeconds);
}

Result<Linked> link(const Context& ctx, const std::string& dir, Screen& screen, const Hooks& hooks) {
  const api::Client client = api::New(cli::server(), "", hooks.requestTimeout);
  while (!ctx.done()) {
    auto pairing = client.StartPairing(ctx);
    if (pairing) {
      if (auto usable = checkPairing(*pairing); !usable) pairing = fail(usable.error());
    }
    if (!pairing) {
      if (ctx.done()) break;
      logf("pairing: {}", pairing.error().message());
      screen.set([&](ScreenState& s) {
        s.pairing.reset();
        s.status = offline(pairing.error());
      });
      hooks.wait(ctx, pairingRetryWait);
      continue;
    }
    screen.set([&](ScreenState& s) { s.pairing = *pairing; });
    const auto interval = pollInterval(pairing->IntervalSeconds);
    while (true) {
      hooks.wait(ctx, interval);
      if (ctx.done()) break;
      auto polled = client.PollPairing(ctx, pairing->PollToken);
      if (!polled) {
        if (polled.error().is(api::ErrCodeExpired)) break;  // a new code at once
        if (ctx.done()) break;
        logf("pairing poll: {}", polled.error().message());
        continue;
      }
      if (!polled->has_value()) continue;
      if ((*polled)->Token.empty()) {
        // A link without a key could never sync; the service hands a key out once, so
        // the next poll finds the pairing gone and a new code is shown.
        logLine("pairing poll: the claimed pairing came without an API key");
        continue;
      }
      return finishLink(dir, **polled, screen, hooks);
    }
  }
  return fail(ctx.err().value_or(ErrCanceled));
}

std::string prepareBackground(const Hooks& hooks) {
  std::string exe = update::executablePath().value_or("");
  if (!hooks.supported()) return std::string(noteUnsupported);
  if (hooks.installed(exe)) return std::string(noteInstalled);
  if (auto installed = hooks.install(exe, daemonEnvironment()); !installed) {
    logf("background service: {}", installed.error().message());
    return std::string(noteInstallFailed);
  }
  logLine("background service installed");
  return std::string(noteInstalled);
}

void setUpBackground(Screen& screen, const Hooks& hooks) {
  std::string note = prepareBackground(hooks);
  screen.set([&](ScreenState& s) { s.status.Background = note; });
}

void linkThenSync(const Context& ctx, const std::string& dir, std::shared_ptr<firmware::Firmware> fw, Screen& screen,
                  const Hooks& hooks) {
  cli::Config cfg = cli::loadConfig(dir);
  bool saveFailed = false;
  if (!cli::linked(cfg)) {
    auto linked = link(ctx, dir, screen, hooks);
    if (!linked) return;
    cfg = linked->config;
    saveFailed = linked->saveFailed.has_value();
  } else {
    // Busy from here on: setting up the background service may take seconds, and
    // neither a second pass nor an update's restart belongs in the middle of it.
    screen.set([&](ScreenState& s) { showPassStarting(s, cfg.DeviceName); });
  }
  if (saveFailed) {
    // The unit is still set up for the next link; the note says what matters now.
    (void)prepareBackground(hooks);
    screen.set([](ScreenState& s) { s.status.Background = noteSignInNotSaved; });
  } else {
    setUpBackground(screen, hooks);
  }
  syncNow(ctx, dir, cfg, std::move(fw), screen);
}

}  // namespace quorvane::app
