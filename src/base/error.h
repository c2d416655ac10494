// Errors as values.
//
// An Error is a cheap, immutable value: a message, an optional wrapped cause and an
// optional typed payload. Copies share one representation, which doubles as the
// error's identity: a fixed error value (ErrTurnedOff, ErrCanceled, ...) is one
// shared Error that callers recognise with is(), however deeply it was wrapped.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

namespace quorvane {

class Error {
 public:
  // A new error with its own identity and the given message.
  explicit Error(std::string message);

  // An error whose message is "<context>: <cause's message>" and whose cause stays
  // reachable through is() and as().
  static Error wrap(std::string_view context, const Error& cause);

  // An error carrying a payload of type T, found again with as<T>().
  template <typename T>
  static Error typed(T payload, std::string message) {
    return Error(std::make_shared<const Rep>(
        Rep{std::move(message), nullptr, std::make_shared<const T>(std::move(payload)), &typeid(T)}));
  }

  const std::string& message() const { return rep_->message; }

  // The wrapped error, if any.
  std::optional<Error> cause() const;

  // True when this error or any error it wraps is `target` itself (the same value,
  // not merely the same message).
  bool is(const Error& target) const;

  // The first payload of type T in this error or the errors it wraps; null if none.
  template <typename T>
  const T* as() const {
    for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
      if (r->payloadType != nullptr && *r->payloadType == typeid(T)) {
        return static_cast<const T*>(r->payload.get());
      }
    }
    return nullptr;
  }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
    std::shared_ptr<const void> payload;
    const std::type_info* payloadType = nullptr;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

template <typename T>
using ErrorOr = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for returning an error from a function that returns ErrorOr or Status.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// A new error whose message is formatted with {fmt}.
template <typename... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// "<context>: <cause>", keeping the cause reachable.
inline Error wrap(std::string_view context, const Error& cause) { return Error::wrap(context, cause); }

// The payload of an operating-system error: the errno value.
struct SysErrno {
  int code;
};

// An operating-system error in the familiar "<op> <path>: <strerror>" form, carrying
// SysErrno so that callers can tell ENOENT from the rest.
Error sysError(std::string_view op, std::string_view path, int errnum);

// True when err carries the errno value `code`.
bool hasErrno(const Error& err, int code);

}  // namespace quorvane
