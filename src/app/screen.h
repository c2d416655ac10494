// The app's screen record: what the screen should show, written by the background
// tasks and drawn by the frame loop. Tasks never draw; they change the record through
// set, and the frame loop draws whatever it holds at its next tick.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "base/error.h"
#include "device/clock.h"
#include "ui/screens.h"

namespace quorvane::app {

// The fields of the record.
struct ScreenState {
  // When present, the pairing screen for it is shown and `status` is not drawn.
  std::optional<api::Pairing> pairing;
  // Said under the pairing's code while the service cannot be reached: the code stays
  // on the screen, but it may expire before the service is back.
  std::string pairingNote;
  // The status screen, drawn when there is no pairing.
  ui::Status status;
  // True while the app runs a sync pass (and while it prepares the first one after
  // linking): confirm starts nothing and an installed update waits.
  bool busy = false;
  // True once the firmware's caution (Firmware::Caution) was shown after a pass: it is
  // said once a run of the app, not after every pass.
  bool cautionSaid = false;
};

class Screen {
 public:
  // `observe`, when given, sees the fields after every change, under the lock (tests
  // follow every step of a flow with it; it must not call back into the record).
  explicit Screen(std::function<void(const ScreenState&)> observe = nullptr) : observe_(std::move(observe)) {}

  // Applies `change` under the lock and marks the record for a redraw. However many
  // changes come between two frames, the next frame shows them all, and never half
  // of one. `change` must not call back into the record.
  void set(const std::function<void(ScreenState&)>& change);

  // A copy of the fields, read under the lock.
  ScreenState get() const;

  // When the record changed since the last redraw, calls `draw` with the fields while
  // holding the lock (a set waits until it returns) and returns true.
  bool redraw(const std::function<void(const ScreenState&)>& draw);

  // Waits until `ready` holds for the fields (tested after every change) or `limit`
  // passes; returns whether it held.
  bool waitUntil(const std::function<bool(const ScreenState&)>& ready, std::chrono::milliseconds limit) const;

 private:
  const std::function<void(const ScreenState&)> observe_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  ScreenState state_;
  bool dirty_ = true;  // the first frame is drawn at once
};

// Messages from elsewhere (the service, the system) are cut to this many bytes on
// screen, so that one answer cannot push everything else off it.
inline constexpr std::size_t maxMessageBytes = 90;

// `text` when it has at most `maxBytes` bytes; otherwise its longest start of at most
// that many bytes that ends between two characters, followed by "…". A byte that is
// not part of a valid UTF-8 character counts as a character of its own.
std::string cutText(std::string_view text, std::size_t maxBytes = maxMessageBytes);

// The status shown while linking cannot reach the service or use its answers: what
// went wrong in words (see describe) with the advice for trying again by itself, and
// the hint B "Exit".
ui::Status offline(const Error& err, device::WallTime now);

}  // namespace quorvane::app
