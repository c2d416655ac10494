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
    appendHexByte(out, byte, true);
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

// Reads the state straight from the parser's events, with no document in between: the
// file holds an entry per save, and a pass reads it whole. The rules are a document's:
// a member given twice counts as its last occurrence, and a member of the wrong shape
// is left out, alone.
class StateReader : public nlohmann::json_sax<json> {
 public:
  State state;
  bool topIsObject = false;

  bool null() override { return value(Kind::other); }
  bool boolean(bool) override { return value(Kind::other); }
  bool number_integer(number_integer_t n) override { return integer(n); }
  bool number_unsigned(number_unsigned_t n) override {
    return n > static_cast<number_unsigned_t>(INT64_MAX) ? value(Kind::other) : integer(static_cast<int64_t>(n));
  }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::other); }
  // The text is the parser's own buffer, read before this returns: taking it away would
  // make the parser grow a new one, a character at a time, for every string.
  bool string(string_t& text) override {
    text_ = text;
    return value(Kind::text);
  }
  bool binary(binary_t&) override { return value(Kind::other); }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ == 1) {
      section_ = name == "synced" ? Section::synced : name == "hashes" ? Section::hashes : Section::other;
      // A section given again replaces the earlier one, whatever it turns out to be.
      if (section_ == Section::synced) state.Synced.clear();
      if (section_ == Section::hashes) state.Hashes.clear();
      sectionIsObject_ = false;
    } else if (depth_ == 2) {
      name_ = nameFromFile(name);
    } else if (depth_ == 3) {
      field_ = name == "size" ? Field::size : name == "modTime" ? Field::modTime : name == "sha256" ? Field::sha : Field::other;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Kind { integer, text, container, other };
  enum class Section { synced, hashes, other };
  enum class Field { size, modTime, sha, other };
  // One member of a cached hash: not seen, seen with the right type, or seen with another.
  template <typename T>
  struct Member {
    std::optional<T> value;
    bool wrong = false;
    void set(std::optional<T> v) {
      value = std::move(v);
      wrong = !value;
    }
    bool good() const { return value && !wrong; }
  };

  bool integer(int64_t n) {
    number_ = n;
    return value(Kind::integer);
  }

  // A value (a container as it opens) at the current depth.
  // The file is written in byte order: each entry goes in after the last (the hint
  // end()), and its name is moved in, as no later event of the entry needs it.
  bool value(Kind kind) {
    if (depth_ == 0) {
      topIsObject = false;
    } else if (depth_ == 1) {
      if (kind == Kind::container) return true;  // open() notes whether it is an object
    } else if (depth_ == 2 && sectionIsObject_) {
      if (section_ == Section::synced) {
        if (kind == Kind::text) {
          state.Synced.insert_or_assign(state.Synced.end(), std::move(name_), nameFromFile(text_));
        } else {
          state.Synced.erase(name_);
        }
      } else if (section_ == Section::hashes && kind != Kind::container) {
        state.Hashes.erase(name_);
      }
    } else if (depth_ == 3 && inEntry_) {
      switch (field_) {
        case Field::size: size_.set(kind == Kind::integer ? std::optional(number_) : std::nullopt); break;
        case Field::modTime: modTime_.set(kind == Kind::integer ? std::optional(number_) : std::nullopt); break;
        case Field::sha: sha_.set(kind == Kind::text ? std::optional(nameFromFile(text_)) : std::nullopt); break;
        case Field::other: break;
      }
    }
    return true;
  }

  bool open(bool object) {
    if (depth_ == 0) {
      topIsObject = object;
    } else if (depth_ == 1) {
      sectionIsObject_ = object && section_ != Section::other;
    } else if (depth_ == 2 && sectionIsObject_) {
      value(Kind::container);
      if (section_ == Section::hashes) {
        if (object) {
          inEntry_ = true;
          size_ = {}, modTime_ = {}, sha_ = {};
        } else {
          state.Hashes.erase(name_);
        }
      }
    } else {
      value(Kind::container);
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 2 && inEntry_) {
      inEntry_ = false;
      if (size_.good() && modTime_.good() && sha_.good()) {
        state.Hashes.insert_or_assign(state.Hashes.end(), std::move(name_),
                                      cachedHash{*size_.value, *modTime_.value, std::move(*sha_.value)});
      } else {
        state.Hashes.erase(name_);
      }
    }
    return true;
  }

  int depth_ = 0;
  Section section_ = Section::other;
  bool sectionIsObject_ = false;
  bool inEntry_ = false;
  Field field_ = Field::other;
  std::string name_;
  std::string_view text_;  // the parser's, during string() only
  int64_t number_ = 0;
  Member<int64_t> size_, modTime_;
  Member<std::string> sha_;
};

}  // namespace

State parseState(std::string_view text) {
  StateReader reader;
  if (!json::sax_parse(text, &reader, json::input_format_t::json, /*strict=*/true) || !reader.topIsObject) return State{};
  return std::move(reader.state);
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
