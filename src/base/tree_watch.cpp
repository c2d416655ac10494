/*
 * Holds one inotify watch per folder below a set of roots and tells whether any event came since
 * the last question. arm() builds the whole state anew: the descriptor, the map from watch to
 * folder and each root's identity. changed() compares those identities first, then empties the
 * queue through drain(), which watches new folders as it meets them; a differing root or a queue
 * overflow leads back to arm().
 */
#include "base/tree_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/walk.h"

namespace quorvane {
namespace {

// Everything that can change what a folder walk with file status finds. Reads and
// opens are left out: the walk itself must not wake the watch.
constexpr uint32_t watchedEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

Error watchError(const std::string& folder, int err) {
  // inotify_add_watch reports its watch limit as ENOSPC, whose usual text would speak of a full
  // disk.
  if (err == ENOSPC) return errorf("watching {}: the kernel's limit of watched folders is reached", folder);
  return sysError("watch", folder, err);
}

}  // namespace

ErrorOr<TreeWatch> TreeWatch::Open(std::vector<std::string> roots) {
  TreeWatch watch(std::move(roots));
  if (auto armed = watch.arm(); !armed) return fail(armed.error());
  return watch;
}

TreeWatch::Identity TreeWatch::identityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Identity{};
  return Identity{true, st.st_dev, st.st_ino};
}

Status TreeWatch::arm() {
  // A new descriptor drops every watch of the old one at once.
  fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd_) return fail(sysError("inotify_init1", "", errno));
  paths_.clear();
  identities_.clear();
  for (const std::string& root : roots_) {
    // Missing roots get an entry too, because changed() pairs roots_ and identities_ by index.
    identities_.push_back(identityOf(root));
    if (!identities_.back().exists) continue;
    if (auto watched = watchTree(root, 0); !watched) return watched;
  }
  return {};
}

Status TreeWatch::watchTree(const std::string& folder, int depth) {
  // The save walks go this deep below a root's folders, and no deeper.
  constexpr int deepest = kMaxFolderDepth + 1;
  if (depth > deepest) return {};
  // Watched before its entries are listed: a subfolder made in between shows up in the listing or
  // as an event, and would otherwise be missed.
  Status watched = watchOne(folder, depth);
  if (!watched) return watched;
  walkFolder(folder, WalkOptions{.enter = [&](const WalkEntry& sub) {
                                   // Entries directly in `folder` have sub.depth 0, hence the + 1:
                                   // with `folder` at depth 2 they are at 3, and a maxDepth of 31
                                   // stops the walk at 33. After a failure no more folders are
                                   // entered, which keeps the first error.
                                   if (watched) watched = watchOne(sub.path(), depth + sub.depth + 1);
                                   return watched.has_value();
                                 },
                                 .maxDepth = deepest - depth});
  return watched;
}

Status TreeWatch::watchOne(const std::string& folder, int depth) {
  int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), watchedEvents);
  if (wd < 0) {
    // Gone again before it could be watched: nothing there to watch.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return fail(watchError(folder, errno));
  }
  // The kernel returns the same descriptor for a folder already watched, so one moved within the
  // tree gets its new path here.
  paths_[wd] = Watched{folder, depth};
  return {};
}

ErrorOr<bool> TreeWatch::drain() {
  bool any = false;
  alignas(struct inotify_event) char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return any;
      return fail(sysError("read", "inotify", errno));
    }
    if (n == 0) return any;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      any = true;
      if (ev->mask & IN_Q_OVERFLOW) {
        overflowed_ = true;
        continue;
      }
      auto folder = paths_.find(ev->wd);
      if (folder == paths_.end()) continue;
      if (ev->mask & IN_IGNORED) {  // the folder went away, or its file system did
        paths_.erase(folder);
        continue;
      }
      if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO)) && ev->len > 0) {
        std::string made = joinPath(folder->second.path, ev->name);
        // Adding watches can rehash paths_ and invalidate `folder`, so it is not used after this
        // call.
        if (auto watched = watchTree(made, folder->second.depth + 1); !watched) return fail(watched.error());
      }
    }
  }
}

ErrorOr<bool> TreeWatch::changed() {
  // A mount over a root sends no event to the watches on the folder beneath, so device and inode
  // are compared.
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    if (identityOf(roots_[i]) == identities_[i]) continue;
    if (auto armed = arm(); !armed) return fail(armed.error());
    return true;
  }
  auto any = drain();
  if (!any) return any;
  if (overflowed_) {
    overflowed_ = false;
    if (auto armed = arm(); !armed) return fail(armed.error());
    return true;
  }
  return *any;
}

}  // namespace quorvane
