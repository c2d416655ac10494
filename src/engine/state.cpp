// The engine's foundations: the persisted state, the hash cache, atomic writes and the
// pass lock.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/log.h"
#include "base/maps.h"
#include "base/sha256.h"
#include "engine/engine.h"
#include "engine/state_json.h"

namespace quorvane::engine {

bool settledAt(int64_t modTimeNanos, Time readStart) {
  const auto readNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(readStart.time_since_epoch()).count();
  const auto settle = std::chrono::duration_cast<std::chrono::nanoseconds>(settleTime).count();
  return modTimeNanos <= readNanos - settle;
}

void State::recordSynced(const std::string& remote, const std::string& hash, SyncedCursor* cursor) {
  auto it = cursor != nullptr ? findFrom(Synced, *cursor, remote) : Synced.find(remote);
  if (it == Synced.end()) {
    it = Synced.emplace(remote, hash).first;
    changed = true;
  } else if (it->second != hash) {
    it->second = hash;
    changed = true;
  }
  if (cursor != nullptr) *cursor = std::next(it);
}

void State::recordHash(const std::string& local, const cachedHash& entry) {
  auto [it, added] = Hashes.try_emplace(local, entry);
  if (!added && it->second == entry) return;
  it->second = entry;
  changed = true;
}

void State::forgetHash(const std::string& local) {
  if (Hashes.erase(local) > 0) changed = true;
}

std::string sum(std::string_view bytes) { return sha256Hex(bytes); }

const Error ErrNotReplaced("the file changed since the pass looked at it; it was left as it is");

Status writeFile(const std::string& path, std::string_view bytes, Place place, const std::function<bool()>& stillSafe) {
  if (place != Place::existing) {
    if (auto made = makeDirs(dirName(path), 0755); !made) return made;
  }
  ReplaceOptions options{.mode = 0666, .noReplace = place == Place::empty, .beforeRename = nullptr};
  if (stillSafe) {
    options.beforeRename = [&]() -> Status {
      if (!stillSafe()) return fail(ErrNotReplaced);
      return {};
    };
  }
  auto written = replaceFile(path, path + ".quorvane", bytes, options);
  if (!written && written.error().is(ErrTargetExists)) return fail(ErrNotReplaced);
  return written;
}

void ResetState(const std::string& dataDir) { ::unlink(joinPath(dataDir, "state.json").c_str()); }

void SyncLock::release() {
  if (!fd_) return;
  (void)::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

std::string Engine::statePath() const { return joinPath(DataDir, "state.json"); }

State Engine::loadState() const {
  auto state = readStateFile(statePath());
  if (state) return std::move(*state);
  // Before the first pass there is none; anything else costs a re-read of every save,
  // and whoever reads the log should know why.
  if (!hasErrno(state.error(), ENOENT)) logf("sync state: {}; every save is read again", state.error().message());
  return State{};
}

void Engine::saveState(const State& state) const {
  // The previous file stays, and the next pass works from it; but a card that refuses
  // every write (full, read-only) would have each pass read every changed save again.
  if (auto written = writeFile(statePath(), encodeState(state)); !written) {
    logf("sync state: {}", written.error().message());
  }
}

quorvane::Result<std::string> Engine::hash(State& state, const std::string& path, const struct stat& st,
                                           bool trustCache, HashCursor* cursor) const {
  const int64_t modTime = modTimeNanos(st);
  const Time readStart = now();
  const auto cached = cursor != nullptr ? findFrom(state.Hashes, *cursor, path) : state.Hashes.find(path);
  if (cursor != nullptr && cached != state.Hashes.end()) *cursor = std::next(cached);
  const bool sameStatus =
      cached != state.Hashes.end() && cached->second.Size == st.st_size && cached->second.ModTime == modTime;
  // A cached hash stands for the content only while no rewrite can keep the file's time:
  // not when the clock has come back within a tick of it.
  if (trustCache && sameStatus && settledAt(modTime, readStart)) return cached->second.SHA256;
  auto digest = sha256File(path);
  if (!digest) return fail(digest.error());
  // A file read within settleTime of its modification time may be rewritten within
  // the same time tick, keeping size and time: such a hash is not kept, and the next
  // pass reads the file again.
  if (settledAt(modTime, readStart)) state.recordHash(path, cachedHash{st.st_size, modTime, *digest});
  return digest;
}

quorvane::Result<SyncLock> Engine::lock() const {
  if (auto made = makeDirs(DataDir, 0755); !made) return fail(made.error());
  std::string path = joinPath(DataDir, "sync.lock");
  auto fd = openFile(path, O_RDWR | O_CREAT, 0644);
  if (!fd) return fail(fd.error());
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(sysError("flock", path, errno));
  }
  return SyncLock(std::move(*fd));
}

Time Engine::now() const { return Now ? Now() : std::chrono::system_clock::now(); }

std::vector<std::string> Engine::running() const { return Running ? Running() : std::vector<std::string>{}; }

}  // namespace quorvane::engine
