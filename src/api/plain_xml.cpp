// Each token is read only once it is whole in the buffer: the bytes after the last
// whole token wait for the next piece of the document. That keeps every check simple
// (no state inside a token) at the price of declining tokens longer than the room
// kept for them, which no listing has.
#include "api/plain_xml.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

namespace quorvane::api {
namespace {

// The room kept for the part of a token still waiting for its end, and for new bytes:
// 64 KiB in all, below the size malloc maps afresh for each reader.
constexpr std::size_t kMaxToken = 16 * 1024;
constexpr std::size_t kMinSpace = 48 * 1024;
constexpr std::size_t kBufferSize = kMaxToken + kMinSpace;
constexpr std::size_t kMaxAttributes = 32;

// What each byte may be, looked up rather than compared: this runs for every byte of
// every listing.
enum ByteClass : unsigned char { kNameStart = 1, kNameChar = 2, kPlainText = 4 };
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool nameChar = letter || (c >= '0' && c <= '9') || c == '.' || c == '-';
    // Text taken as it stands: printable ASCII but the markup characters, tab, line feed.
    const bool plainText = (c >= 0x20 && c < 0x7F && c != '&' && c != '<' && c != '>') || c == '\t' || c == '\n';
    table[static_cast<std::size_t>(c)] = static_cast<unsigned char>((letter ? kNameStart : 0) |
                                                                    (nameChar ? kNameChar : 0) |
                                                                    (plainText ? kPlainText : 0));
  }
  return table;
}();

bool is(char c, ByteClass k) { return (kByteClass[static_cast<unsigned char>(c)] & k) != 0; }

// Eight bytes at a time, for the long runs of text a listing is mostly made of.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

std::uint64_t eightBytes(const void* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
// Whether a byte of `w` is below n: it borrows into its high bit, which was clear
// (exact for n <= 0x80).
bool anyBelow(std::uint64_t w, std::uint64_t n) { return ((w - kOnes * n) & ~w & kHighs) != 0; }
bool anyEqual(std::uint64_t w, unsigned char c) { return anyBelow(w ^ (kOnes * c), 1); }

// Whether each byte of `w` is printable ASCII other than "&", "<" and ">": text taken
// as it stands. Any other byte, tab and line feed included, makes it false, and the
// caller looks at the bytes one by one.
bool allPlain(std::uint64_t w) {
  // 0x7F or above: the high bit is set, or adding one sets it (with no high bit set
  // anywhere, no byte carries into the next).
  const bool above = ((w | (w + kOnes)) & kHighs) != 0;
  return !above && !anyBelow(w, 0x20) && !anyEqual(w, '&') && !anyEqual(w, '<') && !anyEqual(w, '>');
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isNameStart(char c) { return is(c, kNameStart); }

const char* skipSpace(const char* p, const char* end) {
  while (p != end && isSpace(*p)) ++p;
  return p;
}

// The end of the name that starts at `p`: ASCII, with at most one ":" between two
// non-empty parts. `p` itself when no such name starts there.
const char* nameEnd(const char* p, const char* end) {
  auto part = [end](const char* q) {
    if (q == end || !isNameStart(*q)) return q;
    for (++q; q != end && is(*q, kNameChar);) ++q;
    return q;
  };
  const char* q = part(p);
  if (q == p || q == end || *q != ':') return q;
  const char* local = part(q + 1);
  return local == q + 1 ? p : local;
}

// The length of the UTF-8 sequence at `p` when it encodes a character XML allows
// (no overlong forms, surrogates, U+FFFE or U+FFFF), else 0.
std::size_t utf8Length(const unsigned char* p, const unsigned char* end) {
  auto follows = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  const unsigned char c = p[0];
  const auto left = static_cast<std::size_t>(end - p);
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && follows(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !follows(p[1]) || !follows(p[2])) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;
    if (c == 0xED && p[1] >= 0xA0) return 0;
    if (c == 0xEF && p[1] == 0xBF && p[2] >= 0xBE) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !follows(p[1]) || !follows(p[2]) || !follows(p[3])) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] >= 0x90) return 0;
    return 4;
  }
  return 0;
}

bool isXmlChar(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

void appendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | c >> 6));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | c >> 12));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | c >> 18));
    out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The character of a numeric reference, given what follows "&#": "x" and hex digits or
// decimal digits, at most 8 of them. None for anything else or a character XML
// does not allow.
std::optional<std::uint32_t> characterReference(std::string_view s) {
  const bool hex = !s.empty() && s.front() == 'x';
  if (hex) s.remove_prefix(1);
  if (s.empty() || s.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : s) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
  }
  if (!isXmlChar(value)) return std::nullopt;
  return value;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Takes ` name="value"` (spaces first, either quote, no spaces around "=") from the
// front of `s` when `valueOk` accepts the value; otherwise leaves `s` as it is.
template <typename ValueOk>
bool takePseudoAttribute(std::string_view& s, std::string_view name, ValueOk valueOk) {
  std::string_view t = s;
  std::size_t spaces = 0;
  while (spaces < t.size() && isSpace(t[spaces])) ++spaces;
  if (spaces == 0) return false;
  t.remove_prefix(spaces);
  if (!t.starts_with(name)) return false;
  t.remove_prefix(name.size());
  if (t.size() < 3 || t[0] != '=' || (t[1] != '"' && t[1] != '\'')) return false;
  const auto close = t.find(t[1], 2);
  if (close == std::string_view::npos || !valueOk(t.substr(2, close - 2))) return false;
  s = t.substr(close + 1);
  return true;
}

// What lies between "<?xml" and "?>": version 1.0, UTF-8 if an encoding is named.
bool plainDeclaration(std::string_view s) {
  if (!takePseudoAttribute(s, "version", [](std::string_view v) { return v == "1.0"; })) return false;
  takePseudoAttribute(s, "encoding", [](std::string_view v) { return equalsIgnoringAsciiCase(v, "utf-8"); });
  takePseudoAttribute(s, "standalone", [](std::string_view v) { return v == "yes" || v == "no"; });
  for (char c : s) {
    if (!isSpace(c)) return false;
  }
  return true;
}

// The attributes of a start tag, from just after its name to just before its ">" or
// "/>": each preceded by a space, named once, its value quoted and free of references
// and of bytes outside printable ASCII, tab and line ends. Their values are never used.
bool plainAttributes(const char* p, const char* end) {
  if (p == end) return true;
  std::string_view seen[kMaxAttributes];
  std::size_t count = 0;
  while (p != end) {
    if (!isSpace(*p)) return false;
    p = skipSpace(p, end);
    if (p == end) return true;
    const char* nameStop = nameEnd(p, end);
    if (nameStop == p || count == kMaxAttributes) return false;
    const std::string_view name(p, static_cast<std::size_t>(nameStop - p));
    for (std::size_t i = 0; i < count; ++i) {
      if (seen[i] == name) return false;
    }
    seen[count++] = name;
    p = nameStop;
    if (end - p < 3 || p[0] != '=' || (p[1] != '"' && p[1] != '\'')) return false;
    const char quote = p[1];
    for (p += 2; p != end && *p != quote; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (c == '&' || c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) return false;
    }
    if (p == end) return false;
    ++p;
  }
  return true;
}

}  // namespace

PlainXmlReader::PlainXmlReader(XmlEvents& events)
    : events_(events), buf_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {}

std::span<char> PlainXmlReader::space() {
  if (begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return {buf_.get() + end_, kBufferSize - end_};
}

PlainXmlReader::Verdict PlainXmlReader::take(std::size_t n) {
  end_ += n;
  if (n == 0) atEnd_ = true;
  for (;;) {
    const Step step = next();
    if (step == Step::Declined) return Verdict::Declined;
    if (step == Step::Stopped) return Verdict::Stopped;
    if (step == Step::Incomplete) break;
  }
  if (atEnd_) return where_ == Where::Epilog && begin_ == end_ ? Verdict::Done : Verdict::Declined;
  return end_ - begin_ >= kMaxToken ? Verdict::Declined : Verdict::More;
}

PlainXmlReader::Step PlainXmlReader::next() {
  const char* p = buf_.get() + begin_;
  const char* end = buf_.get() + end_;
  if (p == end) return Step::Incomplete;
  switch (where_) {
    case Where::Start: {
      // A declaration can only be the document's very first bytes.
      constexpr std::string_view open = "<?xml";
      const auto size = static_cast<std::size_t>(end - p);
      if (size <= open.size() && !atEnd_) return Step::Incomplete;
      where_ = Where::Prolog;
      if (size > open.size() && std::string_view(p, open.size()) == open && isSpace(p[open.size()])) {
        return declaration(p, end);
      }
      return Step::Taken;
    }
    case Where::Prolog: {
      p = skipSpace(p, end);
      consumeTo(p);
      if (p == end) return Step::Incomplete;
      if (*p != '<') return Step::Declined;
      if (p + 1 == end) return Step::Incomplete;
      return isNameStart(p[1]) ? startTag(p, end) : Step::Declined;
    }
    case Where::Inside:
      if (*p != '<') return text(p, end);
      if (p + 1 == end) return Step::Incomplete;
      if (p[1] == '/') return endTag(p, end);
      return isNameStart(p[1]) ? startTag(p, end) : Step::Declined;
    case Where::Epilog:
      p = skipSpace(p, end);
      consumeTo(p);
      return p == end ? Step::Incomplete : Step::Declined;
  }
  return Step::Declined;
}

PlainXmlReader::Step PlainXmlReader::declaration(const char* p, const char* end) {
  const std::string_view rest(p, static_cast<std::size_t>(end - p));
  const auto close = rest.find("?>");
  if (close == std::string_view::npos) {
    where_ = Where::Start;  // read it again once it is whole
    return Step::Incomplete;
  }
  if (!plainDeclaration(rest.substr(5, close - 5))) return Step::Declined;
  consumeTo(p + close + 2);
  return Step::Taken;
}

PlainXmlReader::Step PlainXmlReader::startTag(const char* p, const char* end) {
  const char* gt = static_cast<const char*>(std::memchr(p + 1, '>', static_cast<std::size_t>(end - (p + 1))));
  if (gt == nullptr) return Step::Incomplete;
  const char* nameStop = nameEnd(p + 1, gt);
  if (nameStop == p + 1) return Step::Declined;
  bool empty = nameStop + 1 == gt && *nameStop == '/';
  if (nameStop != gt && !empty) {
    // Attributes: the tag ends at the first ">" outside a quoted value, and a "<"
    // anywhere in it is not well formed.
    gt = nameStop;
    for (char quote = 0;; ++gt) {
      if (gt == end) return Step::Incomplete;
      const char c = *gt;
      if (c == '<') return Step::Declined;
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    empty = gt[-1] == '/';  // a "/" just before ">" is outside any quotes
    if (!plainAttributes(nameStop, empty ? gt - 1 : gt)) return Step::Declined;
  }

  const std::string_view name(p + 1, static_cast<std::size_t>(nameStop - (p + 1)));
  consumeTo(gt + 1);
  openNames_.append(name);
  openEnds_.push_back(openNames_.size());
  where_ = Where::Inside;
  if (!events_.startElement(name)) return Step::Stopped;
  return empty ? closeElement() : Step::Taken;
}

PlainXmlReader::Step PlainXmlReader::endTag(const char* p, const char* end) {
  const char* nameStart = p + 2;
  const auto* gt = static_cast<const char*>(std::memchr(nameStart, '>', static_cast<std::size_t>(end - nameStart)));
  if (gt == nullptr) return Step::Incomplete;
  // The open element's name, checked when it opened, then nothing but spaces: a longer
  // name that merely starts the same stops at a name character.
  const std::size_t from = openEnds_.size() > 1 ? openEnds_[openEnds_.size() - 2] : 0;
  const std::string_view open = std::string_view(openNames_).substr(from);
  if (static_cast<std::size_t>(gt - nameStart) < open.size() ||
      std::string_view(nameStart, open.size()) != open || skipSpace(nameStart + open.size(), gt) != gt) {
    return Step::Declined;
  }
  consumeTo(gt + 1);
  return closeElement();
}

PlainXmlReader::Step PlainXmlReader::closeElement() {
  openEnds_.pop_back();
  openNames_.resize(openEnds_.empty() ? 0 : openEnds_.back());
  if (openEnds_.empty()) where_ = Where::Epilog;
  return events_.endElement() ? Step::Taken : Step::Stopped;
}

PlainXmlReader::Step PlainXmlReader::text(const char* p, const char* end) {
  const auto* first = reinterpret_cast<const unsigned char*>(p);
  const auto* last = reinterpret_cast<const unsigned char*>(end);
  bool asWritten = true;  // no reference and no carriage return to replace
  const unsigned char* u = first;
  for (;;) {
    while (last - u >= 8 && allPlain(eightBytes(u))) u += 8;
    while (u != last && (kByteClass[*u] & kPlainText) != 0) ++u;
    if (u == last) return Step::Incomplete;
    const unsigned char c = *u;
    if (c == '<') break;
    if (c >= 0x80) {
      const std::size_t n = utf8Length(u, last);
      // A sequence cut by the end of the bytes so far is whole once more arrive.
      if (n == 0) return last - u < 4 && !atEnd_ ? Step::Incomplete : Step::Declined;
      u += n;
      continue;
    }
    if (c == '&' || c == '\r') {
      asWritten = false;
    } else if (c != '>' || (u - first >= 2 && u[-1] == ']' && u[-2] == ']')) {
      return Step::Declined;  // a control character, or "]]>", which character data may not hold
    }
    ++u;
  }
  const std::string_view raw(p, static_cast<std::size_t>(reinterpret_cast<const char*>(u) - p));
  consumeTo(reinterpret_cast<const char*>(u));
  if (asWritten) return events_.characters(raw) ? Step::Taken : Step::Stopped;
  if (!decodeText(raw)) return Step::Declined;
  return events_.characters(decoded_) ? Step::Taken : Step::Stopped;
}

bool PlainXmlReader::decodeText(std::string_view raw) {
  decoded_.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    std::size_t run = i;
    while (raw.size() - run >= 8) {
      const std::uint64_t w = eightBytes(raw.data() + run);
      if (anyEqual(w, '&') || anyEqual(w, '\r')) break;
      run += 8;
    }
    while (run < raw.size() && raw[run] != '&' && raw[run] != '\r') ++run;
    decoded_.append(raw.substr(i, run - i));
    i = run;
    if (i == raw.size()) break;
    if (raw[i] == '\r') {  // "\r\n" and a lone "\r" both end a line
      decoded_.push_back('\n');
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      continue;
    }
    const auto semicolon = raw.find(';', i + 1);
    if (semicolon == std::string_view::npos) return false;
    const std::string_view ref = raw.substr(i + 1, semicolon - i - 1);
    i = semicolon;
    if (ref == "amp") {
      decoded_.push_back('&');
    } else if (ref == "lt") {
      decoded_.push_back('<');
    } else if (ref == "gt") {
      decoded_.push_back('>');
    } else if (ref == "quot") {
      decoded_.push_back('"');
    } else if (ref == "apos") {
      decoded_.push_back('\'');
    } else if (auto character = ref.starts_with('#') ? characterReference(ref.substr(1)) : std::nullopt) {
      appendUtf8(decoded_, *character);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace quorvane::api
