/*
 * Wraps POSIX file calls so that failures come back as Errors, and edits paths as plain text. A
 * replacement goes through PendingFile: Create or CreateIn makes a temporary file, append fills
 * it, and commit flushes it and renames it onto the target in the same folder. A reader thus finds
 * the old content or the new, and a failed commit removes the temporary file. PendingFile keeps
 * its folder open, so renaming that folder meanwhile does not redirect the work.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/quote.h"

namespace quorvane {

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out += a;
  if (out.back() != '/') out += '/';
  out += b.front() == '/' ? b.substr(1) : b;
  return out;
}

// Works on the text alone, without looking at links on disk. "a/../../b//c/." gives "../b/c": the
// first ".." removes "a", the second has nothing left to remove and is kept in front. In an
// absolute path such a ".." is dropped, so "/../a" gives "/a".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool absolute = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t leadingUps = 0;  // ".." that climb above a relative path's start
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      } else if (!absolute) {
        ++leadingUps;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < leadingUps; ++i) out += i ? "/.." : "..";
  for (std::string_view part : parts) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  return out.empty() ? "." : out;
}

std::string dirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string_view lastName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> pathBelow(std::string_view root, std::string_view path) {
  const std::string r = cleanPath(root.empty() ? "." : root), p = cleanPath(path);
  if (p == r) return std::string();
  if (r == ".") {
    if (p.starts_with('/') || p == ".." || p.starts_with("../")) return std::nullopt;
    return p;
  }
  // The slash at the end keeps siblings out: below "/saves", "/saves/gba/a.srm" gives "gba/a.srm",
  // while "/saves2/a.srm" is refused. The root "/" already ends in one.
  const std::string prefix = r == "/" ? r : r + "/";
  if (!p.starts_with(prefix)) return std::nullopt;
  return p.substr(prefix.size());
}

namespace {

// Why the entry `name` of the folder open at `dir`, at `path`, could not be opened as
// a folder with O_NOFOLLOW (errno `err`).
Error notAFolder(int dir, const std::string& name, const std::string& path, int err) {
  // The errno alone does not tell a link from a plain file, as both can give ENOTDIR, so the entry
  // itself is looked at.
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return errorf("{} is a symbolic link, which is not followed", quote(path));
    if (!S_ISDIR(st.st_mode)) return errorf("{} is not a folder", quote(path));
  }
  return sysError("open", path, err);
}

}  // namespace

// Opens one element at a time, each relative to the folder opened before it and without following
// links, so no link in below can lead elsewhere. The root is opened normally and may itself be a
// link. path only serves the messages.
ErrorOr<UniqueFd> openFolderBelow(const std::string& root, std::string_view below, bool create) {
  std::string path = root.empty() ? "." : root;
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(sysError("open", path, errno));
  while (!below.empty()) {
    const auto slash = below.find('/');
    const std::string name(below.substr(0, slash));
    below = slash == std::string_view::npos ? std::string_view() : below.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    path = joinPath(path, name);
    // Refused even where it would stay inside, as in "a/..".
    if (name == "..") return fail(errorf("{} leaves the folder it was to stay below", quote(path)));
    int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST means another process made the entry in between; the second open then checks that
      // it is a folder.
      if (::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return fail(sysError("mkdir", path, errno));
      fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return fail(notAFolder(dir.get(), name, path, errno));
    dir.reset(fd);
  }
  return dir;
}

ErrorOr<UniqueFd> openFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(sysError("open", path, errno));
  return UniqueFd(fd);
}

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take only part: of 10 bytes it may accept 4, and the loop goes on with the other
    // 6.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// limit is a cap, not a demand: the end of the file may come first, without an error. buf must not
// be empty, since a read of 0 bytes looks like the end, and take must copy what it keeps, because
// the next read overwrites buf.
Status readPieces(int fd, std::span<char> buf, std::size_t limit, std::string_view pathForErrors,
                  const std::function<void(std::string_view)>& take) {
  std::size_t total = 0;
  while (total < limit) {
    std::size_t want = std::min(buf.size(), limit - total);
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", pathForErrors, errno));
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    take(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return {};
}

ErrorOr<std::string> readUpTo(int fd, std::size_t limit, std::string_view pathForErrors) {
  std::string out;
  // A regular file's size is known: one allocation instead of a doubling string, whose
  // growth would briefly hold one and a half copies of a large save.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) {
    out.reserve(std::min(limit, static_cast<std::size_t>(st.st_size) + 1));
  }
  char buf[64 * 1024];
  auto read = readPieces(fd, buf, limit, pathForErrors, [&](std::string_view piece) { out.append(piece); });
  if (!read) return fail(read.error());
  return out;
}

ErrorOr<std::string> readFile(const std::string& path) {
  auto fd = openFile(path, O_RDONLY);
  if (!fd) return fail(fd.error());
  return readUpTo(fd->get(), SIZE_MAX, path);
}

ErrorOr<UniqueFd> openRegularFileAt(int dir, const std::string& name, std::string_view path) {
  int fd;
  do {
    // O_NONBLOCK keeps the open from hanging on a pipe without a writer; the type check below then
    // refuses it.
    fd = ::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ELOOP) return fail(errorf("{} is a symbolic link, which is not followed", quote(path)));
  if (fd < 0) return fail(sysError("open", path, errno));
  UniqueFd file(fd);
  struct stat st {};
  // Asks the descriptor, not the name, so the file checked is the file read.
  if (::fstat(file.get(), &st) != 0) return fail(sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(errorf("{} is not a regular file", quote(path)));
  return file;
}

ErrorOr<UniqueFd> openRegularFile(const std::string& path) { return openRegularFileAt(AT_FDCWD, path, path); }

ErrorOr<std::string> readRegularFile(const std::string& path, std::size_t maxSize) {
  auto fd = openRegularFile(path);
  if (!fd) return fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(sysError("stat", path, errno));
  auto tooLarge = [&] { return fail(errorf("{} is larger than {} bytes; no such file is that large", quote(path), maxSize)); };
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > maxSize) return tooLarge();
  // One byte past the limit shows a file that grew after fstat: with maxSize 100, one that reached
  // 150 stops at 101 bytes and is refused.
  auto text = readUpTo(fd->get(), maxSize + 1, path);
  if (text && text->size() > maxSize) return tooLarge();
  return text;
}

ErrorOr<struct stat> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat", path, errno));
  return st;
}

ErrorOr<struct stat> lstatPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(sysError("lstat", path, errno));
  return st;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t modTimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The change time is in the stamp too: a program can set a file's modification time back, which
// itself moves the change time.
FileStamp stampOf(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, st.st_size, modTimeNanos(st),
                   static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

Status makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", path, ENOTDIR));
  }
  std::string parent = dirName(path);
  // Parents come first: for "a/b/c" with nothing there yet, "a", "a/b" and "a/b/c" are made in
  // turn. "." and "/" end the recursion.
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = makeDirs(parent, mode); !s) return s;
  }
  // EEXIST is no failure: another process may have been quicker, or the path ends in a slash and
  // the recursion just made it.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(sysError("mkdir", path, errno));
  return {};
}

std::vector<DirEntry> listDirAt(int fd) {
  std::vector<DirEntry> entries;
  // closedir also closes the descriptor it works on, so it gets a duplicate and the caller's fd
  // stays open.
  DIR* dir = ::fdopendir(::dup(fd));
  if (dir == nullptr) return entries;
  while (const dirent* e = ::readdir(dir)) {  // ends at the end, or at an error: either way keep what was read
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), e->d_type == DT_DIR};
    // Some file systems do not report the type. Links are not followed, so a link to a folder is
    // not a folder here, the same as when the type is known.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      entry.isDir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  // readdir promises no order; sorting by bytes makes the result repeatable, with "B" before "a".
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

ErrorOr<std::vector<DirEntry>> listDir(const std::string& path) {
  auto fd = openFile(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(fd.error());
  return listDirAt(fd->get());
}

const Error ErrTargetExists("the target exists");

namespace {

// A new regular file named `name` in the folder open at `dir`, never anything that was
// there before: whatever is at the name (a leftover from an interrupted write, or a link
// or pipe someone put there) is removed first, and the create fails rather than open an
// existing name.
ErrorOr<UniqueFd> createNewIn(int dir, const std::string& name, const std::string& path, mode_t mode) {
  // A folder at the name cannot be unlinked (EISDIR or EPERM); that passes here, and the exclusive
  // create below then reports the name as taken.
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) {
    return fail(sysError("remove", path, errno));
  }
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(sysError("open", path, errno));
  return UniqueFd(fd);
}

// renameat(2) within one folder, or with noReplace a rename that fails with EEXIST when
// the target exists.
int renameIn(int dir, const std::string& from, const std::string& to, bool noReplace) {
  if (!noReplace) return ::renameat(dir, from.c_str(), dir, to.c_str());
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: the check and the rename are two steps there.
  struct stat st {};
  if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(dir, from.c_str(), dir, to.c_str());
}

}  // namespace

void syncDir(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Flushes the names in the folder, so that a finished rename can outlast a power cut; failures
  // are ignored.
  if (fd) (void)::fsync(fd.get());
}

ErrorOr<PendingFile> PendingFile::Create(const std::string& tmpPath, mode_t mode) {
  const std::string folder = dirName(tmpPath);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(sysError("open", tmpPath, errno));  // as an open of the file would say
  return CreateIn(dir.get(), folder, std::string(lastName(tmpPath)), mode);
}

ErrorOr<PendingFile> PendingFile::CreateIn(int folder, std::string folderPath, std::string tmpName, mode_t mode) {
  // A descriptor of its own keeps the folder open for commit and discard after the caller closes
  // folder.
  UniqueFd dir(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!dir) return fail(sysError("open", folderPath, errno));
  std::string path = joinPath(folderPath, tmpName);
  auto fd = createNewIn(dir.get(), tmpName, path, mode);
  if (!fd) return fail(fd.error());
  return PendingFile(std::move(dir), std::move(*fd), std::move(path), std::move(tmpName));
}

// The source's name is emptied, so a later discard there does not delete the file that now belongs
// here.
PendingFile::PendingFile(PendingFile&& o) noexcept
    : folder_(std::move(o.folder_)), fd_(std::move(o.fd_)), path_(std::exchange(o.path_, {})),
      name_(std::exchange(o.name_, {})) {}

PendingFile& PendingFile::operator=(PendingFile&& o) noexcept {
  if (this != &o) {
    // The file held so far is unlinked before the new one takes its place; with self-assignment
    // that would destroy the very file to keep, hence the check.
    discard();
    folder_ = std::move(o.folder_);
    fd_ = std::move(o.fd_);
    path_ = std::exchange(o.path_, {});
    name_ = std::exchange(o.name_, {});
  }
  return *this;
}

void PendingFile::discard() {
  fd_.reset();
  // A non-empty name means the temporary file is still there to remove. commit clears it after the
  // rename, and discard clears it too, so a second call unlinks nothing.
  if (!name_.empty()) ::unlinkat(folder_.get(), name_.c_str(), 0);
  name_.clear();
  path_.clear();
}

Status PendingFile::append(std::string_view bytes) {
  if (int err = writeAll(fd_.get(), bytes); err != 0) return fail(sysError("write", path_, err));
  return {};
}

Status PendingFile::commit(std::string_view targetName, const ReplaceOptions& options) {
  auto failed = [&](Error err) {
    discard();
    return fail(std::move(err));
  };
  // Flushed before the rename: in the other order a power cut could leave the target's name on
  // missing or partial data.
  if (::fsync(fd_.get()) != 0) return failed(sysError("sync", path_, errno));
  fd_.close();  // the data is on storage already; a close error changes nothing
  // The last point at which the replacement can be called off, with the target still untouched.
  if (options.beforeRename) {
    if (auto ok = options.beforeRename(); !ok) return failed(ok.error());
  }
  const std::string target(targetName);
  if (renameIn(folder_.get(), name_, target, options.noReplace) != 0) {
    int err = errno;
    const std::string targetPath = joinPath(dirName(path_), target);
    // Wrapped, so callers recognise it with is(ErrTargetExists), whatever the path in the message.
    if (options.noReplace && err == EEXIST) return failed(wrap(targetPath, ErrTargetExists));
    return failed(sysError("rename", path_, err));
  }
  name_.clear();
  path_.clear();
  (void)::fsync(folder_.get());  // some file systems cannot flush a folder; nothing to undo
  return {};
}

// Only the last name of path is used, so tmpPath must lie in the same folder; otherwise the file
// would land beside tmpPath.
Status replaceFile(const std::string& path, const std::string& tmpPath, std::string_view bytes,
                   const ReplaceOptions& options) {
  auto pending = PendingFile::Create(tmpPath, options.mode);
  if (!pending) return fail(pending.error());
  if (auto written = pending->append(bytes); !written) return written;
  return pending->commit(lastName(path), options);
}

Status writeFile(const std::string& path, std::string_view bytes) {
  if (auto made = makeDirs(dirName(path), 0755); !made) return made;
  // "a/b.txt" is first written as "a/b.txt.quorvane", in the same folder as replaceFile needs.
  return replaceFile(path, path + ".quorvane", bytes, 0666);
}

}  // namespace quorvane
