#include "engine/state_json.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"

namespace quorvane::engine {
namespace {

using nlohmann::json;

// A whole number of the file as the state keeps it: none for any other value, and for
// a number that a 64-bit count cannot hold.
std::optional<int64_t> wholeNumber(const json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<uint64_t>();
    return n > static_cast<uint64_t>(INT64_MAX) ? std::nullopt : std::optional(static_cast<int64_t>(n));
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

std::optional<std::string> textOf(const json& v) {
  if (!v.is_string()) return std::nullopt;
  return textBytes(v.get_ref<const std::string&>());
}

// One cached hash: an object with a whole size, a whole modTime and a sha256 text.
std::optional<cachedHash> cachedHashOf(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto member = [&](const char* name) -> const json* {
    auto found = v.find(name);
    return found == v.end() ? nullptr : &*found;
  };
  const json *size = member("size"), *modTime = member("modTime"), *sha = member("sha256");
  if (!size || !modTime || !sha) return std::nullopt;
  auto s = wholeNumber(*size), m = wholeNumber(*modTime);
  auto h = textOf(*sha);
  if (!s || !m || !h) return std::nullopt;
  return cachedHash{*s, *m, std::move(*h)};
}

// Calls take(name, value) for each member of doc[section] when that is an object,
// removing each from the document once taken: the document and the state are then
// never both whole in memory.
void takeEach(json& doc, const char* section, const std::function<void(std::string, const json&)>& take) {
  auto found = doc.find(section);
  if (found == doc.end() || !found->is_object()) return;
  auto& members = found->get_ref<json::object_t&>();
  for (auto it = members.begin(); it != members.end(); it = members.erase(it)) take(textBytes(it->first), it->second);
}

// The state in a parsed document, taken apart as it is read. The rules are the
// document's: a member given twice counts as its last occurrence, and an entry of the
// wrong shape is left out, alone.
State stateOf(json doc) {
  State state;
  if (!doc.is_object()) return state;
  takeEach(doc, "synced", [&](std::string remote, const json& v) {
    if (auto hash = textOf(v)) state.Synced.insert_or_assign(state.Synced.end(), std::move(remote), std::move(*hash));
  });
  takeEach(doc, "hashes", [&](std::string local, const json& v) {
    if (auto entry = cachedHashOf(v)) state.Hashes.insert_or_assign(state.Hashes.end(), std::move(local), std::move(*entry));
  });
  return state;
}

}  // namespace

State parseState(std::string_view text) { return stateOf(json::parse(text, nullptr, /*allow_exceptions=*/false)); }

quorvane::ErrorOr<State> readStateFile(const std::string& path) {
  auto text = readRegularFile(path, kMaxStateFile);
  if (!text) return fail(text.error());
  json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  *text = std::string();  // the document holds it all now
  return stateOf(std::move(doc));
}

std::string encodeState(const State& state) {
  json hashes = json::object(), synced = json::object();
  for (const auto& [local, c] : state.Hashes) {
    hashes[utf8Text(local)] = json{{"modTime", c.ModTime}, {"sha256", utf8Text(c.SHA256)}, {"size", c.Size}};
  }
  for (const auto& [remote, hash] : state.Synced) synced[utf8Text(remote)] = utf8Text(hash);
  // Members in byte order (the object keeps its keys so), as the file has always been.
  return json{{"hashes", std::move(hashes)}, {"synced", std::move(synced)}}.dump();
}

}  // namespace quorvane::engine
