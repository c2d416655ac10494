// What went wrong, in words a user can act on: a failed pass or pairing attempt told
// apart by what its error carries (an answer's status, libcurl's kind of failure, an
// operating-system error), never by its text. The log keeps the request and the
// service's words; the screen says what happened and what to do.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "device/clock.h"
#include "ui/draw.h"

namespace quorvane::app {

// What follows on the screen that shows the trouble.
enum class Then {
  TryAgain,   // the app tries again by itself (pairing)
  SyncAgain,  // the user syncs again with A
};

// The kinds of trouble, each with its own advice.
enum class TroubleKind {
  NoNetwork,  // no connection to the service (Wi-Fi off, no address, refused, broken off)
  TimedOut,   // the service did not answer in time
  Tls,        // the secure connection failed with a clock that looks right
  Clock,      // the secure connection failed and the clock is before this program's build
  Service,    // the service answered with an error, or with something that cannot be used
  Local,      // a file on this handheld could not be read or written
};

struct Trouble {
  TroubleKind kind;
  std::string headline;
  ui::Color tone;
  std::vector<std::string> lines;  // what happened, then what to do
};

// `err` in words, with the advice for `then`. `now` is the wall clock, to tell a
// wrong clock from other reasons a certificate is refused.
Trouble describe(const Error& err, Then then, device::WallTime now);

// A short note for the pairing screen while polls fail: the code stays, but it may
// have expired by the time the service is back.
std::string pairingNote(const Error& err, device::WallTime now);

}  // namespace quorvane::app
