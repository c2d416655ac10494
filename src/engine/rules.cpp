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

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>

#include "base/files.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "engine/pass.h"

namespace quorvane::engine {
namespace {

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

// A save's bytes as they are read from `fd` for sending: `size` bytes, hashed as they
// go, the last of them handed over only once the whole content proved to hash to
// `digest`; otherwise the read fails with `changed`, and the receiver never gets all
// of the content.
api::BodySource verifiedSource(int fd, int64_t size, const std::string& digest, const std::string& path,
                               const Error& changed) {
  struct Reading {
    Sha256 hasher;
    int64_t taken = 0;
  };
  auto reading = std::make_shared<Reading>();
  auto read = [=](std::span<char> buf) -> quorvane::ErrorOr<std::size_t> {
    const auto want = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size - reading->taken));
    if (want == 0) return 0;
    ssize_t n;
    do {
      n = ::pread(fd, buf.data(), want, reading->taken);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(sysError("read", path, errno));
    if (n == 0) return fail(changed);  // shorter than it was
    reading->hasher.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    reading->taken += n;
    if (reading->taken == size && reading->hasher.hexDigest() != digest) return fail(changed);
    return static_cast<std::size_t>(n);
  };
  return api::BodySource{size, std::move(read), digest};
}

}  // namespace

const Error ErrChangedWhileSending("the save changed while it was being sent; it was not stored");

namespace {

// What a check right before a rename returns to leave the target as it is.
const Error ErrLeftAsItIs("the save changed since the pass looked at it; it was left as it is");

}  // namespace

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

bool clockSane(Time t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  if (::localtime_r(&secs, &local) == nullptr) return false;
  return local.tm_year + 1900 >= 2026;
}

Status Pass::syncOne(const std::string& p, const localSave* local, const api::RemoteFile* remote,
                     const std::vector<std::string>& runningList) {
  if (!local && !remote) return {};
  if (local && remote && local->hash == remote->SHA256) {
    state_.recordSynced(p, local->hash);
    return {};
  }
  if (!remote) return upload(p, *local);
  if (!local) {
    auto place = layout_.LocalPlace(p);
    if (!place) return {};
    if (isRunning(runningList, p)) {
      result_.Waiting.push_back(p);
      return {};
    }
    return download(p, *place, *remote, std::nullopt);
  }

  auto synced = state_.Synced.find(p);
  const std::string last = synced == state_.Synced.end() ? std::string() : synced->second;
  if (local->hash == last) {
    if (isRunning(runningList, p)) {
      result_.Waiting.push_back(p);
      return {};
    }
    return download(p, firmware::Place{local->root, local->path}, *remote, *local);
  }
  if (remote->SHA256 == last) return upload(p, *local);

  result_.Conflicts.push_back(p);
  if (clockSane(now()) && newer(local->modTime, remote->modified())) return upload(p, *local);
  if (isRunning(runningList, p)) return upload(p, *local);
  return keepBoth(p, *local, *remote);
}

Status Pass::upload(const std::string& p, const localSave& local) {
  auto sent = sendSave(p, local);
  if (!sent && sent.error().is(ErrChangedWhileSending)) return {};
  if (!sent) return sent;
  state_.recordSynced(p, local.hash);
  result_.Uploaded.push_back(p);
  return {};
}

Status Pass::sendSave(const std::string& p, const localSave& local) {
  auto sent = [&]() -> Status {
    auto fd = openRegularFile(local.path);
    if (!fd) return fail(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return fail(sysError("stat", local.path, errno));
    if (st.st_size > maxSaveSize) return fail(Error("the save grew larger than 64 MiB; it is not synced"));
    if (st.st_size != local.size || (st.st_size == 0 && local.hash != sha256Hex(""))) return fail(ErrChangedWhileSending);
    seam(SeamPoint::uploading, local.path);
    return e_.Remote->UploadStream(ctx_, p, verifiedSource(fd->get(), st.st_size, local.hash, local.path,
                                                           ErrChangedWhileSending));
  }();
  // Changed since the scan: the emulator is writing it, or wrote it keeping its size and
  // time so that the cache took it for the old content. Nothing was stored; the next
  // pass reads it again and sends the new content.
  if (!sent && sent.error().is(ErrChangedWhileSending)) state_.forgetHash(local.path);
  return sent;
}

quorvane::ErrorOr<Pass::Spot> Pass::spotAt(const firmware::Place& place, bool create) {
  const std::optional<std::string> below = pathBelow(place.root, place.path);
  if (!below || below->empty()) {
    return fail(errorf("{} does not lie below {}, where its saves are kept", quote(place.path), quote(place.root)));
  }
  auto folder = openFolderBelow(place.root, dirName(*below), create);
  if (!folder) return fail(folder.error());
  return Spot{std::move(*folder), place.path, std::string(lastName(*below))};
}

quorvane::ErrorOr<Pass::Received> Pass::receive(const api::RemoteFile& remote, const Spot& target) {
  auto file = PendingFile::CreateIn(target.folder.get(), dirName(target.path), target.name + ".quorvane", 0666);
  if (!file) return fail(file.error());
  auto body = e_.Remote->Download(ctx_, remote.Path);
  if (!body) return fail(body.error());
  Sha256 hasher;
  int64_t size = 0;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = (*body)->read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    size += static_cast<int64_t>(*n);
    // Cutting it short would write a corrupted save on the device.
    if (size > maxSaveSize) {
      return fail(Error("the service's copy is larger than 64 MiB; it was not written to the device"));
    }
    const std::string_view piece(buf.data(), *n);
    hasher.update(piece);
    if (auto written = file->append(piece); !written) return fail(written.error());
  }
  body->reset();
  std::string digest = hasher.hexDigest();
  if (!remote.SHA256.empty() && digest != remote.SHA256) return fail(Error("download didn't match the server's hash"));
  return Received{std::move(*file), std::move(digest), size};
}

Status Pass::download(const std::string& p, const firmware::Place& target, const api::RemoteFile& remote,
                      const std::optional<localSave>& local) {
  if (auto fits = refuseOversize(remote); !fits) return fits;
  // A pulled card leaves its bare mount point: no folder is made there.
  if (!local && layout_.LocalPath(p) != target.path) return {};
  auto spot = spotAt(target, !local);
  if (!spot) return fail(spot.error());
  // Not worth fetching when the place is already taken (something the scan left out,
  // a link or a file over the size limit, is never replaced).
  if (!placeAsScanned(local, *spot)) return {};
  auto theirs = receive(remote, *spot);
  if (!theirs) return fail(theirs.error());
  return putInPlace(p, *spot, std::move(*theirs), local);
}

Status Pass::keepBoth(const std::string& p, const localSave& local, const api::RemoteFile& remote) {
  if (auto fits = refuseOversize(remote); !fits) return fits;
  auto spot = spotAt(firmware::Place{local.root, local.path}, false);
  if (!spot) return fail(spot.error());
  if (!placeAsScanned(local, *spot)) return {};
  // Checked against the listing before anything is sent: what goes to the service as
  // its own copy again, and onto the card, must be the service's copy.
  auto theirs = receive(remote, *spot);
  if (!theirs) return fail(theirs.error());
  // The device's copy first, so the service's history holds it; then the service's
  // copy again, so its current content stays what it was. A device copy that changed
  // since the scan is not sent: the next pass decides the conflict with it.
  auto sent = sendSave(p, local);
  if (!sent && sent.error().is(ErrChangedWhileSending)) return {};
  if (!sent) return sent;
  const Error tampered("the service's copy changed on the card while it was sent back");
  auto again = e_.Remote->UploadStream(
      ctx_, p, verifiedSource(theirs->file.fd(), theirs->size, theirs->digest, theirs->file.path(), tampered));
  if (!again) return again;
  return putInPlace(p, *spot, std::move(*theirs), local);
}

Status Pass::putInPlace(const std::string& p, const Spot& target, Received theirs,
                        const std::optional<localSave>& local) {
  Obstacle obstacle = Obstacle::none;
  ReplaceOptions options{.mode = 0666, .noReplace = !local, .beforeRename = [&]() -> Status {
                           seam(SeamPoint::replacing, target.path);
                           obstacle = obstacleToReplacing(p, target, local);
                           if (obstacle != Obstacle::none) return fail(ErrLeftAsItIs);
                           return {};
                         }};
  auto written = theirs.file.commit(target.name, options);
  if (obstacle == Obstacle::gameRunning) {
    result_.Waiting.push_back(p);
    return {};
  }
  if (obstacle == Obstacle::changed) {
    // Whatever the cache said of the file, it was wrong: the next pass reads it.
    if (local) state_.forgetHash(local->path);
    return {};
  }
  if (!written && written.error().is(ErrTargetExists)) return {};  // a save appeared there meanwhile
  if (!written) return written;
  remember(p, target.path, theirs.digest);
  result_.Downloaded.push_back(p);
  return {};
}

bool Pass::placeAsScanned(const std::optional<localSave>& local, const Spot& target) {
  struct stat st {};
  const int got = ::fstatat(target.folder.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (!local) return got != 0 && errno == ENOENT;
  return got == 0 && S_ISREG(st.st_mode) && sameFile(st, *local);
}

Pass::Obstacle Pass::obstacleToReplacing(const std::string& p, const Spot& target,
                                         const std::optional<localSave>& local) const {
  if (!placeAsScanned(local, target)) return Obstacle::changed;
  if (local) {
    // A save written within a tick of now may still be being written: it is left for a
    // later pass rather than taken from under the emulator.
    const auto modTime = std::chrono::duration_cast<std::chrono::nanoseconds>(local->modTime.time_since_epoch());
    if (withinTick(modTime.count(), now())) return Obstacle::changed;
    // Read again whatever the cache said: a save's time can be set back after a write,
    // and a write through a shared mapping need not move it at all.
    auto file = openRegularFileAt(target.folder.get(), target.name, target.path);
    auto digest = file ? sha256Fd(file->get(), target.path) : quorvane::ErrorOr<std::string>(fail(file.error()));
    if (!digest || *digest != local->hash || !placeAsScanned(local, target)) return Obstacle::changed;
  } else if (layout_.LocalPath(p) != target.path) {
    // A pulled card leaves its bare mount point, which a later mount would hide.
    return Obstacle::changed;
  }
  // A game started since the pass looked writes its save at any moment.
  if (isRunning(running(), p)) return Obstacle::gameRunning;
  return Obstacle::none;
}

void Pass::remember(const std::string& p, const std::string& localPath, const std::string& digest) {
  state_.recordSynced(p, digest);
  state_.forgetHash(localPath);
}

}  // namespace quorvane::engine
