// Small file helpers over POSIX calls, with errors as values.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace quorvane {

// Joins two path pieces with one "/" (an empty piece adds nothing).
std::string joinPath(std::string_view a, std::string_view b);

// The shortest equivalent path by pure lexical processing: repeated "/" become one,
// "." elements go, ".." removes the element before it (never above the root of an
// absolute path), no trailing "/". The empty path gives ".".
std::string cleanPath(std::string_view path);

// The folder part of a path ("." when there is none).
std::string dirName(std::string_view path);

// The last element of a path: what follows its last "/" (all of it when there is none).
std::string_view lastName(std::string_view path);

// The part of `path` below `root`, both taken as cleanPath gives them: "" for the root
// itself, none when `path` does not lie at or below it. A relative path lies below the
// root "" (the working directory) unless it climbs out of it.
std::optional<std::string> pathBelow(std::string_view root, std::string_view path);

// The folder `below` (a relative path, "" for the root itself) under `root`, opened
// without following a link at any folder below the root: a write into it stays below
// the root whatever links a card holds. The root itself (a mount point, a folder the
// firmware's settings name) is opened as its path leads. With `create`, missing folders
// are made with mode 0755. Fails naming the first folder that is a link, is not a
// folder, or cannot be opened or made; ".." in `below` is refused.
ErrorOr<UniqueFd> openFolderBelow(const std::string& root, std::string_view below, bool create);

// open(2) with O_CLOEXEC; the error names the path.
ErrorOr<UniqueFd> openFile(const std::string& path, int flags, mode_t mode = 0);

// Writes every byte, retrying short writes and EINTR. Returns 0 or an errno value.
int writeAll(int fd, std::string_view bytes);

// The whole content of a file.
ErrorOr<std::string> readFile(const std::string& path);

// A regular file opened for reading without following a link or waiting: anything else
// (a link, or a pipe left at the name, which would block its reader for good) is
// refused, saying so.
ErrorOr<UniqueFd> openRegularFile(const std::string& path);
// The same for the entry `name` of the folder open at `dir`, which messages call `path`.
ErrorOr<UniqueFd> openRegularFileAt(int dir, const std::string& name, std::string_view path);

// The whole content of a regular file of at most `maxSize` bytes, opened as
// openRegularFile does; a larger file is refused, saying so.
ErrorOr<std::string> readRegularFile(const std::string& path, std::size_t maxSize);

// Reads at most `limit` bytes from fd (to its end when shorter).
ErrorOr<std::string> readUpTo(int fd, std::size_t limit, std::string_view pathForErrors);

// Reads fd to its end, or until `limit` bytes were read, handing each piece to `take` as
// it arrives (at most buf.size() bytes at a time, read into `buf`), so that nothing is
// held whole. Retries interrupted reads; a read error names `pathForErrors` and ends
// the reading (what was handed over stays handed over).
Status readPieces(int fd, std::span<char> buf, std::size_t limit, std::string_view pathForErrors,
                  const std::function<void(std::string_view)>& take);

// stat(2) / lstat(2).
ErrorOr<struct stat> statPath(const std::string& path);
ErrorOr<struct stat> lstatPath(const std::string& path);

// True when `path` is a folder, or a link to one.
bool isDirectory(const std::string& path);

// Modification time of a status in nanoseconds since the Unix epoch.
int64_t modTimeNanos(const struct stat& st);

// Which file a path led to and how it was then. Two stamps of one path differ once
// another file was put there (a rename brings another inode) or a write moved its size
// or times. They may also differ with nothing changed: on FAT and exFAT the kernel
// numbers an inode anew each time it loads it, so a stamp only ever costs a read too
// many. They may stay equal over a write that kept size and modification time: the
// change time gives that write away only where the file system keeps one of its own
// (FAT and exFAT derive it from the modification time), so a stamp must not decide
// anything that a missed write would make wrong.
struct FileStamp {
  uint64_t device = 0, inode = 0;
  int64_t size = 0, modified = 0, changed = 0;  // times in nanoseconds since the epoch
  bool operator==(const FileStamp&) const = default;
};
FileStamp stampOf(const struct stat& st);

// mkdir -p with the given mode for created folders.
Status makeDirs(const std::string& path, mode_t mode);

struct DirEntry {
  std::string name;
  bool isDir = false;  // a real folder, not a symbolic link to one
};

// The entries of a folder (without "." and ".."), sorted by name bytes. A folder whose
// entries cannot all be read gives what could be read.
ErrorOr<std::vector<DirEntry>> listDir(const std::string& path);
// The same for the folder open at `fd` (which stays open and where it was).
std::vector<DirEntry> listDirAt(int fd);

// replaceFile with noReplace found something at the target: nothing was replaced.
extern const Error ErrTargetExists;

// How replaceFile puts the new content in place.
struct ReplaceOptions {
  mode_t mode = 0666;  // of the new file, before umask
  // The target must not exist: when something appeared there meanwhile, nothing is
  // replaced, the temporary file is removed and the error is ErrTargetExists.
  bool noReplace = false;
  // Called with the new content flushed beside the target, immediately before the
  // rename. An error it returns leaves the target as it is, removes the temporary
  // file and is returned unchanged.
  std::function<Status()> beforeRename = nullptr;
};

// A new file being written beside the file it is to replace, so that a large content
// goes to storage as it arrives instead of being held in memory. It is always created
// new: a leftover, link, pipe or folder at its name is removed first or refused, never
// written through or waited on. It lives in one folder, held open, so that it is put in
// place in the folder it was created in whatever happens to the folder's path
// meanwhile. Removed again unless put in place by commit().
class PendingFile {
 public:
  // A new file at `tmpPath`, in the folder that path leads to.
  static ErrorOr<PendingFile> Create(const std::string& tmpPath, mode_t mode);
  // A new file named `tmpName` in the folder open at `folder` (the pending file keeps a
  // descriptor of its own), which messages call `folderPath`.
  static ErrorOr<PendingFile> CreateIn(int folder, std::string folderPath, std::string tmpName, mode_t mode);

  PendingFile(PendingFile&& o) noexcept;
  PendingFile& operator=(PendingFile&& o) noexcept;
  ~PendingFile() { discard(); }

  // The file's path, for messages; empty once committed or removed.
  const std::string& path() const { return path_; }
  // Open for reading and writing until commit(); pread(2) reads what was written.
  int fd() const { return fd_.get(); }
  Status append(std::string_view bytes);

  // Flushes the content to storage, asks `options.beforeRename`, renames the file onto
  // `targetName` in its folder (with `options.noReplace`, only where nothing is) and
  // flushes the folder, so that after a power cut the folder holds the old or the new
  // file and renames made later are never kept without it. On any failure the target
  // is as it was and the pending file is removed; the error is returned
  // (ErrTargetExists, wrapped, when noReplace found something at the target).
  Status commit(std::string_view targetName, const ReplaceOptions& options);

 private:
  PendingFile(UniqueFd folder, UniqueFd fd, std::string path, std::string name)
      : folder_(std::move(folder)), fd_(std::move(fd)), path_(std::move(path)), name_(std::move(name)) {}
  void discard();

  UniqueFd folder_;
  UniqueFd fd_;
  std::string path_;  // for messages
  std::string name_;  // in folder_; empty once committed or removed
};

// Atomically replaces `path`: writes `bytes` to `tmpPath` (in the same folder), flushes
// it to storage, renames it onto `path` and flushes the folder, so that after a power
// cut the folder holds the old or the new file and renames made later are never kept
// without it.
// The temporary file is a PendingFile: created new, and removed on every failure.
// Readers of `path` see the old content or the new, never a mix.
Status replaceFile(const std::string& path, const std::string& tmpPath, std::string_view bytes,
                   const ReplaceOptions& options);
inline Status replaceFile(const std::string& path, const std::string& tmpPath, std::string_view bytes, mode_t mode) {
  return replaceFile(path, tmpPath, bytes, ReplaceOptions{.mode = mode});
}

// replaceFile through "<path>.quorvane" with mode 0666 (before umask), the folder made
// first (0755, with its parents) when missing: the one way this program puts a whole
// file of its own in place.
Status writeFile(const std::string& path, std::string_view bytes);

// Flushes a folder's entries (new names, renames) to storage. Errors are ignored:
// some file systems cannot flush a folder, and the caller has nothing to undo.
void syncDir(const std::string& path);

}  // namespace quorvane
