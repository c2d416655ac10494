// Text helpers: UTF-8 decoding, Unicode lower-casing and case-insensitive comparison.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

struct Utf8Rune {
  char32_t cp;
  std::size_t len;  // bytes taken from the input
};

// The UTF-8 sequence at the start of `s`; none for an empty text or bytes that are not
// valid UTF-8 (overlong forms and surrogates included).
std::optional<Utf8Rune> decodeUtf8(std::string_view s);

// True when all of `s` is valid UTF-8 (the empty text is).
bool validUtf8(std::string_view s);

// `s` with every letter lower-cased by Unicode's simple mapping; bytes that are not
// valid UTF-8 stay as they are.
std::string toLower(std::string_view s);

// True when a and b are equal under Unicode simple case folding.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace quorvane
