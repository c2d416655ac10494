// The note a pass leaves when it found every save in step: what it saw of the device,
// of state.json and of the service. A later pass that sees exactly the same has, by the
// rules, nothing to do, and need not read state.json, the listings or a save: the
// daemon's pass every few minutes on a handheld where nothing changed costs a walk and
// the listings' bytes.
//
// Why the same view means nothing to do: a pass takes a save as it was when the note
// was made only through the hash cache's rule (same size and time, read at least
// settleTime after that time), which the note keeps too, and each save was equal on
// both sides then; the listings are the service's word for its side, and the same
// answer's bytes read the same. Any difference, however small (a file's status change
// time, a byte of an answer), sends the pass the long way.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "base/error.h"

namespace quorvane::engine {

// One save as the pass found it on the device, before it is read.
struct foundSave {
  std::string local;  // the file's path
  struct stat st {};
};

struct InStepNote {
  std::string Device;                        // deviceDigest of the saves and state.json
  std::map<std::string, uint64_t> Listings;  // each folder listed, with its answer's stamp
  bool operator==(const InStepNote&) const = default;
};

// A hash of every save's paths and file status (size, times, inode) and of
// state.json's: a write to any of them changes it.
std::string deviceDigest(const std::map<std::string, foundSave>& saves, const struct stat& stateFile);

// The note in dataDir, if any can be read: a damaged one is none.
std::optional<InStepNote> readInStep(const std::string& dataDir);

// Replaces the note atomically; a failure is logged, and the next pass goes the long way.
void writeInStep(const std::string& dataDir, const InStepNote& note);

// Removes the note, before a pass may change anything it describes. A note that stays
// is still true (no write keeps a file's status change time), so a failure is only
// logged.
void forgetInStep(const std::string& dataDir);

}  // namespace quorvane::engine
