/*
 * Ends waits early on a stop request or a deadline, whichever comes first, and tells which it was
 * through two fixed errors.
 */
#include "base/context.h"

#include <condition_variable>
#include <mutex>

namespace quorvane {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

Context Context::withDeadline(Clock::time_point deadline) const {
  Context c = *this;
  // A deadline can only move closer: with 5 s left, asking for 10 s keeps the 5.
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

std::optional<Error> Context::err() const {
  if (token_.stop_requested()) return ErrCanceled;
  if (deadline_ && Clock::now() >= *deadline_) return ErrDeadlineExceeded;
  return std::nullopt;
}

std::optional<Error> Context::sleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (deadline_ && *deadline_ < until) until = *deadline_;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Nothing notifies cv; only the stop token (or the time) ends the wait.
  cv.wait_until(lock, token_, until, [] { return false; });
  // Asked afresh, so a full sleep returns none and a cut one its reason.
  return err();
}

}  // namespace quorvane
