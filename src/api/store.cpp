#include "api/store.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/quote.h"

namespace quorvane::api {

const Error ErrTurnedOff("this device was turned off on the website");
const Error ErrNeedsPlan("Quorvane needs a plan");
const Error ErrStorageFull("your saves use all of your plan's storage");
const Error ErrCodeExpired("the code expired");

namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\n\r\f\v";
  auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

}  // namespace

Error statusError(int code, std::string body, std::string location, std::string_view key) {
  std::string message = location.empty()
                            ? fmt::format("Quorvane answered {}: {}", code, trimSpace(body))
                            : fmt::format("Quorvane answered {} with Location {}: {}", code, quote(location), trimSpace(body));
  // Once more after quoting: an escape's last digits can join what follows into a key.
  message = withoutKey(message, key);
  return Error::typed(StatusError{code, std::move(body), std::move(location)}, std::move(message));
}

std::string withoutKey(std::string_view text, std::string_view key) {
  if (key.empty()) return std::string(text);
  const std::string credentials = "quorvane:" + std::string(key);
  // Longest first, so that a form containing another is removed whole.
  std::array<std::string, 4> forms = {base64(credentials), credentials, base64(key), std::string(key)};
  std::ranges::sort(forms, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out;
  out.reserve(text.size());
  // One pass from left to right: what was put in is never looked at again.
  for (std::size_t i = 0; i < text.size();) {
    bool removed = false;
    for (const std::string& form : forms) {
      if (!form.empty() && text.substr(i, form.size()) == form) {
        out += kKeyRemoved;
        i += form.size();
        removed = true;
        break;
      }
    }
    if (!removed) out.push_back(text[i++]);
  }
  return out;
}

}  // namespace quorvane::api
