// Reconciling one save. The rules, in the order they are tested for a remote path p,
// where "last" is the hash both sides had when they were last in step:
//
//   both present, same content      -> record it as in step
//   device only                     -> upload
//   service only                    -> no place on the device: leave it on the service;
//                                      game running: wait; else download to its place
//   differ, device unchanged        -> game running: wait; else download over it
//   differ, service unchanged       -> upload
//   differ, both changed (conflict) -> device newer by a sane clock: upload;
//                                      game running: upload;
//                                      else keep both: the device's copy and then the
//                                      service's go to the service, and the service's
//                                      copy is written on the device
//
// Nothing is ever deleted, a conflict never loses a version (every version reaches
// the service's history), and nothing is written on the device while its game runs.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "base/files.h"
#include "base/text.h"
#include "engine/engine.h"

namespace quorvane::engine {
namespace {

// The last element of a path: the text after its last "/", trailing "/" ignored.
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

// Reads a save for sending. A file over the size limit cannot be the one the scan
// hashed (the scan leaves such files out), so the caller sees it as changed.
quorvane::Result<std::string> readSave(const std::string& path) {
  auto fd = openFile(path, O_RDONLY);
  if (!fd) return fail(fd.error());
  return readUpTo(fd->get(), static_cast<std::size_t>(maxSaveSize) + 1, path);
}

// Reads a downloaded body, refusing one over the size limit: cutting it short would
// write a corrupted save on the device.
quorvane::Result<std::string> readDownload(api::Body& body) {
  auto bytes = api::readAtMost(body, static_cast<std::size_t>(maxSaveSize) + 1);
  if (!bytes) return bytes;
  if (static_cast<int64_t>(bytes->size()) > maxSaveSize) {
    return fail(Error("the service's copy is larger than 64 MiB; it was not written to the device"));
  }
  return bytes;
}

quorvane::Result<std::string> fetch(const Context& ctx, Remote& remote, const std::string& p) {
  auto body = remote.Download(ctx, p);
  if (!body) return fail(body.error());
  return readDownload(**body);
}

// True when writing `target` now cannot destroy content that this pass has not seen:
// the place was empty at the scan and still is, or it holds the file exactly as the
// scan hashed it. A save written by the emulator since the scan is left for the next
// pass, which then sees it changed.
bool unchangedSinceScan(const State& state, const std::optional<localSave>& local, const std::string& target) {
  struct stat st {};
  bool exists = ::stat(target.c_str(), &st) == 0;
  if (!local) return !exists;
  if (!exists) return true;  // gone since the scan: nothing left to overwrite
  auto cached = state.Hashes.find(local->path);
  return cached != state.Hashes.end() && cached->second.Size == st.st_size &&
         cached->second.ModTime == modTimeNanos(st);
}

}  // namespace

bool isRunning(const std::vector<std::string>& commandLines, std::string_view remotePath) {
  std::string stem = toLower(firmware::Stem(baseName(remotePath)));
  if (stem.empty()) return false;
  for (std::string_view line : commandLines) {
    for (;;) {
      auto nul = line.find('\0');
      if (equalFold(firmware::Stem(baseName(line.substr(0, nul))), stem)) return true;
      if (nul == std::string_view::npos) break;
      line.remove_prefix(nul + 1);
    }
  }
  return false;
}

bool clockSane(Time t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  if (::localtime_r(&secs, &local) == nullptr) return false;
  return local.tm_year + 1900 >= 2026;
}

Status Engine::syncOne(const Context& ctx, State& state, engine::Result& result, const std::string& p,
                       const std::optional<localSave>& local, const std::optional<api::RemoteFile>& remote,
                       const std::vector<std::string>& runningList) const {
  if (!local && !remote) return {};
  if (local && remote && local->hash == remote->SHA256) {
    state.Synced[p] = local->hash;
    return {};
  }
  if (!remote) return upload(ctx, state, result, p, *local);
  if (!local) {
    auto place = Firmware->LocalPath(p);
    if (!place) return {};
    if (isRunning(runningList, p)) {
      result.Waiting.push_back(p);
      return {};
    }
    return download(ctx, state, result, p, *place, remote->SHA256, std::nullopt);
  }

  auto synced = state.Synced.find(p);
  const std::string last = synced == state.Synced.end() ? std::string() : synced->second;
  if (local->hash == last) {
    if (isRunning(runningList, p)) {
      result.Waiting.push_back(p);
      return {};
    }
    return download(ctx, state, result, p, local->path, remote->SHA256, local);
  }
  if (remote->SHA256 == last) return upload(ctx, state, result, p, *local);

  result.Conflicts.push_back(p);
  if (clockSane(now()) && local->modTime > remote->Modified) return upload(ctx, state, result, p, *local);
  if (isRunning(runningList, p)) return upload(ctx, state, result, p, *local);
  return keepBoth(ctx, state, result, p, *local);
}

Status Engine::upload(const Context& ctx, State& state, engine::Result& result, const std::string& p,
                      const localSave& local) const {
  auto bytes = readSave(local.path);
  if (!bytes) return fail(bytes.error());
  // Changed since the scan (the emulator is writing it): send nothing now; the next
  // pass hashes and sends the new content.
  if (sum(*bytes) != local.hash) return {};
  if (auto sent = Remote->Upload(ctx, p, *bytes); !sent) return sent;
  state.Synced[p] = local.hash;
  result.Uploaded.push_back(p);
  return {};
}

Status Engine::download(const Context& ctx, State& state, engine::Result& result, const std::string& p,
                        const std::string& target, const std::string& expectedHash,
                        const std::optional<localSave>& local) const {
  auto bytes = fetch(ctx, *Remote, p);
  if (!bytes) return fail(bytes.error());
  std::string digest = sum(*bytes);
  if (!expectedHash.empty() && digest != expectedHash) return fail(Error("download didn't match the server's hash"));
  if (!unchangedSinceScan(state, local, target)) return {};
  if (auto written = writeFile(target, *bytes); !written) return written;
  remember(state, p, target, digest);
  result.Downloaded.push_back(p);
  return {};
}

Status Engine::keepBoth(const Context& ctx, State& state, engine::Result& result, const std::string& p,
                        const localSave& local) const {
  auto theirs = fetch(ctx, *Remote, p);
  if (!theirs) return fail(theirs.error());
  auto ours = readSave(local.path);
  if (!ours) return fail(ours.error());
  if (static_cast<int64_t>(ours->size()) > maxSaveSize) return {};  // grew past the limit since the scan
  // The device's copy first, so the service's history holds it; then the service's
  // copy again, so its current content stays what it was.
  if (auto sent = Remote->Upload(ctx, p, *ours); !sent) return sent;
  if (auto sent = Remote->Upload(ctx, p, *theirs); !sent) return sent;
  if (!unchangedSinceScan(state, local, local.path)) return {};
  if (auto written = writeFile(local.path, *theirs); !written) return written;
  remember(state, p, local.path, sum(*theirs));
  result.Downloaded.push_back(p);
  return {};
}

void Engine::remember(State& state, const std::string& p, const std::string& localPath,
                      const std::string& digest) const {
  state.Synced[p] = digest;
  struct stat st {};
  if (::stat(localPath.c_str(), &st) != 0) return;
  state.Hashes[localPath] = cachedHash{st.st_size, modTimeNanos(st), digest};
}

}  // namespace quorvane::engine
