/*
 * Walks a folder tree depth first with a stack of its own: the top frame holds an open folder, its
 * listed entries and the position of the next one. A subfolder to be entered becomes the new top
 * frame; a frame with nothing left is popped, which closes its descriptor and lets the parent go
 * on where it stopped.
 */
#include "base/walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/unique_fd.h"

namespace quorvane {
namespace {

// A folder being walked, and how far its entries have been gone through.
struct Frame {
  std::string path;
  UniqueFd fd;
  int depth;
  std::vector<DirEntry> entries;
  std::size_t next = 0;
};

}  // namespace

std::string WalkEntry::path() const { return joinPath(folder, name); }

bool walkFolder(const std::string& root, const WalkOptions& options) {
  UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd) return true;
  std::vector<Frame> stack;
  std::vector<DirEntry> rootEntries = listDirAt(rootFd.get());
  stack.push_back(Frame{root, std::move(rootFd), 0, std::move(rootEntries)});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      stack.pop_back();
      continue;
    }
    const DirEntry& entry = frame.entries[frame.next++];
    const WalkEntry met{frame.path, entry.name, frame.fd.get(), frame.depth};
    if (!entry.isDir) {
      if (options.file && !options.file(met)) return false;
      continue;
    }
    // With maxDepth 1, folders in the root (frame.depth 0) are entered and those inside them are
    // not.
    if (frame.depth + 1 > options.maxDepth) {
      if (options.tooDeep != nullptr && options.tooDeep->empty()) *options.tooDeep = met.path();
      continue;
    }
    if (options.enter && !options.enter(met)) continue;
    // Opened relative to the parent's descriptor and without following links: a folder swapped for
    // a symbolic link since the listing is skipped instead of leading the walk elsewhere.
    UniqueFd sub(::openat(frame.fd.get(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) continue;
    std::vector<DirEntry> entries = listDirAt(sub.get());
    Frame inner{met.path(), std::move(sub), frame.depth + 1, std::move(entries)};
    stack.push_back(std::move(inner));  // `frame` and `met` are not used past this point
  }
  return true;
}

}  // namespace quorvane
