// One sync pass: lock, load, scan, list, reconcile, write, unlock.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "base/files.h"
#include "base/maps.h"
#include "engine/engine.h"

namespace quorvane::engine {
namespace {

// Errors after which no further save may be tried: the service refuses this device,
// or the caller gave up on the pass.
bool endsPass(const Error& err, const Context& ctx) {
  return err.is(api::ErrTurnedOff) || err.is(api::ErrNeedsPlan) || ctx.done();
}

// Anything but a regular file or a folder (a pipe, a socket, a device) cannot be a
// save, and reading a pipe would stall the pass for good.
bool special(const struct stat& st) { return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode); }

Time timeFromNanos(int64_t nanos) {
  return std::chrono::time_point_cast<Time::duration>(std::chrono::sys_time<std::chrono::nanoseconds>(
      std::chrono::nanoseconds(nanos)));
}

// The service's listings of folders, fetched a few at a time on threads of their own
// while the pass reads its state and hashes the device's saves: on the handheld both
// wait, one on the network and the other on the card.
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

  // No folder is added after this: each thread ends as soon as nothing is left to
  // list, instead of waiting to be woken by take(), on a busy processor a wait of its own.
  void lastAdded() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_all();
  }

  // Waits for every listing. The files of all folders in byte order of path, one per
  // path (the last listed), or the failure of the first folder (in byte order) that
  // failed.
  quorvane::Result<std::vector<api::RemoteFile>> take() {
    close();
    std::size_t count = 0;
    for (auto& [folder, listing] : results_) {
      if (!listing) continue;  // not asked for once another folder had failed
      if (!*listing) return fail(listing->error());
      count += (*listing)->files.size();
    }
    std::vector<api::RemoteFile> files;
    files.reserve(count);
    for (auto& [folder, listing] : results_) {
      if (!listing) continue;
      std::move((*listing)->files.begin(), (*listing)->files.end(), std::back_inserter(files));
    }
    sortKeepingLast(files, [](const api::RemoteFile& f) -> const std::string& { return f.Path; });
    return files;
  }

 private:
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
  std::map<std::string, std::optional<quorvane::Result<api::Listing>>> results_;  // guarded by mu_
  bool closed_ = false;                                                          // guarded by mu_
  bool failed_ = false;                                                          // guarded by mu_
  std::vector<std::jthread> workers_;  // touched by the pass's thread only
};

// Keeps `lists` until the process ends, never freeing them. They stay reachable from
// here, so leak checkers count them as in use.
template <typename... Lists>
void leaveToProcessEnd(Lists&&... lists) {
  struct Kept {
    std::tuple<std::decay_t<Lists>...> lists;
    const void* earlier;
  };
  static std::mutex mu;
  static const void* kept = nullptr;  // the last Kept, which holds the one before
  std::lock_guard lock(mu);
  kept = new Kept{{std::move(lists)...}, kept};
}

// The device's saves by remote path, in byte order, one per path.
using LocalSaves = std::vector<std::pair<std::string, localSave>>;

// Calls `each(path, local, remote)` for every remote path of either side, in byte
// order. Both sides are sorted by path, one entry per path.
template <typename F>
void forEachPath(const LocalSaves& local, const std::vector<api::RemoteFile>& remote, F each) {
  auto l = local.begin();
  auto r = remote.begin();
  while (l != local.end() || r != remote.end()) {
    const bool takeLocal = r == remote.end() || (l != local.end() && l->first <= r->Path);
    const bool takeRemote = l == local.end() || (r != remote.end() && r->Path <= l->first);
    const std::string& p = takeLocal ? l->first : r->Path;
    each(p, takeLocal ? &l->second : nullptr, takeRemote ? &*r : nullptr);
    if (takeLocal) ++l;
    if (takeRemote) ++r;
  }
}

// The sorted, distinct remote folders of the device's saves.
std::vector<std::string> saveFolders(const std::vector<firmware::Save>& saves) {
  std::set<std::string, std::less<>> folders;
  std::string_view last;
  for (const firmware::Save& save : saves) {
    const std::string_view remote = save.Remote;
    auto slash = remote.rfind('/');
    if (slash == std::string_view::npos) continue;
    const std::string_view folder = remote.substr(0, slash);
    if (folder == last) continue;  // the saves of one folder come one after another
    last = folder;
    if (!folders.contains(folder)) folders.emplace(folder);
  }
  return {folders.begin(), folders.end()};
}

}  // namespace

quorvane::Result<std::optional<localSave>> Engine::scanSave(State& state, const std::string& path,
                                                            bool trustCache) const {
  auto st = statPath(path);
  return scanSave(state, path, st ? std::optional<struct stat>(*st) : std::nullopt, trustCache);
}

quorvane::Result<std::optional<localSave>> Engine::scanSave(State& state, std::string path,
                                                            const std::optional<struct stat>& st,
                                                            bool trustCache, HashCursor* cursor) const {
  if (!st || st->st_size > maxSaveSize || special(*st)) return std::nullopt;
  auto found = hash(state, path, *st, trustCache, cursor);
  if (!found) return fail(found.error());
  return localSave{std::move(path), std::move(*found), timeFromNanos(modTimeNanos(*st)), st->st_size, st->st_ino};
}

quorvane::Result<engine::Result> Engine::Sync(const Context& ctx) const {
  auto held = lock();
  if (!held) return fail(held.error());
  engine::Result result;
  result.At = now();

  // Cards mounted and games added since the last pass count from this one on. The game
  // index is given up again when the pass ends: between passes it would only take up
  // memory, and the next pass builds it anew anyway.
  Firmware->Refresh();
  struct ForgetGames {
    firmware::Firmware& fw;
    ~ForgetGames() { fw.Refresh(); }
  } forgetGames{*Firmware};

  // state.json was written by the clock of its pass. A clock that now reads earlier was
  // set back since: a save rewritten within the tick of its cached time may have kept
  // that time, so no cached hash is trusted in this pass.
  auto written = statPath(statePath());
  const bool clockWentBack = written && now() < timeFromNanos(modTimeNanos(*written));
  // Read while the systems and the card are listed: none needs the others.
  State state;
  std::jthread loader([&] { state = loadState(); });

  Listings listings(ctx, *Remote);
  listings.add(Firmware->Systems());

  auto saves = Firmware->Saves();
  loader.join();
  if (!saves) return fail(saves.error());
  listings.add(saveFolders(saves->saves));  // the folders of saves whose game is not here; each folder is listed once
  listings.lastAdded();
  auto finish = [&] {
    if (state.changed || !written) saveState(state);
  };

  // The saves' paths move into the scan's results: the walk's list is not needed after.
  // The walk gives the saves of each folder in the order the hash cache keeps, so each
  // cache lookup but a folder's first starts after the entry found last.
  LocalSaves local;
  local.reserve(saves->saves.size());
  HashCursor cursor = state.Hashes.begin();
  result.Errors = std::move(saves->problems);
  for (firmware::Save& save : saves->saves) {
    for (const std::string& other : save.LeftOut) {
      result.Errors.push_back(fmt::format("{}: {} is not synced: {} has the same name", save.Remote, other, save.Local));
    }
    auto scanned = scanSave(state, std::move(save.Local), save.Status, !clockWentBack, &cursor);
    if (!scanned) {
      result.Errors.push_back(save.Remote + ": " + scanned.error().message());
    } else if (*scanned) {
      local.emplace_back(std::move(save.Remote), std::move(**scanned));
    }
  }
  sortKeepingLast(local, [](const LocalSaves::value_type& s) -> const std::string& { return s.first; });
  seam(SeamPoint::scanned, "");
  // The games running now, read while the listings are merged: the list is the one the
  // rules judge by, so it is taken once the scan (on a first pass, long) is over.
  std::vector<std::string> runningList;
  std::jthread runningReader([&] { runningList = running(); });

  auto listed = listings.take();
  if (!listed) return fail(listed.error());
  const std::vector<api::RemoteFile>& remote = *listed;

  // The number of paths is counted beforehand only for a progress display: without one,
  // every path is visited below anyway.
  int total = 0;
  if (Progress) {
    forEachPath(local, remote, [&](const std::string&, const localSave*, const api::RemoteFile*) { ++total; });
  }
  runningReader.join();

  int done = 0;
  std::optional<Error> ended;
  // The paths come in ascending order, as Synced keeps them.
  SyncedCursor synced = state.Synced.begin();
  forEachPath(local, remote, [&](const std::string& p, const localSave* l, const api::RemoteFile* r) {
    if (ended) return;
    if (Progress) Progress(done, total);
    ++done;
    auto status = syncOne(ctx, state, result, p, l, r, runningList, &synced);
    if (status) return;
    if (endsPass(status.error(), ctx)) {
      ended = status.error();
    } else {
      result.Errors.push_back(p + ": " + status.error().message());
    }
  });
  finish();
  if (ProcessEndsWithPass) leaveToProcessEnd(std::move(state), std::move(local), std::move(*listed), std::move(*saves));
  if (ended) return fail(*ended);
  if (Progress) Progress(total, total);
  result.Saves = done;  // every path, the pass having gone through to the end
  return result;
}

}  // namespace quorvane::engine
