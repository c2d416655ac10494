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

// A 64-bit hash of bytes fed in pieces, the same however they are cut: a quick way to
// tell one run of bytes from another where no one chooses them to collide (never a
// content hash: that is SHA-256). It takes eight bytes a step, with MurmurHash64A's
// mixing, so that hashing a listing or a view of thousands of saves costs less than an
// instruction a byte.
class Hash64 {
 public:
  Hash64& add(std::string_view bytes);
  uint64_t value() const;

 private:
  void step(uint64_t word);

  uint64_t h_ = 0x9e3779b97f4a7c15ULL;
  uint64_t tail_ = 0;  // the bytes after the last whole word, the first lowest
  unsigned tailSize_ = 0;
  uint64_t length_ = 0;
};

// Hash64 of one run of bytes.
inline uint64_t hash64(std::string_view bytes) { return Hash64().add(bytes).value(); }

// `s` without any of the "/" it ends with (all of them).
std::string_view trimTrailingSlashes(std::string_view s);

// `s` without the ASCII white space (space, tab, line feed, carriage return, form feed,
// vertical tab) it starts or ends with.
std::string_view trimSpace(std::string_view s);

}  // namespace quorvane
