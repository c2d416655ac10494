#include "api/store.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/text.h"

namespace quorvane::api {

const Error ErrTurnedOff("this device was turned off on the website");
const Error ErrNeedsPlan("Quorvane needs a plan");
const Error ErrStorageFull("your saves use all of your plan's storage");
const Error ErrCodeExpired("the code expired");

namespace {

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

namespace {

// The number `text` starts with, in the given base, when it is exactly `digits` long
// (or, with digits 0, any length up to a ";"); -1 otherwise.
long numberAt(std::string_view text, int base, std::size_t digits, std::size_t& used) {
  long value = 0;
  std::size_t i = 0;
  for (; i < text.size() && (digits == 0 ? i < 8 : i < digits); ++i) {
    int d = hexDigitValue(text[i]);
    if (d < 0 || d >= base) break;
    value = value * base + d;
  }
  if (i == 0 || (digits != 0 && i != digits)) return -1;
  used = i;
  return value;
}

// The character that text[at...] stands for, however a service may have escaped it
// while echoing a request: percent-encoding, a JSON or C escape, an XML character
// reference, or the byte itself. `len` is how many bytes of text it took.
int charAt(std::string_view text, std::size_t at, std::size_t& len) {
  std::string_view rest = text.substr(at);
  std::size_t used = 0;
  if (rest.size() >= 3 && rest[0] == '%') {
    if (long v = numberAt(rest.substr(1), 16, 2, used); v >= 0) {
      len = 3;
      return static_cast<int>(v);
    }
  }
  if (rest.size() >= 2 && rest[0] == '\\') {
    if (rest[1] == 'u') {
      if (long v = numberAt(rest.substr(2), 16, 4, used); v >= 0) {
        len = 6;
        return static_cast<int>(v);
      }
    } else if (rest[1] == 'x') {
      if (long v = numberAt(rest.substr(2), 16, 2, used); v >= 0) {
        len = 4;
        return static_cast<int>(v);
      }
    } else if (rest[1] == '/' || rest[1] == '"' || rest[1] == '\\') {
      len = 2;
      return rest[1];
    }
  }
  if (rest.size() >= 4 && rest[0] == '&' && rest[1] == '#') {
    const bool hex = rest[2] == 'x' || rest[2] == 'X';
    std::string_view digits = rest.substr(hex ? 3 : 2);
    if (long v = numberAt(digits, hex ? 16 : 10, 0, used); v >= 0 && used < digits.size() && digits[used] == ';') {
      len = (hex ? 3 : 2) + used + 1;
      return static_cast<int>(v);
    }
  }
  len = 1;
  return static_cast<unsigned char>(rest[0]);
}

int asciiLower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// Where a form of the key that starts at text[at] ends, or npos when none does there.
// Every character of the form may be written in any of charAt's ways; with `anyCase`,
// in either letter case too.
std::size_t formEndsAt(std::string_view text, std::size_t at, std::string_view form, bool anyCase) {
  for (char want : form) {
    if (at >= text.size()) return std::string_view::npos;
    std::size_t len = 0;
    int got = charAt(text, at, len);
    int expected = static_cast<unsigned char>(want);
    if (anyCase ? asciiLower(got) != asciiLower(expected) : got != expected) return std::string_view::npos;
    at += len;
  }
  return at;
}

struct KeyForm {
  std::string text;
  bool anyCase;
};

// What of a device key may not be quoted: its secret (the key without the prefix that
// every key shares), in any letter case, and the Base64 forms of the key and of the
// Basic credentials made of it. The key and the credentials themselves go whole too, so
// that no prefix is left to show where a key was. Longest first, so a form holding
// another goes whole.
std::vector<KeyForm> keyForms(std::string_view key) {
  constexpr std::string_view sharedPrefix = "qv_";
  std::string_view secret = key;
  if (secret.size() > sharedPrefix.size() && secret.starts_with(sharedPrefix)) secret.remove_prefix(sharedPrefix.size());
  const std::string credentials = "quorvane:" + std::string(key);
  std::vector<KeyForm> forms = {{base64(credentials), false}, {base64(key), false}, {credentials, true},
                                {std::string(key), true},    {std::string(secret), true}};
  std::ranges::sort(forms, [](const KeyForm& a, const KeyForm& b) { return a.text.size() > b.text.size(); });
  return forms;
}

}  // namespace

std::string hashOfETag(std::string_view etag) {
  while (!etag.empty() && etag.front() == '"') etag.remove_prefix(1);
  while (!etag.empty() && etag.back() == '"') etag.remove_suffix(1);
  return std::string(etag);
}

std::size_t keyEchoMargin(std::string_view key) {
  if (key.empty()) return 0;
  // The longest form, each character escaped in the longest way charAt reads ("&#x71;").
  return keyForms(key).front().text.size() * 6 + sizeof "quorvane:";
}

std::string withoutKey(std::string_view text, std::string_view key, std::size_t keep) {
  if (key.empty()) return std::string(text.substr(0, std::min(keep, text.size())));
  const std::vector<KeyForm> forms = keyForms(key);
  std::string out;
  out.reserve(std::min(keep, text.size()));
  // One pass from left to right: what was put in is never looked at again.
  for (std::size_t i = 0; i < text.size() && i < keep;) {
    std::size_t end = std::string_view::npos;
    for (const KeyForm& form : forms) {
      end = formEndsAt(text, i, form.text, form.anyCase);
      if (end != std::string_view::npos) break;
    }
    if (end == std::string_view::npos) {
      out.push_back(text[i++]);
      continue;
    }
    out += kKeyRemoved;
    i = end;
  }
  return out;
}

}  // namespace quorvane::api
