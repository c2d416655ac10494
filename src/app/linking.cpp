#include "app/linking.h"

#include <unistd.h>

#include <cstdlib>

#include "app/sync_screen.h"
#include "app/trouble.h"
#include "base/files.h"
#include "base/log.h"
#include "base/quote.h"
#include "device/startup.h"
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

// `path` made absolute against the working folder.
std::string absolute(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  char* cwd = ::getcwd(nullptr, 0);
  std::string base = cwd != nullptr ? cwd : "/";
  std::free(cwd);
  return path.empty() ? base : joinPath(base, path);
}

// The value handed to the daemon: folders and files absolute (each card of the list).
std::string valueForDaemon(std::string_view name, std::string_view value) {
  if (name == "QUORVANE_DATA" || name == "QUORVANE_EXTRA_CA") return absolute(value);
  if (name != "QUORVANE_CARDS") return std::string(value);
  std::string out;
  for (std::size_t start = 0;;) {
    auto colon = value.find(':', start);
    if (!out.empty() || start > 0) out += ':';
    out += absolute(value.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out;
}

// What follows a claimed pairing: the screen moves on to the first pass at once, and
// busy is set before anything is written, so that neither a confirm press nor an
// installed update's restart can come between the claim and the first pass.
Linked finishLink(const std::string& dir, const api::Claimed& claimed, Screen& screen, const Hooks& hooks) {
  screen.set([&](ScreenState& s) { showPassStarting(s, claimed.DeviceName); });
  // The sync state of an earlier link must not steer the first pass of this one.
  engine::ResetState(dir);
  Linked linked{device::Config{"", claimed.Token, claimed.DeviceName}, std::nullopt};
  if (auto saved = device::saveConfig(dir, linked.config); !saved) {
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

ErrorOr<Linked> link(const Context& ctx, const std::string& dir, Screen& screen, const Hooks& hooks) {
  const api::Client client = api::New(device::server(), "", hooks.requestTimeout);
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
        s.pairingNote.clear();
        s.status = offline(pairing.error(), hooks.now());
      });
      hooks.wait(ctx, pairingRetryWait);
      continue;
    }
    screen.set([&](ScreenState& s) {
      s.pairing = *pairing;
      s.pairingNote.clear();
    });
    const auto interval = pollInterval(pairing->IntervalSeconds);
    while (true) {
      hooks.wait(ctx, interval);
      if (ctx.done()) break;
      auto polled = client.PollPairing(ctx, pairing->PollToken);
      if (!polled) {
        if (polled.error().is(api::ErrCodeExpired)) break;  // a new code at once
        if (ctx.done()) break;
        logf("pairing poll: {}", polled.error().message());
        // The code stays; the user learns why nothing happens when they confirm it.
        std::string note = pairingNote(polled.error(), hooks.now());
        screen.set([&](ScreenState& s) { s.pairingNote = note; });
        continue;
      }
      if (!screen.get().pairingNote.empty()) screen.set([](ScreenState& s) { s.pairingNote.clear(); });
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

boot::UnitSpec backgroundUnit(const std::string& exe) {
  boot::UnitSpec unit{.exe = exe, .env = {}, .mountsFor = {}};
  for (std::string_view name : daemonVariables) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value != nullptr && *value != '\0') unit.env[std::string(name)] = valueForDaemon(name, value);
  }
  unit.mountsFor.push_back(dirName(exe));
  unit.mountsFor.push_back(absolute(device::dataDir()));
  for (const std::string& card : firmware::cardsFromEnv()) unit.mountsFor.push_back(absolute(card));
  return unit;
}

std::unique_ptr<boot::Background> backgroundFor(const firmware::BootHook& hook, const std::string& exe,
                                                const std::string& root) {
  using firmware::BootRunner;
  switch (hook.runner) {
    case BootRunner::systemd:
      return boot::systemUnit(joinPath(root, std::string(boot::unitFolder.substr(1))), root);
    case BootRunner::userSystemd: {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      return boot::userUnit(boot::userUnitFolder(), runtime != nullptr ? runtime : "");
    }
    case BootRunner::bootScript: return boot::bootScriptBlock(hook.script, exe);
    case BootRunner::initScripts: return boot::initScript(hook.script, hook.stamp, exe);
    case BootRunner::autostart: return boot::initScript(hook.script, "", exe);
    case BootRunner::userService: return boot::userService(hook.script, hook.settings, hook.formerHooks, exe);
    case BootRunner::none: break;
  }
  return boot::noBackground();
}

Hooks hooksFor(std::shared_ptr<boot::Background> bg) {
  Hooks h;
  h.supported = [bg] { return bg->State() != boot::Readiness::unavailable; };
  h.installed = [bg](const boot::UnitSpec& spec) { return bg->Installed(spec); };
  h.install = [bg](const boot::UnitSpec& spec) { return bg->Install(spec); };
  h.restartService = [bg] { bg->Restart(); };
  h.waitsForSetting = [bg] { return bg->State() == boot::Readiness::waitsForSetting; };
  return h;
}

std::string prepareBackground(const Hooks& hooks) {
  if (!hooks.supported()) return std::string(noteUnsupported);
  const boot::UnitSpec unit = backgroundUnit(update::executablePath().value_or(""));
  if (!hooks.installed(unit)) {
    if (auto installed = hooks.install(unit); !installed) {
      logf("background service: {}", installed.error().message());
      return std::string(noteInstallFailed);
    }
    logLine("background service installed");
  }
  return std::string(hooks.waitsForSetting() ? noteNeedsUserInit : noteInstalled);
}

void setUpBackground(Screen& screen, const Hooks& hooks) {
  std::string note = prepareBackground(hooks);
  screen.set([&](ScreenState& s) { s.status.Background = note; });
}

void linkThenSync(const Context& ctx, const std::string& dir, std::shared_ptr<firmware::Firmware> fw, Screen& screen,
                  const Hooks& hooks) {
  device::Config cfg = device::loadConfig(dir);
  bool saveFailed = false;
  if (!device::linked(cfg)) {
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
  syncNow(ctx, dir, cfg, std::move(fw), screen, hooks.now);
}

}  // namespace quorvane::app
