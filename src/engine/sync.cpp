// One sync pass: lock, load, scan, list, reconcile, write, unlock.
#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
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

// The service's listings of some folders, fetched a few at a time on threads of their
// own while the pass hashes the device's saves: on the handheld both wait, one on the
// network and the other on the card.
class Listings {
 public:
  static constexpr std::size_t maxAtOnce = 4;

  Listings(const Context& ctx, Remote& remote, std::vector<std::string> folders)
      : ctx_(ctx), remote_(remote), folders_(std::move(folders)), results_(folders_.size()) {
    const std::size_t threads = std::min(maxAtOnce, folders_.size());
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }

  // Waits for every listing. The files of all folders by path, or the failure of the
  // first folder (in folder order) that failed.
  quorvane::Result<std::map<std::string, api::RemoteFile>> take() {
    workers_.clear();  // joins
    std::map<std::string, api::RemoteFile> files;
    for (auto& listing : results_) {
      if (!listing) continue;  // not asked for once another folder had failed
      if (!*listing) return fail(listing->error());
      for (api::RemoteFile& file : (*listing)->files) files[file.Path] = std::move(file);
    }
    return files;
  }

 private:
  void work() {
    // One failure fails the pass: the folders not yet asked for are left alone.
    for (std::size_t i = next_++; i < folders_.size() && !failed_; i = next_++) {
      results_[i] = remote_.List(ctx_, folders_[i]);
      if (!*results_[i]) failed_ = true;
    }
  }

  const Context& ctx_;
  Remote& remote_;
  const std::vector<std::string> folders_;
  std::vector<std::optional<quorvane::Result<api::Listing>>> results_;  // by folder; each written by one thread
  std::atomic<std::size_t> next_ = 0;
  std::atomic<bool> failed_ = false;
  std::vector<std::jthread> workers_;  // last: joined before the rest goes
};

}  // namespace

std::vector<std::string> Engine::systems(const std::vector<firmware::Save>& saves) const {
  std::set<std::string> folders;
  for (std::string& system : Firmware->Systems()) folders.insert(std::move(system));
  for (const firmware::Save& save : saves) {
    auto slash = save.Remote.rfind('/');
    if (slash != std::string::npos) folders.insert(save.Remote.substr(0, slash));
  }
  return {folders.begin(), folders.end()};
}

quorvane::Result<std::optional<localSave>> Engine::scanSave(State& state, const std::string& path,
                                                            bool trustCache) const {
  auto st = statPath(path);
  if (!st || st->st_size > maxSaveSize || special(*st)) return std::nullopt;
  auto digest = hash(state, path, *st, trustCache);
  if (!digest) return fail(digest.error());
  // hash() keeps only settled hashes in the cache.
  auto cached = state.Hashes.find(path);
  const bool settled = cached != state.Hashes.end() && cached->second.Size == st->st_size &&
                       cached->second.ModTime == modTimeNanos(*st) && cached->second.SHA256 == *digest;
  return localSave{path, *digest, timeFromNanos(modTimeNanos(*st)), st->st_size, st->st_ino, settled};
}

quorvane::Result<engine::Result> Engine::Sync(const Context& ctx) const {
  auto held = lock();
  if (!held) return fail(held.error());

  State state = loadState();
  const State loaded = state;
  // state.json was written by the clock of its pass. A clock that now reads earlier was
  // set back since: a save rewritten within the tick of its cached time may have kept
  // that time, so no cached hash is trusted in this pass.
  auto written = statPath(statePath());
  const bool clockWentBack = written && now() < timeFromNanos(modTimeNanos(*written));
  // state.json is rewritten only when the pass changed something: the daemon runs a
  // pass every few minutes, and the file can be large on a card that wears out.
  auto finish = [&] {
    if (state != loaded || !statPath(statePath())) saveState(state);
  };

  engine::Result result;
  result.At = now();

  // Cards mounted and games added since the last pass count from this one on.
  Firmware->Refresh();
  auto saves = Firmware->Saves();
  if (!saves) return fail(saves.error());
  Listings listings(ctx, *Remote, systems(*saves));

  std::map<std::string, localSave> local;
  for (const firmware::Save& save : *saves) {
    for (const std::string& other : save.LeftOut) {
      result.Errors.push_back(fmt::format("{}: {} is not synced: {} has the same name", save.Remote, other, save.Local));
    }
    auto scanned = scanSave(state, save.Local, !clockWentBack);
    if (!scanned) {
      result.Errors.push_back(save.Remote + ": " + scanned.error().message());
    } else if (*scanned) {
      local[save.Remote] = std::move(**scanned);
    }
  }
  seam(SeamPoint::scanned, "");

  auto listed = listings.take();
  if (!listed) return fail(listed.error());
  std::map<std::string, api::RemoteFile>& remote = *listed;

  std::set<std::string> paths;
  for (const auto& [p, save] : local) paths.insert(p);
  for (const auto& [p, file] : remote) paths.insert(p);
  const int total = static_cast<int>(paths.size());
  const std::vector<std::string> runningList = running();

  int done = 0;
  for (const std::string& p : paths) {
    if (Progress) Progress(done, total);
    ++done;
    auto l = local.find(p);
    auto r = remote.find(p);
    auto status = syncOne(ctx, state, result, p,
                          l == local.end() ? std::nullopt : std::optional<localSave>(l->second),
                          r == remote.end() ? std::nullopt : std::optional<api::RemoteFile>(r->second), runningList);
    if (status) continue;
    if (endsPass(status.error(), ctx)) {
      finish();
      return fail(status.error());
    }
    result.Errors.push_back(p + ": " + status.error().message());
  }
  if (Progress) Progress(total, total);
  result.Saves = total;
  finish();
  return result;
}

}  // namespace quorvane::engine
