// state.json as text, read and written with the one JSON library, in the form the file
// has always had.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/state.h"

namespace quorvane::engine {

// The state in `text`. Text that is not JSON gives an empty state; members of the wrong
// shape are left out one by one, so a damaged file costs a re-hash, never a wrong hash.
State parseState(std::string_view text);

// A state file larger than this is no state file: 100,000 saves take about 30 MB.
inline constexpr std::size_t kMaxStateFile = 64u << 20;

// The state in the file at `path`, read as parseState reads text. Fails, reading
// nothing, when the file cannot be read, is not a regular file (a pipe left at its name
// would stall the pass) or is larger than kMaxStateFile.
quorvane::ErrorOr<State> readStateFile(const std::string& path);

// The state as one line of JSON: {"hashes":{...},"synced":{...}}, members in byte order,
// each cached hash as {"modTime":N,"sha256":"...","size":N}. Control characters are
// escaped as JSON requires. A name that is not UTF-8 (a card mounted with another code
// page) is written as utf8Text writes it: a NUL character followed by the name with "%" and the bytes
// outside UTF-8 sequences percent-encoded, and reads back as the same bytes; every
// other name is written as it is.
std::string encodeState(const State& state);

}  // namespace quorvane::engine
