#include "update/executable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/files.h"
#include "base/sha256.h"

namespace quorvane::update {

std::string withoutDeletedMark(std::string path) {
  // Once a self-update has renamed a new file over ours, the kernel names our file
  // "<path> (deleted)". The path itself is what matters: it now holds the new file,
  // the one to hash and to execute again.
  constexpr std::string_view mark = " (deleted)";
  struct stat st {};
  if (path.ends_with(mark) && ::lstat(path.c_str(), &st) != 0) path.resize(path.size() - mark.size());
  return path;
}

ErrorOr<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return fail(sysError("readlink", "/proc/self/exe", errno));
  if (static_cast<std::size_t>(n) == sizeof buf) return fail(sysError("readlink", "/proc/self/exe", ENAMETOOLONG));
  return withoutDeletedMark(std::string(buf, static_cast<std::size_t>(n)));
}

ErrorOr<std::string> resolveLinks(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return fail(sysError("realpath", path, errno));
  return std::string(resolved);
}

ErrorOr<std::string> executable() {
  auto path = executablePath();
  if (!path) return path;
  return resolveLinks(*path);
}

ErrorOr<std::string> SelfHash() {
  auto exe = executable();
  if (!exe) return exe;
  return sha256File(*exe);
}

ErrorOr<std::string> RunningHash() {
  static const ErrorOr<std::string> running = sha256File("/proc/self/exe");
  return running;
}

namespace {

// What a memo names its file by: the file's stamp.
std::string memoKey(const struct stat& st) {
  const FileStamp s = stampOf(st);
  return fmt::format("{} {} {} {} {}", s.device, s.inode, s.size, s.modified, s.changed);
}

bool isDigest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The digest a memo keeps for `key`, if it keeps one: the memo is one line, the key, a
// space and the digest.
std::optional<std::string> keptDigest(const std::string& memo, const std::string& key) {
  auto fd = openFile(memo, O_RDONLY | O_NOFOLLOW);
  if (!fd) return std::nullopt;
  auto text = readUpTo(fd->get(), 256, memo);
  if (!text) return std::nullopt;
  std::string_view line = *text;
  if (!line.ends_with('\n')) return std::nullopt;
  line.remove_suffix(1);
  const auto space = line.rfind(' ');
  if (space == std::string_view::npos || line.substr(0, space) != key) return std::nullopt;
  const std::string_view digest = line.substr(space + 1);
  if (!isDigest(digest)) return std::nullopt;
  return std::string(digest);
}

}  // namespace

ErrorOr<std::string> rememberedDigest(const std::string& path, const std::string& memo, const FdHasher& hash) {
  // The key and the content come from one open file, whatever is renamed meanwhile.
  auto fd = openFile(path, O_RDONLY);
  if (!fd) return fail(fd.error());
  struct stat before {};
  if (::fstat(fd->get(), &before) != 0) return fail(sysError("stat", path, errno));
  const std::string key = memoKey(before);
  if (auto kept = keptDigest(memo, key)) return *kept;

  auto digest = hash(fd->get(), path);
  if (!digest) return digest;
  // A file written while it was read has no one digest to keep.
  struct stat after {};
  if (::fstat(fd->get(), &after) == 0 && memoKey(after) == key) {
    (void)replaceFile(memo, memo + ".tmp", key + " " + *digest + "\n", 0644);
  }
  return digest;
}

ErrorOr<std::string> RememberedSelfHash(const std::string& memo, const FdHasher& hash) {
  auto exe = executable();
  if (!exe) return exe;
  return rememberedDigest(*exe, memo, hash);
}

}  // namespace quorvane::update
