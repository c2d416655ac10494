/*
 * Turns an Error into the headline and advice that the screen shows. kindOf picks one TroubleKind
 * from the payloads and fixed errors that err carries, describe builds the text for that kind, and
 * pairingNote shortens it to one line. The wall clock matters only for a failed secure connection,
 * and Then changes only the advice.
 */
#include "app/trouble.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "api/http.h"
#include "api/store.h"

namespace quorvane::app {
namespace {

TroubleKind kindOf(const Error& err, device::WallTime now) {
  // The order decides when an error carries more than one payload: an answer's status outranks a
  // transport failure, and both outrank an errno, so a network error that also wraps one is not
  // blamed on the SD card.
  if (err.as<api::StatusError>() != nullptr) return TroubleKind::Service;
  if (const auto* t = err.as<api::TransportFailure>()) {
    switch (t->kind) {
      case api::TransportFailure::Network: return TroubleKind::NoNetwork;
      case api::TransportFailure::TimedOut: return TroubleKind::TimedOut;
      // A clock set far back makes a good certificate look not yet valid, so the clock is asked
      // first and the connection is blamed only when the clock looks right.
      case api::TransportFailure::Tls: return device::clockWrong(now) ? TroubleKind::Clock : TroubleKind::Tls;
      case api::TransportFailure::Other: return TroubleKind::Service;
    }
  }
  if (err.is(api::ErrTimedOut)) return TroubleKind::TimedOut;
  if (err.as<SysErrno>() != nullptr) return TroubleKind::Local;
  // What remains came from reading the service's answers: a listing or a pairing that
  // cannot be used.
  return TroubleKind::Service;
}

// What went wrong on the way to the service.
std::string networkReason(const Error& err) {
  const auto* t = err.as<api::TransportFailure>();
  const int code = t != nullptr ? t->curlCode : 0;
  if (code == 5 || code == 6) return "The handheld couldn't look up the service's address.";  // proxy or host name
  if (code == 7) return "The service didn't take the connection.";
  return "The connection to the service broke off.";
}

std::string wifiAdvice(Then then) {
  return then == Then::TryAgain ? "Check that Wi-Fi is on. Trying again…" : "Check that Wi-Fi is on, then sync again.";
}

Trouble local(const Error& err, Then then) {
  // err must carry a SysErrno, since the result is dereferenced as it is; kindOf gives Local only
  // after finding one.
  const int code = err.as<SysErrno>()->code;
  // Takes advice without its end and finishes it for then: "Make room on it" becomes "Make room on
  // it, then sync again."
  auto next = [&](std::string_view todo) {
    return then == Then::TryAgain ? fmt::format("{}. Trying again…", todo) : fmt::format("{}, then sync again.", todo);
  };
  if (code == ENOSPC || code == EDQUOT) {
    return {TroubleKind::Local, "The SD card is full", ui::Amber, {next("Make room on it")}};
  }
  if (code == EROFS) {
    return {TroubleKind::Local, "The SD card is read-only", ui::Amber, {next("Restart the handheld")}};
  }
  return {TroubleKind::Local, "Can't use the SD card", ui::Amber,
          {fmt::format("{}.", std::strerror(code)), next("Restart the handheld")}};
}

}  // namespace

Trouble describe(const Error& err, Then then, device::WallTime now) {
  const TroubleKind kind = kindOf(err, now);
  switch (kind) {
    case TroubleKind::NoNetwork:
      return {kind, "Can't reach Quorvane", ui::Amber, {networkReason(err), wifiAdvice(then)}};
    case TroubleKind::TimedOut:
      return {kind, "Can't reach Quorvane", ui::Amber, {"The service didn't answer in time.", wifiAdvice(then)}};
    case TroubleKind::Tls:
      return {kind,
              "Can't reach Quorvane safely",
              ui::Amber,
              {"The service's certificate couldn't be checked.",
               then == Then::TryAgain ? "Wi-Fi that wants you to sign in first can do this. Trying again…"
                                      : "Wi-Fi that wants you to sign in first can do this. Sign in, then sync again."}};
    case TroubleKind::Clock:
      return {kind,
              "The clock is wrong",
              ui::Amber,
              {fmt::format("This handheld thinks it's {}, so it can't check the service's certificate.", device::dayText(now)),
               then == Then::TryAgain ? "Set the date and time. Trying again…" : "Set the date and time, then sync again."}};
    case TroubleKind::Service: {
      // Only a StatusError has a code to show; other errors that end up as Service, such as
      // TransportFailure::Other, get the general sentence.
      const auto* status = err.as<api::StatusError>();
      std::string what = status != nullptr ? fmt::format("It answered with error {}.", status->Code)
                                           : std::string("It sent an answer this handheld can't use.");
      return {kind,
              "Quorvane isn't working right now",
              ui::Amber,
              {what, then == Then::TryAgain ? "Trying again…" : "Try again in a few minutes."}};
    }
    case TroubleKind::Local:
      return local(err, then);
  }
  return {kind, "Can't reach Quorvane", ui::Amber, {wifiAdvice(then)}};
}

std::string pairingNote(const Error& err, device::WallTime now) {
  // Of the description only kind and headline are used: a full card gives "The SD card is full.
  // Trying again…".
  Trouble t = describe(err, Then::TryAgain, now);
  if (t.kind == TroubleKind::Clock) return "The clock is wrong: set the date and time.";
  return t.headline + ". Trying again…";
}

}  // namespace quorvane::app
