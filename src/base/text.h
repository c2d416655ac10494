// Text helpers: UTF-8 decoding, Unicode lower-casing and case-insensitive comparison,
// percent-decoding and trimming.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The pieces of `text` that each `end` ends (the last one may have none): none for the
// empty text. Lines with '\n'; a command line with '\0'.
std::vector<std::string> splitEnded(std::string_view text, char end);

// The arguments of a command line as /proc/<pid>/cmdline holds it.
inline std::vector<std::string> splitCommandLine(std::string_view cmdline) { return splitEnded(cmdline, '\0'); }

// The value of a hexadecimal digit (either letter case); -1 for any other byte.
int hexDigitValue(char c);

// `s` with each %XX replaced by the byte it stands for; "+" stays "+" unless
// `plusIsSpace` (a form's fields), when it becomes a space. None when a "%" is not
// followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace = false);

// `s` without any of the "/" it ends with (all of them).
std::string_view trimTrailingSlashes(std::string_view s);

// `s` without the ASCII white space (space, tab, line feed, carriage return, form feed,
// vertical tab) it starts or ends with.
std::string_view trimSpace(std::string_view s);

}  // namespace quorvane
