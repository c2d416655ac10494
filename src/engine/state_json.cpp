#include "engine/state_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>
#include <cstdint>

#include <simdjson.h>

#include "base/files.h"
#include "base/maps.h"

namespace quorvane::engine {
namespace {

// One "hashes" entry; an entry of the wrong shape gives none.
std::optional<cachedHash> readCachedHash(simdjson::dom::element value) {
  simdjson::dom::object entry;
  if (value.get_object().get(entry)) return std::nullopt;
  std::optional<int64_t> size, modTime;
  std::optional<std::string_view> sha;
  for (auto field : entry) {
    int64_t n = 0;
    std::string_view text;
    if (field.key == "size") {
      size = field.value.get_int64().get(n) ? std::nullopt : std::optional(n);
    } else if (field.key == "modTime") {
      modTime = field.value.get_int64().get(n) ? std::nullopt : std::optional(n);
    } else if (field.key == "sha256") {
      sha = field.value.get_string().get(text) ? std::nullopt : std::optional(text);
    }
  }
  if (!size || !modTime || !sha) return std::nullopt;
  return cachedHash{*size, *modTime, std::string(*sha)};
}

void appendNumber(std::string& out, int64_t n) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0 when its first
// bytes are not one; `partial` tells how many bytes of it were acceptable before the
// sequence broke (0 when the first byte itself is no lead byte).
std::size_t utf8Length(std::string_view s, std::size_t& partial) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  partial = 0;
  if (lead < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  partial = 1;
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= s.size()) return 0;
    unsigned char c = b(i);
    if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return 0;
    ++partial;
  }
  return need;
}

// `text` as a JSON string, as the file has always been written: the escapes JSON
// requires (\" \\ \b \f \n \r \t, else \u00xx), every other character as it is, and
// U+FFFD for each broken sequence (a byte that cannot start one, or the bytes of one
// cut short; the byte that cut it starts anew).
void appendString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t partial = 0;
    std::size_t len = utf8Length(text.substr(i), partial);
    if (len > 0) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += partial > 0 ? partial : 1;
    }
  }
  out += '"';
}

}  // namespace

namespace {

State parsePadded(const simdjson::padded_string& text) {
  State state;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(text).get(doc)) return state;
  simdjson::dom::object root;
  if (doc.get_object().get(root)) return state;
  // A member given twice counts as its last occurrence, as a JSON object would have it.
  // Keys come in order, as encodeState writes them, which assignInOrder makes cheap.
  for (auto member : root) {
    simdjson::dom::object entries;
    if (member.key == "synced") {
      state.Synced.clear();
      if (member.value.get_object().get(entries)) continue;
      for (auto entry : entries) {
        std::string_view hash;
        if (!entry.value.get_string().get(hash)) {
          assignInOrder(state.Synced, entry.key, std::string(hash));
        } else {
          state.Synced.erase(std::string(entry.key));
        }
      }
    } else if (member.key == "hashes") {
      state.Hashes.clear();
      if (member.value.get_object().get(entries)) continue;
      for (auto entry : entries) {
        auto cached = readCachedHash(entry.value);
        if (cached) {
          assignInOrder(state.Hashes, entry.key, std::move(*cached));
        } else {
          state.Hashes.erase(std::string(entry.key));
        }
      }
    }
  }
  return state;
}

}  // namespace

State parseState(std::string_view text) { return parsePadded(simdjson::padded_string(text)); }

State readStateFile(const std::string& path) {
  auto fd = openFile(path, O_RDONLY);
  struct stat st {};
  if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return State{};
  simdjson::padded_string text(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  while (have < text.size()) {
    const ssize_t n = ::read(fd->get(), text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return State{};
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // Shorter than its status said: what was read, which parses as damaged content.
  if (have < text.size()) return parseState(std::string_view(text.data(), have));
  return parsePadded(text);
}

std::string encodeState(const State& state) {
  std::string out;
  out.reserve(32 + state.Synced.size() * 110 + state.Hashes.size() * 180);
  out += "{\"hashes\":{";
  bool first = true;
  for (const auto& [local, c] : state.Hashes) {
    if (!first) out += ',';
    first = false;
    appendString(out, local);
    out += ":{\"modTime\":";
    appendNumber(out, c.ModTime);
    out += ",\"sha256\":";
    appendString(out, c.SHA256);
    out += ",\"size\":";
    appendNumber(out, c.Size);
    out += '}';
  }
  out += "},\"synced\":{";
  first = true;
  for (const auto& [remote, hash] : state.Synced) {
    if (!first) out += ',';
    first = false;
    appendString(out, remote);
    out += ':';
    appendString(out, hash);
  }
  out += "}}";
  return out;
}

}  // namespace quorvane::engine
