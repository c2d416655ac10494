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

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/files.h"
#include "base/sha256.h"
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

// Reads a downloaded body, refusing one over the size limit: cutting it short would
// write a corrupted save on the device. `listedSize` is the size the listing gave.
quorvane::Result<std::string> readDownload(api::Body& body, int64_t listedSize) {
  const auto expected = static_cast<std::size_t>(std::clamp<int64_t>(listedSize, 0, maxSaveSize));
  auto bytes = api::readAtMost(body, static_cast<std::size_t>(maxSaveSize) + 1, expected);
  if (!bytes) return bytes;
  if (static_cast<int64_t>(bytes->size()) > maxSaveSize) {
    return fail(Error("the service's copy is larger than 64 MiB; it was not written to the device"));
  }
  return bytes;
}

// The service's copy of `file`, whole.
quorvane::Result<std::string> fetch(const Context& ctx, Remote& remote, const api::RemoteFile& file) {
  auto body = remote.Download(ctx, file.Path);
  if (!body) return fail(body.error());
  return readDownload(**body, file.Size);
}

// The listing gives the size: a copy the device would refuse is not fetched at all,
// instead of 64 MiB on every pass.
Status refuseOversize(const api::RemoteFile& remote) {
  if (remote.Size > maxSaveSize) {
    return fail(Error("the service's copy is larger than 64 MiB; it was not written to the device"));
  }
  return {};
}

// The service keeps times to the second: a device copy is newer only when it is newer
// by whole seconds, so one written earlier within the same second does not win.
bool newer(Time local, Time remote) {
  return std::chrono::floor<std::chrono::seconds>(local) > std::chrono::floor<std::chrono::seconds>(remote);
}

// True when a write made at `at` could get the modification time `modTimeNanos`.
bool withinTick(int64_t modTimeNanos, Time at) {
  const auto atNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  const auto settle = std::chrono::duration_cast<std::chrono::nanoseconds>(settleTime).count();
  return modTimeNanos > atNanos - settle && modTimeNanos < atNanos + settle;
}

bool sameFile(const struct stat& st, const localSave& local) {
  return st.st_size == local.size && st.st_ino == local.inode &&
         modTimeNanos(st) == std::chrono::duration_cast<std::chrono::nanoseconds>(local.modTime.time_since_epoch()).count();
}

}  // namespace

const Error ErrChangedWhileSending("the save changed while it was being sent; it was not stored");

Status Remote::UploadStream(const Context& ctx, const std::string& path, const api::BodySource& source) {
  std::string content;
  content.resize(static_cast<std::size_t>(source.size));
  std::size_t have = 0;
  while (have < content.size()) {
    auto n = source.read(std::span<char>(content.data() + have, content.size() - have));
    if (!n) return fail(n.error());
    if (*n == 0) return fail(Error("the content ended early"));
    have += *n;
  }
  return Upload(ctx, path, content);
}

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
                       const localSave* local, const api::RemoteFile* remote,
                       const std::vector<std::string>& runningList, SyncedCursor* cursor) const {
  if (!local && !remote) return {};
  if (local && remote && local->hash == remote->SHA256) {
    state.recordSynced(p, local->hash, cursor);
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
    return download(ctx, state, result, p, *place, *remote, std::nullopt);
  }

  auto synced = state.Synced.find(p);
  const std::string last = synced == state.Synced.end() ? std::string() : synced->second;
  if (local->hash == last) {
    if (isRunning(runningList, p)) {
      result.Waiting.push_back(p);
      return {};
    }
    return download(ctx, state, result, p, local->path, *remote, *local);
  }
  if (remote->SHA256 == last) return upload(ctx, state, result, p, *local);

  result.Conflicts.push_back(p);
  if (clockSane(now()) && newer(local->modTime, remote->Modified)) return upload(ctx, state, result, p, *local);
  if (isRunning(runningList, p)) return upload(ctx, state, result, p, *local);
  return keepBoth(ctx, state, result, p, *local, *remote);
}

Status Engine::upload(const Context& ctx, State& state, engine::Result& result, const std::string& p,
                      const localSave& local) const {
  auto sent = sendSave(ctx, p, local);
  // Changed since the scan (the emulator is writing it): nothing was stored; the next
  // pass hashes and sends the new content.
  if (!sent && sent.error().is(ErrChangedWhileSending)) return {};
  if (!sent) return sent;
  state.recordSynced(p, local.hash);
  result.Uploaded.push_back(p);
  return {};
}

Status Engine::sendSave(const Context& ctx, const std::string& p, const localSave& local) const {
  auto fd = openFile(local.path, O_RDONLY);
  if (!fd) return fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(sysError("stat", local.path, errno));
  if (st.st_size > maxSaveSize) return fail(Error("the save grew larger than 64 MiB; it is not synced"));
  if (st.st_size != local.size || (st.st_size == 0 && local.hash != sum(""))) return fail(ErrChangedWhileSending);
  // The last bytes are handed over only once the whole content proved to be what the
  // scan hashed, so a save rewritten meanwhile never reaches the service, torn or not.
  // After a settled scan the file's status proves it, by the rule the hash cache and
  // the check before overwriting a save live by: the same size, time and inode, with
  // the clock past the tick of that time (a write meanwhile would have changed it).
  // Otherwise the bytes are hashed as they go.
  const bool byStatus = local.settled && sameFile(st, local);
  seam(SeamPoint::uploading, local.path);
  Sha256 hasher;
  int64_t taken = 0;
  const int fileFd = fd->get();
  auto provenWhole = [&]() -> bool {
    if (!byStatus) return hasher.hexDigest() == local.hash;
    struct stat now_ {};
    return ::fstat(fileFd, &now_) == 0 && sameFile(now_, local) && !withinTick(modTimeNanos(now_), now());
  };
  api::BodySource source{st.st_size, [&](std::span<char> buf) -> quorvane::Result<std::size_t> {
    const auto want = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), st.st_size - taken));
    if (want == 0) return 0;
    ssize_t n;
    do {
      n = ::read(fileFd, buf.data(), want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(sysError("read", local.path, errno));
    if (n == 0) return fail(ErrChangedWhileSending);  // shorter than it was
    if (!byStatus) hasher.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    taken += n;
    if (taken == st.st_size && !provenWhole()) return fail(ErrChangedWhileSending);
    return static_cast<std::size_t>(n);
  }};
  return Remote->UploadStream(ctx, p, source);
}

Status Engine::download(const Context& ctx, State& state, engine::Result& result, const std::string& p,
                        const std::string& target, const api::RemoteFile& remote,
                        const std::optional<localSave>& local) const {
  if (auto fits = refuseOversize(remote); !fits) return fits;
  // Not worth fetching when the place is already taken (something the scan left out,
  // a link or a file over the size limit, is never replaced) or its card is gone.
  if (!unchangedSinceScan(local, target) || (!local && !Firmware->GameThere(p))) return {};
  auto bytes = fetch(ctx, *Remote, remote);
  if (!bytes) return fail(bytes.error());
  std::string digest = sum(*bytes);
  if (!remote.SHA256.empty() && digest != remote.SHA256) {
    return fail(Error("download didn't match the server's hash"));
  }
  return putInPlace(state, result, p, target, *bytes, digest, local);
}

Status Engine::keepBoth(const Context& ctx, State& state, engine::Result& result, const std::string& p,
                        const localSave& local, const api::RemoteFile& remote) const {
  if (auto fits = refuseOversize(remote); !fits) return fits;
  auto theirs = fetch(ctx, *Remote, remote);
  if (!theirs) return fail(theirs.error());
  // The device's copy first, so the service's history holds it; then the service's
  // copy again, so its current content stays what it was. A device copy that changed
  // since the scan is not sent: the next pass decides the conflict with it.
  auto sent = sendSave(ctx, p, local);
  if (!sent && sent.error().is(ErrChangedWhileSending)) return {};
  if (!sent) return sent;
  if (auto again = Remote->Upload(ctx, p, *theirs); !again) return again;
  return putInPlace(state, result, p, local.path, *theirs, sum(*theirs), local);
}

Status Engine::putInPlace(State& state, engine::Result& result, const std::string& p, const std::string& target,
                          std::string_view bytes, const std::string& digest,
                          const std::optional<localSave>& local) const {
  // A pulled card leaves its bare mount point behind: no folder may be made there for
  // a save the device does not have yet. (Over an existing save no folder is made.)
  if (!local && !Firmware->GameThere(p)) return {};
  auto check = [&] {
    seam(SeamPoint::replacing, target);
    return unchangedSinceScan(local, target);
  };
  auto written = writeFile(target, bytes, local ? Place::existing : Place::empty, check);
  if (!written && written.error().is(ErrNotReplaced)) return {};
  if (!written) return written;
  remember(state, p, target, digest);
  result.Downloaded.push_back(p);
  return {};
}

bool Engine::unchangedSinceScan(const std::optional<localSave>& local, const std::string& target) const {
  struct stat st {};
  if (!local) return ::lstat(target.c_str(), &st) != 0 && errno == ENOENT;
  if (::stat(target.c_str(), &st) != 0 || !sameFile(st, *local)) return false;
  if (local->settled) return true;
  // The scan's hash may predate a rewrite that kept size and time. A rewrite made now
  // gets a new time unless the clock is within a tick of the file's: then the save is
  // left for a later pass. Otherwise its content is read again and trusted for as long
  // as its status stays.
  if (withinTick(modTimeNanos(st), now())) return false;
  auto digest = sha256File(target);
  if (!digest || *digest != local->hash) return false;
  return ::stat(target.c_str(), &st) == 0 && sameFile(st, *local);
}

// The hash cache needs no entry for a file the pass wrote: its time is too recent to
// stand for its content (see settleTime), so the next pass reads it once more. An entry
// left from before could only mislead.
void Engine::remember(State& state, const std::string& p, const std::string& localPath,
                      const std::string& digest) const {
  state.recordSynced(p, digest);
  state.forgetHash(localPath);
}

}  // namespace quorvane::engine
