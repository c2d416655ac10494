// The note a pass leaves when it found every save in step: what it saw of the device,
// of state.json and of the service. A later pass that sees exactly the same has, by the
// rules, nothing to do, and need not read state.json, a save or (where the service
// answers the same bytes) the listings: the daemon's pass every few minutes on a
// handheld where nothing changed costs a walk and the listings' transfer.
//
// Why the same view means nothing to do: a pass takes a save as it was when the note
// was made only through the hash cache's rule (same size and time, read at least
// settleTime after that time), which the note keeps too, and each save was equal on
// both sides then; the listings are the service's word for its side, and an answer the
// same byte for byte, or one listing the same files, says the same. Any difference,
// however small (a file's status change time, a listed date), sends the pass the long
// way.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "api/store.h"
#include "base/error.h"

namespace quorvane::engine {

// One save as the pass found it on the device, before it is read.
struct foundSave {
  std::string remote;  // its remote path
  std::string local;   // the file's path
  struct stat st {};
};

// What a pass saw of one folder's listing. A service that writes the same answer the
// same way each time is known by the answer's stamp, whose files need not be read; one
// that orders its properties anew each time, by the files read from it.
struct ListingSeen {
  // api::Listing::Stamp; none once the service was seen to write this folder's answer
  // anew (other bytes, the same files): then the answer is read as it arrives, not
  // held for a stamp that will not match.
  std::optional<uint64_t> Answer;
  uint64_t Files = 0;  // filesDigest of what it lists
  bool operator==(const ListingSeen&) const = default;
};

struct InStepNote {
  uint64_t Device = 0;                          // deviceDigest of the saves and state.json
  std::map<std::string, ListingSeen> Listings;  // each folder listed
  bool operator==(const InStepNote&) const = default;
};

// A hash of every save's paths and file status (size, times, inode), in the order
// given, and of state.json's: a write to any of them changes it.
uint64_t deviceDigest(const std::vector<foundSave>& saves, const struct stat& stateFile);

// A hash of each listed file's path, size, hash and date, in the order listed.
uint64_t filesDigest(const std::vector<api::RemoteFile>& files);

// The note in dataDir, if any can be read: a damaged one is none.
std::optional<InStepNote> readInStep(const std::string& dataDir);

// Replaces the note atomically; a failure is logged, and the next pass goes the long way.
void writeInStep(const std::string& dataDir, const InStepNote& note);

// Removes the note, before a pass may change anything it describes. A note that stays
// is still true (no write keeps a file's status change time), so a failure is only
// logged.
void forgetInStep(const std::string& dataDir);

}  // namespace quorvane::engine
