#include "engine/state_json.h"

#include <cstdint>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"

namespace quorvane::engine {
namespace {

using nlohmann::json;

// A name that does not go into the file as it is: one that is not UTF-8 (a card mounted
// with another code page names files in Latin-1), which JSON cannot hold, or one that
// starts with the mark of such names.
constexpr char kEscapedMark = '\0';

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

// The name that `text` from the file stands for (see escapedName); a text this program
// did not write, with a stray "%", is taken as it stands.
std::string nameFromFile(std::string_view text) {
  if (!text.starts_with(kEscapedMark)) return std::string(text);
  text.remove_prefix(1);
  return percentDecode(text).value_or(std::string(text));
}

// A name as a JSON string that reads back as the same bytes.
std::string nameForFile(const std::string& name) { return needsEscaping(name) ? escapedName(name) : name; }

std::optional<int64_t> wholeNumber(const json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return v.get<int64_t>();
}

// One "hashes" entry; an entry of the wrong shape gives none.
std::optional<cachedHash> readCachedHash(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto size = entry.find("size"), modTime = entry.find("modTime"), sha = entry.find("sha256");
  if (size == entry.end() || modTime == entry.end() || sha == entry.end() || !sha->is_string()) return std::nullopt;
  auto bytes = wholeNumber(*size), nanos = wholeNumber(*modTime);
  if (!bytes || !nanos) return std::nullopt;
  return cachedHash{*bytes, *nanos, nameFromFile(sha->get_ref<const std::string&>())};
}

}  // namespace

State parseState(std::string_view text) {
  State state;
  // A member given twice counts as its last occurrence, as a JSON object would have it.
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return state;
  if (auto synced = doc.find("synced"); synced != doc.end() && synced->is_object()) {
    for (const auto& [remote, hash] : synced->items()) {
      if (hash.is_string()) state.Synced.emplace(nameFromFile(remote), nameFromFile(hash.get_ref<const std::string&>()));
    }
  }
  if (auto hashes = doc.find("hashes"); hashes != doc.end() && hashes->is_object()) {
    for (const auto& [local, entry] : hashes->items()) {
      if (auto cached = readCachedHash(entry)) state.Hashes.emplace(nameFromFile(local), std::move(*cached));
    }
  }
  return state;
}

quorvane::ErrorOr<State> readStateFile(const std::string& path) {
  auto text = readRegularFile(path, kMaxStateFile);
  if (!text) return fail(text.error());
  return parseState(*text);
}

std::string encodeState(const State& state) {
  json hashes = json::object(), synced = json::object();
  for (const auto& [local, c] : state.Hashes) {
    hashes[nameForFile(local)] = json{{"modTime", c.ModTime}, {"sha256", nameForFile(c.SHA256)}, {"size", c.Size}};
  }
  for (const auto& [remote, hash] : state.Synced) synced[nameForFile(remote)] = nameForFile(hash);
  // Members in byte order (the object keeps its keys so), as the file has always been.
  return json{{"hashes", std::move(hashes)}, {"synced", std::move(synced)}}.dump();
}

}  // namespace quorvane::engine
