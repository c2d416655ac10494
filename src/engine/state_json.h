// state.json as text: read with a validating parser that builds no generic tree of
// the file, written by hand in the exact form the file has always had.
#pragma once

#include <string>
#include <string_view>

#include "engine/engine.h"

namespace quorvane::engine {

// The state in `text`. Text that is not JSON gives an empty state; members of the wrong
// shape are left out one by one, so a damaged file costs a re-hash, never a wrong hash.
State parseState(std::string_view text);

// The state in the file at `path`, read as parseState reads text; a file that cannot be
// read gives an empty state. The file is read once, straight into the parser's buffer.
State readStateFile(const std::string& path);

// The state as one line of JSON: {"hashes":{...},"synced":{...}}, members in byte order,
// each cached hash as {"modTime":N,"sha256":"...","size":N}. Control characters are
// escaped as JSON requires; bytes that are not UTF-8 become U+FFFD (a name that cannot
// be written costs at most a re-hash or a recorded-again save).
std::string encodeState(const State& state);

}  // namespace quorvane::engine
