/*
 * Keeps one record behind a mutex: a change marks it dirty and wakes waiters, and a redraw draws
 * it and clears the mark. Two helpers shorten text and turn an error into a status.
 */
#include "app/screen.h"

#include "app/trouble.h"
#include "base/text.h"

namespace quorvane::app {

void Screen::set(const std::function<void(ScreenState&)>& change) {
  {
    std::lock_guard lock(mu_);
    change(state_);
    dirty_ = true;
    if (observe_) observe_(state_);
  }
  changed_.notify_all();
}

ScreenState Screen::get() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool Screen::redraw(const std::function<void(const ScreenState&)>& draw) {
  std::lock_guard lock(mu_);
  if (!dirty_) return false;
  draw(state_);
  // Cleared only after `draw` returns, so a frame whose drawing throws is still due.
  dirty_ = false;
  return true;
}

bool Screen::waitUntil(const std::function<bool(const ScreenState&)>& ready, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return ready(state_); });
}

std::string cutText(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  std::size_t end = 0;
  while (end < text.size()) {
    auto rune = decodeUtf8(text.substr(end));
    std::size_t len = rune ? rune->len : 1;
    // The limit leaves out the "…": with maxBytes 4, "abcé!" stops at 3, since é needs 2 bytes,
    // and gives "abc…".
    if (end + len > maxBytes) break;
    end += len;
  }
  return std::string(text.substr(0, end)) + "…";
}

ui::Status offline(const Error& err, device::WallTime now) {
  Trouble t = describe(err, Then::TryAgain, now);
  // Replaces the whole status, so Device and Background stay blank until linking succeeds.
  return ui::Status{
      .Device = "",
      .Headline = std::move(t.headline),
      .Tone = t.tone,
      .Lines = std::move(t.lines),
      .Background = "",
      .Hints = {{"B", "Exit"}},
  };
}

}  // namespace quorvane::app
