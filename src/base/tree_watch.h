// Tells whether anything changed below a few folders, through the kernel's change
// notification (inotify), so that a loop polling every few seconds need not walk the
// folders when nothing happened: on a handheld, an idle daemon then costs the emulator
// beside it no card reads and well under a millisecond of processor per turn.
#pragma once

#include <sys/types.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace quorvane {

class TreeWatch {
 public:
  // Watches every folder at and below each root, down to kMaxFolderDepth below the
  // folders directly in a root (where save walks start). A root that does not exist yet, or is
  // mounted over or removed later, is noticed by changed(). Fails when notification is
  // not available or the kernel's watch limit is reached.
  static ErrorOr<TreeWatch> Open(std::vector<std::string> roots);

  TreeWatch(TreeWatch&&) = default;
  TreeWatch& operator=(TreeWatch&&) = default;

  // True when, since the last call (or Open), a file or folder below a root was made,
  // written, moved, removed or had its times changed, when a root appeared, vanished
  // or was mounted over, or when the kernel dropped events (its queue overflowed).
  // Folders made meanwhile are watched from now on; after a dropped event or a changed
  // root, everything is watched anew. Never blocks. Fails as Open does; the watch is
  // then of no further use.
  ErrorOr<bool> changed();

  // How many folders are watched.
  std::size_t folders() const { return paths_.size(); }

 private:
  struct Identity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity&) const = default;
  };
  explicit TreeWatch(std::vector<std::string> roots) : roots_(std::move(roots)) {}
  static Identity identityOf(const std::string& path);
  Status arm();
  // Watches `folder`, `depth` folders below its root, and the folders below it.
  Status watchTree(const std::string& folder, int depth);
  // Watches `folder` alone.
  Status watchOne(const std::string& folder, int depth);
  // Reads every queued event; true when any arrived.
  ErrorOr<bool> drain();

  std::vector<std::string> roots_;
  std::vector<Identity> identities_;  // of roots_, when last armed
  UniqueFd fd_;
  struct Watched {
    std::string path;
    int depth = 0;  // below its root
  };
  std::unordered_map<int, Watched> paths_;  // watch descriptor -> its folder
  bool overflowed_ = false;
};

}  // namespace quorvane
