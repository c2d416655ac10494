#include "app/sync_screen.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/store.h"
#include "base/log.h"
#include "cli/startup.h"
#include "cli/sync_command.h"

namespace quorvane::app {
namespace {

// The host of the service's own web site, where a plan is chosen. It is the default
// service address, not the configured one: plans are bought on the real site.
std::string webHost() {
  std::string_view s = cli::defaultServer;
  if (auto scheme = s.find("://"); scheme != std::string_view::npos) s.remove_prefix(scheme + 3);
  return std::string(s);
}

}  // namespace

Summary summary(const engine::Result& r) {
  std::vector<std::string> parts;
  if (!r.Uploaded.empty()) parts.push_back(fmt::format("{} sent", r.Uploaded.size()));
  if (!r.Downloaded.empty()) parts.push_back(fmt::format("{} received", r.Downloaded.size()));
  std::string first = r.Saves == 1 ? "1 save" : fmt::format("{} saves", r.Saves);
  if (!parts.empty()) first += ": " + fmt::format("{}", fmt::join(parts, ", "));

  Summary out{.headline = "Up to date", .tone = ui::Green, .lines = {first}};
  for (const std::string& waiting : r.Waiting) {
    out.lines.push_back(fmt::format("{} syncs when you close it.", gameName(waiting)));
  }
  if (!r.Conflicts.empty()) {
    out.lines.push_back(fmt::format(
        "{} changed here and on another device. Both are kept in your history on the website.", r.Conflicts.size()));
  }
  if (!r.Errors.empty()) {
    out.lines.push_back(cutText(r.Errors.front()));
    out.headline = fmt::format("{} saves didn't sync", r.Errors.size());
    out.tone = ui::Red;
  }
  return out;
}

std::string gameName(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return firmware::Stem(".");
  if (path == "/") return firmware::Stem("/");
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return firmware::Stem(path);
}

void showPassStarting(ScreenState& s, const std::string& deviceName) {
  s.busy = true;
  s.pairing.reset();
  s.status.Device = deviceName;
  s.status.Headline = "Syncing…";
  s.status.Tone = ui::Bright;
  s.status.Lines.clear();
  s.status.Hints = {{"B", "Exit"}};
}

void showPassEnded(ScreenState& s, const Result<engine::Result>& outcome) {
  s.busy = false;
  s.status.Hints = {{"A", "Sync again"}, {"B", "Exit"}};
  if (outcome) {
    Summary sum = summary(*outcome);
    s.status.Headline = std::move(sum.headline);
    s.status.Tone = sum.tone;
    s.status.Lines = std::move(sum.lines);
    return;
  }
  const Error& err = outcome.error();
  if (err.is(api::ErrTurnedOff)) {
    s.status.Headline = "This handheld was turned off on the website";
    s.status.Tone = ui::Amber;
    s.status.Lines = {"Open Quorvane again to link it."};
    s.status.Hints = {{"B", "Exit"}};
  } else if (err.is(api::ErrNeedsPlan)) {
    s.status.Headline = "Quorvane needs a plan";
    s.status.Tone = ui::Amber;
    s.status.Lines = {fmt::format("Choose one at {}/plan, then sync again.", webHost())};
  } else {
    // Nothing retries here: the user syncs again with A, so no promise of a retry.
    ui::Status off = offline(err);
    s.status.Headline = off.Headline;
    s.status.Tone = off.Tone;
    s.status.Lines = {"Check that Wi-Fi is on.", cutText(err.message())};
  }
}

void syncNow(const Context& ctx, const std::string& dir, const cli::Config& cfg,
             std::shared_ptr<firmware::Firmware> fw, Screen& screen) {
  screen.set([&](ScreenState& s) { showPassStarting(s, cfg.DeviceName); });
  // The app syncs again and again in one process: each pass frees what it held.
  engine::Engine engine = cli::newEngine(dir, cfg, std::move(fw), false);
  engine.Progress = [&screen](int done, int total) {
    if (total <= 0) return;
    screen.set([&](ScreenState& s) { s.status.Lines = {fmt::format("{} of {} saves", done, total)}; });
  };
  Result<engine::Result> outcome = engine.Sync(ctx);
  screen.set([&](ScreenState& s) { showPassEnded(s, outcome); });
  if (!outcome) {
    logf("sync failed: {}", outcome.error().message());
    if (outcome.error().is(api::ErrTurnedOff)) {
      // The link is gone: from now on the device counts as not linked, and the next
      // start of the app pairs again. A failure leaves the outcome as shown.
      (void)cli::saveConfig(dir, cli::Config{"", "", cfg.DeviceName});
    }
    return;
  }
  cli::logResult(*outcome);
}

}  // namespace quorvane::app
