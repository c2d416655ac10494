// One sync pass: lock, load, look, list, reconcile, write, unlock.
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/sha256.h"
#include "base/quote.h"
#include "engine/pass.h"

namespace quorvane::engine {
namespace {

// Errors after which no further save may be tried: the service refuses this device,
// or the caller gave up on the pass.
bool endsPass(const Error& err, const Context& ctx) {
  return err.is(api::ErrTurnedOff) || err.is(api::ErrNeedsPlan) || ctx.done();
}

Time timeFromNanos(int64_t nanos) {
  return std::chrono::time_point_cast<Time::duration>(std::chrono::sys_time<std::chrono::nanoseconds>(
      std::chrono::nanoseconds(nanos)));
}

// The service's listings of folders, fetched a few at a time on threads of their own
// while the pass reads its state and hashes the device's saves: on the handheld both
// wait, one on the network and the other on the card. Each answer is read as it
// arrives; only the files it lists are kept.
class Listings {
 public:
  static constexpr std::size_t maxAtOnce = 4;

  Listings(const Context& ctx, Remote& remote) : ctx_(ctx), remote_(remote) {}
  ~Listings() { close(); }

  // Starts listing the folders not asked for yet.
  void add(const std::vector<std::string>& folders) {
    std::lock_guard lock(mu_);
    for (const std::string& folder : folders) {
      if (results_.try_emplace(folder).second) queue_.push_back(folder);
    }
    while (workers_.size() < std::min(maxAtOnce, results_.size())) workers_.emplace_back([this] { work(); });
    ready_.notify_all();
  }

  // Waits for every listing and gives the files of all folders in byte order of their
  // paths, one for each path (the last listed); fails as the first folder (in byte
  // order) that failed. No folder can be added after.
  quorvane::ErrorOr<std::vector<api::RemoteFile>> files() {
    close();
    std::size_t count = 0;
    for (auto& [folder, listing] : results_) {
      if (listing && !*listing) return fail(listing->error());
      count += (*listing)->files.size();
    }
    std::vector<api::RemoteFile> files;
    files.reserve(count);
    for (auto& [folder, listing] : results_) {
      std::move((*listing)->files.begin(), (*listing)->files.end(), std::back_inserter(files));
    }
    // A service usually lists a folder in order, and the folders go in order: then the
    // files are sorted already.
    const auto byPath = [](const api::RemoteFile& a, const api::RemoteFile& b) { return a.Path < b.Path; };
    if (!std::is_sorted(files.begin(), files.end(), byPath)) std::stable_sort(files.begin(), files.end(), byPath);
    // Of a path listed more than once, the last listed stands: the stable sort kept
    // them in the order listed, and each but the last of a run is dropped.
    auto kept = files.begin();
    for (auto it = files.begin(); it != files.end(); ++it) {
      if (std::next(it) != files.end() && std::next(it)->Path == it->Path) continue;
      if (kept != it) *kept = std::move(*it);
      ++kept;
    }
    files.erase(kept, files.end());
    return files;
  }

 private:
  // No folder is added after this: each thread ends as soon as nothing is left to list.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
    workers_.clear();  // joins
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ready_.wait(lock, [&] { return !queue_.empty() || closed_ || failed_; });
      // One failure fails the pass: the folders not yet asked for are left alone.
      if (queue_.empty() || failed_) return;
      std::string folder = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      auto listing = remote_.List(ctx_, folder);
      lock.lock();
      if (!listing) failed_ = true;
      results_[folder] = std::move(listing);
    }
  }

  const Context& ctx_;
  Remote& remote_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::string> queue_;                                                // guarded by mu_
  std::map<std::string, std::optional<quorvane::ErrorOr<api::Listing>>> results_;  // guarded by mu_
  bool closed_ = false;                                                          // guarded by mu_
  bool failed_ = false;                                                          // guarded by mu_
  std::vector<std::jthread> workers_;  // touched by the pass's thread only
};

// The remote folders of the device's saves: the part of each remote path before its
// last "/".
std::vector<std::string> saveFolders(const std::vector<firmware::Save>& saves) {
  std::set<std::string, std::less<>> folders;
  for (const firmware::Save& save : saves) {
    auto slash = save.Remote.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string_view folder = std::string_view(save.Remote).substr(0, slash);
    if (!folders.contains(folder)) folders.emplace(folder);
  }
  return {folders.begin(), folders.end()};
}

// How many paths the saves on the device and the files on the service have between
// them; both are sorted by path.
std::size_t countUnion(const std::map<std::string, localSave>& local, const std::vector<api::RemoteFile>& remote) {
  std::size_t n = 0;
  auto l = local.begin();
  auto r = remote.begin();
  while (l != local.end() && r != remote.end()) {
    const int order = l->first.compare(r->Path);
    if (order <= 0) ++l;
    if (order >= 0) ++r;
    ++n;
  }
  return n + static_cast<std::size_t>(std::distance(l, local.end()) + std::distance(r, remote.end()));
}

// Whether a file with this status can be a save. Anything but a regular file or a
// folder (a link, a pipe, a socket, a device) cannot, and reading a pipe would stall the
// pass for good; nor can a file over the size limit.
bool canBeSave(const struct stat& st) {
  return (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && st.st_size <= maxSaveSize;
}

// The SHA-256 of a save's file, read without following a link or waiting on a pipe.
quorvane::ErrorOr<std::string> hashSaveFile(const std::string& path) {
  auto fd = openRegularFile(path);
  if (!fd) return fail(fd.error());
  return sha256Fd(fd->get(), path);
}

}  // namespace

Time Pass::now() const { return e_.Now ? e_.Now() : std::chrono::system_clock::now(); }

std::vector<std::string> Pass::running() const { return e_.Running ? e_.Running() : std::vector<std::string>{}; }

void Pass::seam(SeamPoint point, const std::string& path) const {
  if (e_.Seam) e_.Seam(point, path);
}

quorvane::ErrorOr<std::optional<localSave>> Pass::scanSave(const firmware::Save& save) {
  auto st = lstatPath(save.Local);
  if (!st) return std::nullopt;
  return scanSave(save, *st);
}

quorvane::ErrorOr<std::optional<localSave>> Pass::scanSave(const firmware::Save& save, const struct stat& st) {
  if (!canBeSave(st)) return std::nullopt;
  auto digest = hash(save.Local, st);
  if (!digest) return fail(digest.error());
  return localSave{save.Local, save.Root, std::move(*digest), timeFromNanos(modTimeNanos(st)), st.st_size, st.st_ino};
}

quorvane::ErrorOr<std::string> Pass::hash(const std::string& path, const struct stat& st) {
  const int64_t modTime = modTimeNanos(st);
  const Time readStart = now();
  auto cached = state_.Hashes.find(path);
  // A cached hash stands for the content only while no rewrite can keep the file's time:
  // not when the clock has come back within a tick of it.
  if (trustCache && cached != state_.Hashes.end() && cached->second.Size == st.st_size &&
      cached->second.ModTime == modTime && settledAt(modTime, readStart)) {
    return cached->second.SHA256;
  }
  auto digest = hashSaveFile(path);
  if (!digest) return fail(digest.error());
  // A file read within settleTime of its modification time may be rewritten within
  // the same time tick, keeping size and time: such a hash is not kept, and the next
  // pass reads the file again.
  if (settledAt(modTime, readStart)) state_.recordHash(path, cachedHash{st.st_size, modTime, *digest});
  return digest;
}

quorvane::ErrorOr<engine::Result> Engine::Sync(const Context& ctx) const {
  auto held = lock(DataDir, ctx, LockBusy);
  if (!held) return fail(held.error());
  engine::Result result;
  result.At = Now ? Now() : std::chrono::system_clock::now();

  // state.json was written by the clock of its pass. A clock that now reads earlier was
  // set back since: a save rewritten within the tick of its cached time may have kept
  // that time, so no cached hash is trusted in this pass.
  auto written = statPath(statePath(DataDir));
  const bool clockWentBack = written && result.At < timeFromNanos(modTimeNanos(*written));
  // Read while the device and the service are looked at: none needs the others.
  State state;
  std::jthread loader([&] { state = loadState(DataDir); });

  // Cards mounted and games added since the last pass count from this one on; what the
  // look learns goes with it when the pass ends.
  const std::unique_ptr<firmware::Layout> layout = Firmware->Look();
  Listings listings(ctx, *Remote);
  listings.add(layout->Systems());
  auto saves = layout->Saves();
  loader.join();
  if (!saves) return fail(saves.error());
  listings.add(saveFolders(saves->saves));  // the folders of saves whose game is not here

  Pass pass(*this, ctx, *layout, state, result);
  pass.trustCache = !clockWentBack;
  result.Errors = std::move(saves->problems);
  std::map<std::string, localSave> local;
  for (const firmware::Save& save : saves->saves) {
    // A link is never read through: it could lead anywhere, the device's key included.
    auto st = lstatPath(save.Local);
    if (st && S_ISLNK(st->st_mode)) {
      result.Errors.push_back(save.Remote + ": " + quote(save.Local) + " is a symbolic link, which is not synced");
      continue;
    }
    if (!st) continue;
    auto scanned = pass.scanSave(save, *st);
    if (!scanned) {
      result.Errors.push_back(save.Remote + ": " + scanned.error().message());
    } else if (*scanned) {
      local.insert_or_assign(local.end(), save.Remote, std::move(**scanned));
    }
  }
  if (Seam) Seam(SeamPoint::scanned, "");
  // The games running now, read once the scan (on a first pass, long) is over: the list
  // the rules decide by.
  const std::vector<std::string> runningList = Running ? Running() : std::vector<std::string>{};

  auto remote = listings.files();
  if (!remote) return fail(remote.error());
  const std::vector<api::RemoteFile>& files = *remote;

  // Every path of either side once, in byte order: both sides are sorted by path.
  const int total = static_cast<int>(countUnion(local, files));
  int done = 0;
  auto l = local.begin();
  auto r = files.begin();
  while (l != local.end() || r != files.end()) {
    // Below zero: the path is on the device only; above: on the service only.
    const int order = l == local.end() ? 1 : r == files.end() ? -1 : l->first.compare(r->Path);
    const std::string& p = order <= 0 ? l->first : r->Path;
    if (Progress) Progress(done, total);
    ++done;
    auto status = pass.syncOne(p, order <= 0 ? &l->second : nullptr, order >= 0 ? &*r : nullptr, runningList);
    if (!status && endsPass(status.error(), ctx)) {
      if (state.changed || !written) saveState(DataDir, state);
      return fail(status.error());
    }
    if (!status) result.Errors.push_back(p + ": " + status.error().message());
    if (order <= 0) ++l;
    if (order >= 0) ++r;
  }
  if (state.changed || !written) saveState(DataDir, state);
  if (Progress) Progress(total, total);
  result.Saves = total;
  return result;
}

}  // namespace quorvane::engine
