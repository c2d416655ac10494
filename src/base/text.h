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

// Appends the two hexadecimal digits of `byte` to `out`, most significant first, in
// lower case or, with `upper`, in upper case (as percent-encoding writes them).
void appendHexByte(std::string& out, unsigned char byte, bool upper = false);

// `bytes` as lower-case hexadecimal, two digits a byte (a digest's usual form).
std::string hexOf(std::string_view bytes);

// `s` percent-encoded: ASCII letters and digits, "-", ".", "_", "~" and the bytes of
// `alsoKept` stay as they are, every other byte becomes "%" and two upper-case digits.
std::string percentEncode(std::string_view s, std::string_view alsoKept = {});

// A store path as the store's addresses write it, the same on both sides of the
// protocol: each "/"-separated segment percent-encoded on its own, keeping only
// letters, digits and - _ . ~ $ & + : = @ as they are.
std::string escapePath(std::string_view path);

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
