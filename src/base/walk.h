// The one folder walker: every walk over a card (its saves, its games, the daemon's
// fingerprint and change notification) goes through it, so that each obeys the same
// rules about order, links, unreadable folders and depth.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quorvane {

// Folders nested deeper than this below where a walk starts are not entered: no
// firmware keeps games or saves that deep, and a hostile tree must not take the memory
// or the descriptors a deeper walk would hold.
inline constexpr int kMaxFolderDepth = 32;

// One entry met by a walk.
struct WalkEntry {
  const std::string& folder;  // the path of the folder it lies in
  std::string_view name;
  int folderFd;  // that folder, open, for the *at() calls; valid during the callback only
  int depth;     // of that folder below the walk's root (0: the root itself)
  std::string path() const;
};

struct WalkOptions {
  // Whether a folder within maxDepth is entered (the root always is); every such folder
  // when absent.
  std::function<bool(const WalkEntry& folder)> enter = nullptr;
  // Called for each entry that is not a folder (a symbolic link is not one, whatever it
  // points to); returning false ends the whole walk.
  std::function<bool(const WalkEntry& file)> file = nullptr;
  // Folders more than this many levels below the root are not entered.
  int maxDepth = kMaxFolderDepth;
  // Where a folder left out for its depth is named: the first such folder's path, when
  // the walk met one and the string was empty.
  std::string* tooDeep = nullptr;
};

// Walks the folder tree at `root` depth first: each folder's entries in ascending byte
// order of name, a folder before its contents, folders and files in one order. Folders
// that cannot be opened or read contribute what could be read; the walk goes on with
// the rest. Returns false when `file` ended the walk, else true (also for a root that
// cannot be opened). Holds one open folder per level below the root, and no recursion.
bool walkFolder(const std::string& root, const WalkOptions& options);

}  // namespace quorvane
