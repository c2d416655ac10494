/*
 * Builds errors and walks their chain of causes. Identity is the address of the shared Rep, so
 * wrapping links to the cause's Rep instead of copying it, and is() compares pointers, not
 * messages.
 */
#include "base/error.h"

#include <cstring>

namespace quorvane {

Error::Error(std::string message) : rep_(std::make_shared<Rep>(Rep{std::move(message), nullptr, nullptr, nullptr})) {}

Error Error::wrap(std::string_view context, const Error& cause) {
  return Error(std::make_shared<Rep>(
      Rep{fmt::format("{}: {}", context, cause.message()), cause.rep_, nullptr, nullptr}));
}

std::optional<Error> Error::cause() const {
  if (!rep_->cause) return std::nullopt;
  // Shares the cause's Rep, so is() still recognises the returned error.
  return Error(rep_->cause);
}

bool Error::is(const Error& target) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

Error sysError(std::string_view op, std::string_view path, int errnum) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string message = path.empty() ? fmt::format("{}: {}", op, text) : fmt::format("{} {}: {}", op, path, text);
  return Error::typed(SysErrno{errnum}, std::move(message));
}

bool hasErrno(const Error& err, int code) {
  // The outermost SysErrno decides; one deeper in the chain is not looked at.
  const SysErrno* e = err.as<SysErrno>();
  return e != nullptr && e->code == code;
}

}  // namespace quorvane
