/*
 * Builds the quoted text in one pass: each round decodes one code point from the front, copies or
 * escapes it, then drops its bytes, so the loop ends when nothing is left.
 */
#include "base/quote.h"

#include <cstdint>

#include <fmt/format.h>

#include "base/text.h"

namespace quorvane {
namespace {

// Printable code points: everything but the C0 and C1 controls, DEL, the line and
// paragraph separators, and the non-characters at the end of each plane.
bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7f) return false;
  if (cp >= 0x80 && cp < 0xa0) return false;
  if (cp == 0x2028 || cp == 0x2029) return false;
  // The mask ignores the plane and the lowest bit, so 0xfffe, 0xffff and 0x1ffff all match.
  if ((cp & 0xfffe) == 0xfffe) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    auto d = decodeUtf8(text);
    if (!d) {
      // One byte is dropped, so decoding resumes right behind it: the bytes ff 41 give \xff and
      // then A.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    char32_t cp = d->cp;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(cp)) {
          out.append(text.substr(0, d->len));
        } else if (cp < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          // Eight digits hold code points beyond four: 0x1ffff gives \U0001ffff.
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
        }
    }
    text.remove_prefix(d->len);
  }
  out += '"';
  return out;
}

}  // namespace quorvane
