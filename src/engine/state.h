// The engine's foundations, internal to it: the sync state that survives between passes
// (state.json), the hash cache in it, and the lock that keeps passes one after another.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "engine/engine.h"

namespace quorvane::engine {

// A file's size and modification time stand for its content only when the file was
// read at least this long after that time. A FAT32 card keeps times to 2 seconds, so
// a rewrite within the same tick keeps both; one second more covers the kernel's
// coarse clock.
inline constexpr std::chrono::seconds settleTime{3};

// True when a file with this modification time, read from `readStart` on, was read
// late enough that its size and time stand for the content read (see settleTime).
bool settledAt(int64_t modTimeNanos, Time readStart);

// What was known of a local file when it was last hashed. A warm pass reads no save
// whose size and time are as cached: on a handheld's card, reading every save would cost
// a warm pass seconds of SD reads next to the running emulator.
struct cachedHash {
  int64_t Size = 0;
  int64_t ModTime = 0;  // nanoseconds since the Unix epoch
  std::string SHA256;
  bool operator==(const cachedHash&) const = default;
};

// The sync state kept in state.json between passes. Entries are removed only by
// forgetHash (a cached hash proven wrong) and by ResetState (all of it).
struct State {
  // remote path -> the content hash both sides last agreed on
  std::map<std::string, std::string> Synced;
  // local path -> its cached hash
  std::map<std::string, cachedHash> Hashes;
  // Set by the operations below when they change something: a pass writes state.json
  // only then (the file can be large, and the card wears out).
  bool changed = false;

  void recordSynced(const std::string& remote, const std::string& hash);
  void recordHash(const std::string& local, const cachedHash& entry);
  void forgetHash(const std::string& local);

  // Equal contents; `changed` does not count.
  bool operator==(const State& o) const { return Synced == o.Synced && Hashes == o.Hashes; }
};

// dataDir/state.json.
std::string statePath(const std::string& dataDir);

// The state from dataDir/state.json; a missing, unreadable or damaged file gives what
// could be read (empty when nothing), and any reason but a missing file is logged.
State loadState(const std::string& dataDir);

// Writes the state to dataDir/state.json with writeFile (base/files.h); a failure is
// logged and leaves the old file for the next pass.
void saveState(const std::string& dataDir, const State& state);

// The exclusive lock on dataDir/sync.lock that keeps passes of every process one
// after another. Held until destroyed or released.
class SyncLock {
 public:
  SyncLock() = default;
  explicit SyncLock(UniqueFd fd) : fd_(std::move(fd)) {}
  SyncLock(SyncLock&&) = default;
  SyncLock& operator=(SyncLock&&) = default;
  ~SyncLock() { release(); }
  void release();

 private:
  UniqueFd fd_;
};

// Takes the pass lock of dataDir (made when missing), waiting for any other pass to end.
// When another pass holds it, `busy` (if given) is called once before the wait; a wait
// on a context that can end looks again every lockPoll and fails with ctx's error once
// ctx ends.
quorvane::ErrorOr<SyncLock> lock(const std::string& dataDir, const Context& ctx = Context(),
                                 const std::function<void()>& busy = nullptr);
inline constexpr std::chrono::milliseconds lockPoll{250};

}  // namespace quorvane::engine
