/*
 * Text helpers that work on bytes and tolerate invalid UTF-8. Case mapping, comparison, validation
 * and the escaping of raw bytes share one decoder, which reads a single code point from the front
 * of a view and reports its length; the callers advance by that length, or by one byte where
 * decoding failed and they go on. The hexadecimal helpers serve percent-encoding, and that in turn
 * carries bytes that are not UTF-8 through text and back.
 */
#include "base/text.h"

#include <locale.h>
#include <wctype.h>


namespace quorvane {
namespace {

// Case mapping comes from the C library's built-in UTF-8 locale, whatever locale the
// process runs in; without it only ASCII letters are mapped.
locale_t utf8Locale() {
  // Created on first use and kept for the life of the process. A failed creation is kept too: the
  // null result is not retried, and non-ASCII code points then map to themselves.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t lowerRune(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  locale_t loc = utf8Locale();
  return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
}

char32_t upperRune(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - ('a' - 'A') : cp;
  locale_t loc = utf8Locale();
  return loc ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc)) : cp;
}

// Expects a code point as decodeUtf8 yields it; surrogates and values above 0x10ffff are not
// checked here. Example: 0xe9 takes two bytes, 0xc0 | 3 and 0x80 | 0x29, which is c3 a9.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

}  // namespace

// The lead byte gives the length, its payload bits and the smallest code point that needs this
// length; each continuation byte then adds six bits. Empty, truncated or malformed input gives
// nothing, and the caller decides how far to skip.
std::optional<Utf8Rune> decodeUtf8(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return Utf8Rune{c, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((c & 0xe0) == 0xc0) {
    len = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  // The minimum refuses overlong forms: c0 af would decode to 0x2f, which is below 0x80 and has a
  // one-byte form. Surrogates and values past the end of Unicode are refused as well.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  return Utf8Rune{cp, len};
}

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    auto rune = decodeUtf8(s);
    if (!rune) return false;
    s.remove_prefix(rune->len);
  }
  return true;
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto r = decodeUtf8(s);
    if (!r) {
      // An invalid byte is kept as it is, so the result is valid UTF-8 only when the input was.
      out += s.front();
      s.remove_prefix(1);
      continue;
    }
    appendUtf8(out, lowerRune(r->cp));
    s.remove_prefix(r->len);
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto ra = decodeUtf8(a);
    auto rb = decodeUtf8(b);
    if (!ra || !rb) {
      // Invalid bytes only match the same invalid byte.
      if (ra || rb || a.front() != b.front()) return false;
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    char32_t x = ra->cp, y = rb->cp;
    // Agreement in either case is enough. The two small sigmas, for example, differ in lower case
    // but share one capital.
    if (x != y && lowerRune(x) != lowerRune(y) && upperRune(x) != upperRune(y)) return false;
    a.remove_prefix(ra->len);
    b.remove_prefix(rb->len);
  }
  return a.empty() && b.empty();
}

// The end character closes a piece rather than separating two: "a,b," and "a,b" both give a and b,
// while "a,,b" keeps the empty piece in the middle. Empty text gives no pieces.
std::vector<std::string> splitEnded(std::string_view text, char end) {
  std::vector<std::string> pieces;
  while (!text.empty()) {
    auto at = text.find(end);
    pieces.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return pieces;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendHexByte(std::string& out, unsigned char byte, bool upper) {
  static constexpr char digits[] = "0123456789abcdef0123456789ABCDEF";
  // The upper-case digits start at offset 16 of the same table.
  const char* table = digits + (upper ? 16 : 0);
  out += table[byte >> 4];
  out += table[byte & 0xf];
}

std::string hexOf(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) appendHexByte(out, static_cast<unsigned char>(c));
  return out;
}

std::string percentEncode(std::string_view s, std::string_view alsoKept) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~").find(ch) != std::string_view::npos ||
                      alsoKept.find(ch) != std::string_view::npos;
    if (kept) {
      out.push_back(ch);
    } else {
      out += '%';
      appendHexByte(out, c, true);
    }
  }
  return out;
}

// The slash is kept, so the path's structure survives: "a b/c%" becomes "a%20b/c%25".
std::string escapePath(std::string_view path) { return percentEncode(path, "$&+:=@/"); }

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  // The bytes between two escapes go over as one piece: a listing decodes thousands of
  // names, most of them plain.
  for (;;) {
    const std::size_t at = plusIsSpace ? s.find_first_of("%+") : s.find('%');
    out.append(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    if (s[at] == '+') {
      out.push_back(' ');
      s.remove_prefix(at + 1);
      continue;
    }
    // A digit past the end counts as invalid, so "%4" fails the whole decoding, while "%41" gives
    // 4 * 16 + 1 = 65, the letter A.
    int hi = at + 1 < s.size() ? hexDigitValue(s[at + 1]) : -1;
    int lo = at + 2 < s.size() ? hexDigitValue(s[at + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    s.remove_prefix(at + 3);
  }
}

namespace {

// The mark of a text that utf8Text escaped.
constexpr char kEscapedMark = '\0';

}  // namespace

std::string utf8Text(std::string_view bytes) {
  // Valid text that itself begins with the mark is escaped too; otherwise textBytes would take its
  // first byte for the mark and strip it.
  if (!bytes.starts_with(kEscapedMark) && validUtf8(bytes)) return std::string(bytes);
  std::string out(1, kEscapedMark);
  while (!bytes.empty()) {
    auto rune = decodeUtf8(bytes);
    // A percent sign is escaped even though it is valid, so that textBytes can tell it from an
    // escape: the bytes 61 25 ff become the mark followed by "a%25%FF".
    if (rune && bytes.front() != '%') {
      out.append(bytes.substr(0, rune->len));
      bytes.remove_prefix(rune->len);
      continue;
    }
    out += '%';
    appendHexByte(out, static_cast<unsigned char>(bytes.front()), true);
    bytes.remove_prefix(1);
  }
  return out;
}

std::string textBytes(std::string_view text) {
  // Without the mark a percent sign is plain text, so "%41" stays "%41".
  if (!text.starts_with(kEscapedMark)) return std::string(text);
  text.remove_prefix(1);
  // Marked text with a broken escape comes back undecoded, without its mark.
  return percentDecode(text).value_or(std::string(text));
}

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // Text made of slashes alone, the root path included, ends up empty.
  return s;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\n\r\f\v";
  auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  // A non-space character was found above, so the search from the back succeeds too. For "  a b "
  // the positions are 2 and 4, which gives length 3.
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

}  // namespace quorvane
