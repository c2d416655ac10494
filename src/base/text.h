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

// Any bytes as UTF-8 text that textBytes turns back into the same bytes, for a JSON
// string (which holds only UTF-8): UTF-8 that does not start with a NUL is kept as it
// is; anything else (a name from a card mounted with another code page) becomes a NUL
// character, then the bytes with "%" and every byte outside a UTF-8 sequence
// percent-encoded.
std::string utf8Text(std::string_view bytes);

// The bytes that utf8Text gave `text`. A text starting with a NUL whose escapes are not
// whole (not written by utf8Text) is taken as it stands, without the NUL.
std::string textBytes(std::string_view text);

// `s` without any of the "/" it ends with (all of them).
std::string_view trimTrailingSlashes(std::string_view s);

// `s` without the ASCII white space (space, tab, line feed, carriage return, form feed,
// vertical tab) it starts or ends with.
std::string_view trimSpace(std::string_view s);

}  // namespace quorvane
