#include "api/store.h"

#include <fmt/format.h>

namespace quorvane::api {

const Error ErrTurnedOff("this device was turned off on the website");
const Error ErrNeedsPlan("Quorvane needs a plan");
const Error ErrStorageFull("your saves use all of your plan's storage");
const Error ErrCodeExpired("the code expired");

Error statusError(int code, std::string body) {
  std::string_view trimmed = body;
  constexpr std::string_view space = " \t\n\r\f\v";
  auto first = trimmed.find_first_not_of(space);
  trimmed = first == std::string_view::npos ? std::string_view() : trimmed.substr(first);
  trimmed = trimmed.substr(0, trimmed.find_last_not_of(space) + 1);
  std::string message = fmt::format("Quorvane answered {}: {}", code, trimmed);
  return Error::typed(StatusError{code, std::move(body)}, std::move(message));
}

}  // namespace quorvane::api
