// Cancellation for everything that waits: network calls, sleeps, sync passes.
//
// A Context is a stop token plus an optional deadline. It is a small value, passed by
// const reference and copied freely; the owner of the matching std::stop_source
// cancels it. A default Context is never cancelled and has no deadline.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace quorvane {

// "context canceled": the stop source was triggered.
extern const Error ErrCanceled;
// "context deadline exceeded": the deadline passed.
extern const Error ErrDeadlineExceeded;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;
  explicit Context(std::stop_token token, std::optional<Clock::time_point> deadline = std::nullopt)
      : token_(std::move(token)), deadline_(deadline) {}

  // The same context with a deadline no later than `deadline`.
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration timeout) const { return withDeadline(Clock::now() + timeout); }

  const std::stop_token& stopToken() const { return token_; }
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // ErrCanceled once stopped, ErrDeadlineExceeded once past the deadline, else none.
  // Cancellation wins when both hold.
  std::optional<Error> err() const;
  bool done() const { return err().has_value(); }
  // False for a context that can never end (no stop source, no deadline): a wait on it
  // need not wake up to look.
  bool canEnd() const { return token_.stop_possible() || deadline_.has_value(); }

  // Waits for `d`, or less when the context ends first; then returns err().
  std::optional<Error> sleepFor(Clock::duration d) const;

 private:
  std::stop_token token_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace quorvane
