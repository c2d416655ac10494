#include "engine/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/log.h"
#include "engine/state_json.h"

namespace quorvane::engine {

bool settledAt(int64_t modTimeNanos, Time readStart) {
  const auto readNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(readStart.time_since_epoch()).count();
  const auto settle = std::chrono::duration_cast<std::chrono::nanoseconds>(settleTime).count();
  return modTimeNanos <= readNanos - settle;
}

void State::recordSynced(const std::string& remote, const std::string& hash) {
  auto [it, added] = Synced.try_emplace(remote, hash);
  if (!added && it->second == hash) return;
  it->second = hash;
  changed = true;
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

void ResetState(const std::string& dataDir) {
  ::unlink(statePath(dataDir).c_str());
}

std::string statePath(const std::string& dataDir) { return joinPath(dataDir, "state.json"); }

State loadState(const std::string& dataDir) {
  auto state = readStateFile(statePath(dataDir));
  if (state) return std::move(*state);
  // Before the first pass there is none; anything else costs a re-read of every save,
  // and whoever reads the log should know why.
  if (!hasErrno(state.error(), ENOENT)) logf("sync state: {}; every save is read again", state.error().message());
  return State{};
}

void saveState(const std::string& dataDir, const State& state) {
  // The previous file stays, and the next pass works from it; but a card that refuses
  // every write (full, read-only) would have each pass read every changed save again.
  if (auto written = writeFile(statePath(dataDir), encodeState(state)); !written) {
    logf("sync state: {}", written.error().message());
  }
}

void SyncLock::release() {
  if (!fd_) return;
  (void)::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

namespace {

// Waits on flock(2) itself: nothing but the other pass's end can end this wait.
Status waitForLock(int fd, const std::string& path) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return fail(sysError("flock", path, errno));
  }
  return {};
}

}  // namespace

quorvane::ErrorOr<SyncLock> lock(const std::string& dataDir, const Context& ctx, const std::function<void()>& busy) {
  if (auto made = makeDirs(dataDir, 0755); !made) return fail(made.error());
  std::string path = joinPath(dataDir, "sync.lock");
  auto fd = openFile(path, O_RDWR | O_CREAT, 0644);
  if (!fd) return fail(fd.error());
  bool said = false;
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(sysError("flock", path, errno));
    if (!said && busy) busy();
    said = true;
    if (!ctx.canEnd()) {
      if (auto held = waitForLock(fd->get(), path); !held) return fail(held.error());
      break;
    }
    if (auto ended = ctx.sleepFor(lockPoll)) return fail(*ended);
  }
  return SyncLock(std::move(*fd));
}

}  // namespace quorvane::engine
