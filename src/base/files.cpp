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
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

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

ErrorOr<std::string> readRegularFile(const std::string& path, std::size_t maxSize) {
  auto fd = openFile(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd && hasErrno(fd.error(), ELOOP)) return fail(errorf("{} is a symbolic link, which is not followed", quote(path)));
  if (!fd) return fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(errorf("{} is not a regular file", quote(path)));
  auto tooLarge = [&] { return fail(errorf("{} is larger than {} bytes; no such file is that large", quote(path), maxSize)); };
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > maxSize) return tooLarge();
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
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = makeDirs(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(sysError("mkdir", path, errno));
  return {};
}

std::vector<DirEntry> listDirAt(int fd) {
  std::vector<DirEntry> entries;
  DIR* dir = ::fdopendir(::dup(fd));
  if (dir == nullptr) return entries;
  while (const dirent* e = ::readdir(dir)) {  // ends at the end, or at an error: either way keep what was read
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), e->d_type == DT_DIR};
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      entry.isDir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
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

// A new regular file at `path`, never anything that was there before: whatever is at
// the name (a leftover from an interrupted write, or a link or pipe someone put there)
// is removed first, and the create fails rather than open an existing name.
ErrorOr<UniqueFd> createNew(const std::string& path, mode_t mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) {
    return fail(sysError("remove", path, errno));
  }
  return openFile(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}

// rename(2), or with noReplace a rename that fails with EEXIST when the target exists.
int renameOnto(const std::string& from, const std::string& to, bool noReplace) {
  if (!noReplace) return ::rename(from.c_str(), to.c_str());
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: the check and the rename are two steps there.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

}  // namespace

void syncDir(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

ErrorOr<PendingFile> PendingFile::Create(std::string tmpPath, mode_t mode) {
  auto fd = createNew(tmpPath, mode);
  if (!fd) return fail(fd.error());
  return PendingFile(std::move(*fd), std::move(tmpPath));
}

PendingFile& PendingFile::operator=(PendingFile&& o) noexcept {
  if (this != &o) {
    discard();
    fd_ = std::move(o.fd_);
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

void PendingFile::discard() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

Status PendingFile::append(std::string_view bytes) {
  if (int err = writeAll(fd_.get(), bytes); err != 0) return fail(sysError("write", path_, err));
  return {};
}

Status PendingFile::commit(const std::string& target, const ReplaceOptions& options) {
  auto failed = [&](Error err) {
    discard();
    return fail(std::move(err));
  };
  if (::fsync(fd_.get()) != 0) return failed(sysError("sync", path_, errno));
  fd_.close();  // the data is on storage already; a close error changes nothing
  if (options.beforeRename) {
    if (auto ok = options.beforeRename(); !ok) return failed(ok.error());
  }
  if (renameOnto(path_, target, options.noReplace) != 0) {
    int err = errno;
    if (options.noReplace && err == EEXIST) return failed(wrap(target, ErrTargetExists));
    return failed(sysError("rename", path_, err));
  }
  path_.clear();
  syncDir(dirName(target));
  return {};
}

Status replaceFile(const std::string& path, const std::string& tmpPath, std::string_view bytes,
                   const ReplaceOptions& options) {
  auto pending = PendingFile::Create(tmpPath, options.mode);
  if (!pending) return fail(pending.error());
  if (auto written = pending->append(bytes); !written) return written;
  return pending->commit(path, options);
}

}  // namespace quorvane
