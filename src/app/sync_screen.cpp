#include "app/sync_screen.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/store.h"
#include "app/trouble.h"
#include "base/log.h"
#include "device/startup.h"
#include "device/pass.h"

namespace quorvane::app {
namespace {

// A game's name is cut to this many bytes in the line of waiting games.
constexpr std::size_t maxGameName = 40;

// The host of the service's own web site, where a plan is chosen and room is made. It
// is the default service address, not the configured one: plans are bought on the real
// site.
std::string webHost() {
  std::string_view s = device::defaultServer;
  if (auto scheme = s.find("://"); scheme != std::string_view::npos) s.remove_prefix(scheme + 3);
  return std::string(s);
}

// Each game's name once, in the order first met, cut to a length a line can carry.
std::vector<std::string> distinctGames(const std::vector<std::string>& paths) {
  std::vector<std::string> names;
  for (const std::string& p : paths) {
    std::string name = cutText(gameName(p), maxGameName);
    if (std::ranges::find(names, name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

Summary summary(const engine::Result& r) {
  std::vector<std::string> parts;
  if (!r.Uploaded.empty()) parts.push_back(fmt::format("{} sent", r.Uploaded.size()));
  if (!r.Downloaded.empty()) parts.push_back(fmt::format("{} received", r.Downloaded.size()));
  std::string first = r.Saves == 1 ? "1 save" : fmt::format("{} saves", r.Saves);
  if (!parts.empty()) first += ": " + fmt::format("{}", fmt::join(parts, ", "));

  Summary out{.headline = "Up to date", .tone = ui::Green, .lines = {first}};
  if (!r.Waiting.empty()) out.lines.push_back(waitingLine(r.Waiting));
  if (!r.Conflicts.empty()) {
    out.lines.push_back(fmt::format(
        "{} changed here and on another device. Both are kept in your history on the website.", r.Conflicts.size()));
  }
  // A save refused for want of room is an error line of its own; the remedy is the same
  // for all of them, and not on this handheld.
  const auto full = std::ranges::count_if(
      r.Errors, [](const std::string& e) { return std::string_view(e).ends_with(api::ErrStorageFull.message()); });
  if (full > 0) {
    out.headline = "Your Quorvane storage is full";
    out.tone = ui::Amber;
    out.lines.push_back(r.Errors.size() == 1 ? std::string("1 save didn't sync.")
                                             : fmt::format("{} saves didn't sync.", r.Errors.size()));
    out.lines.push_back(fmt::format("Delete old versions at {0}, or choose a bigger plan at {0}/plan, then sync again.",
                                    webHost()));
  } else if (!r.Errors.empty()) {
    out.lines.push_back(cutText(r.Errors.front()));
    out.headline = fmt::format("{} saves didn't sync", r.Errors.size());
    out.tone = ui::Red;
  } else if (!r.Waiting.empty()) {
    // Nothing failed, but these saves are not on the service yet.
    std::size_t games = distinctGames(r.Waiting).size();
    out.headline = games == 1 ? std::string("Waiting for 1 game to close")
                              : fmt::format("Waiting for {} games to close", games);
    out.tone = ui::Amber;
  }
  return out;
}

std::string waitingLine(const std::vector<std::string>& waiting) {
  std::vector<std::string> names = distinctGames(waiting);
  if (names.size() == 1) return fmt::format("{} syncs when you close it.", names.front());
  constexpr std::size_t named = 3;
  std::string list;
  const std::size_t shown = std::min(names.size(), named);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) list += (i + 1 == shown && names.size() <= named) ? " and " : ", ";
    list += names[i];
  }
  if (names.size() > named) list += fmt::format(" and {} more", names.size() - named);
  return list + " sync when you close them.";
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
  s.pairingNote.clear();
  s.status.Device = deviceName;
  s.status.Headline = "Syncing…";
  s.status.Tone = ui::Bright;
  s.status.Lines.clear();
  s.status.Hints = {{"B", "Exit"}};
}

void showPassEnded(ScreenState& s, const ErrorOr<engine::Result>& outcome, device::WallTime now) {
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
    s.status.Lines = {"Link it again to keep syncing."};
    s.status.Hints = {{"A", "Link again"}, {"B", "Exit"}};
  } else if (err.is(api::ErrNeedsPlan)) {
    s.status.Headline = "Quorvane needs a plan";
    s.status.Tone = ui::Amber;
    s.status.Lines = {fmt::format("Choose one at {}/plan, then sync again.", webHost())};
  } else {
    Trouble t = describe(err, Then::SyncAgain, now);
    s.status.Headline = std::move(t.headline);
    s.status.Tone = t.tone;
    s.status.Lines = std::move(t.lines);
  }
}

void syncNow(const Context& ctx, const std::string& dir, const device::Config& cfg,
             std::shared_ptr<firmware::Firmware> fw, Screen& screen, const std::function<device::WallTime()>& now) {
  const std::string caution = fw ? fw->Caution() : "";
  screen.set([&](ScreenState& s) { showPassStarting(s, cfg.DeviceName); });
  // The app syncs again and again in one process: each pass frees what it held.
  const ErrorOr<engine::Result> outcome = device::runPass(
      ctx, dir, cfg, std::move(fw),
      {.waitingForOtherPass =
           [&screen] { screen.set([](ScreenState& s) { s.status.Lines = {std::string(waitingForOtherPass)}; }); },
       .progress =
           [&screen](int done, int total) {
             if (total <= 0) return;
             screen.set([&](ScreenState& s) { s.status.Lines = {fmt::format("{} of {} saves", done, total)}; });
           }});
  screen.set([&](ScreenState& s) {
    showPassEnded(s, outcome, now());
    if (outcome && !caution.empty() && !s.cautionSaid) {
      s.status.Lines.push_back(caution);
      s.cautionSaid = true;
    }
  });
  if (!outcome) logf("sync failed: {}", outcome.error().message());
}

}  // namespace quorvane::app
