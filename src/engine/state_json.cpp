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
#include "base/text.h"

namespace quorvane::engine {
namespace {

std::string nameFromFile(std::string_view text);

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
  return cachedHash{*size, *modTime, nameFromFile(*sha)};
}

void appendNumber(std::string& out, int64_t n) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}

// A name that does not go into the file as it is: one that is not UTF-8 (a card mounted
// with another code page names files in Latin-1), which JSON cannot hold, or one that
// starts with the mark of such names.
constexpr char kEscapedMark = '\0';

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    auto rune = decodeUtf8(s);
    if (!rune) return false;
    s.remove_prefix(rune->len);
  }
  return true;
}

bool needsEscaping(std::string_view name) { return name.starts_with(kEscapedMark) || !validUtf8(name); }

// `name` as UTF-8 that reads back as the same bytes: the mark, then the name with "%"
// and every byte outside a valid UTF-8 sequence percent-encoded.
std::string escapedName(std::string_view name) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out(1, kEscapedMark);
  while (!name.empty()) {
    auto rune = decodeUtf8(name);
    if (rune && name.front() != '%') {
      out.append(name.substr(0, rune->len));
      name.remove_prefix(rune->len);
      continue;
    }
    const auto byte = static_cast<unsigned char>(name.front());
    out += '%';
    out += hex[byte >> 4];
    out += hex[byte & 0xf];
    name.remove_prefix(1);
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The name that `text` from the file stands for (see escapedName).
std::string nameFromFile(std::string_view text) {
  if (!text.starts_with(kEscapedMark)) return std::string(text);
  text.remove_prefix(1);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// `text`, which is UTF-8, as a JSON string, as the file has always been written: the
// escapes JSON requires (\" \\ \b \f \n \r \t, else \u00xx), every other character
// as it is.
void appendUtf8String(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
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
          out += ch;
        }
    }
  }
  out += '"';
}

// A name (a path, a remote path) as a JSON string that reads back as the same bytes.
void appendString(std::string& out, std::string_view name) {
  if (needsEscaping(name)) {
    appendUtf8String(out, escapedName(name));
  } else {
    appendUtf8String(out, name);
  }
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
        std::string remote = nameFromFile(entry.key);
        if (!entry.value.get_string().get(hash)) {
          assignInOrder(state.Synced, remote, nameFromFile(hash));
        } else {
          state.Synced.erase(remote);
        }
      }
    } else if (member.key == "hashes") {
      state.Hashes.clear();
      if (member.value.get_object().get(entries)) continue;
      for (auto entry : entries) {
        auto cached = readCachedHash(entry.value);
        std::string local = nameFromFile(entry.key);
        if (cached) {
          assignInOrder(state.Hashes, local, std::move(*cached));
        } else {
          state.Hashes.erase(local);
        }
      }
    }
  }
  return state;
}

}  // namespace

State parseState(std::string_view text) { return parsePadded(simdjson::padded_string(text)); }

quorvane::Result<State> readStateFile(const std::string& path) {
  auto text = readRegularFile(path, kMaxStateFile);
  if (!text) return fail(text.error());
  return parseState(*text);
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
