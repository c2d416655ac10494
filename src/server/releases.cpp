/*
 * Answers downloads from the releases folder and writes files into it. Both directions put the
 * relative path through splitPath, refuse one that is empty or ends in a slash, and join the rest
 * below the same folder, so a file written under a path is found again under it.
 */
#include "server/releases.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/files.h"

namespace quorvane::server {

Answer serveRelease(const std::string& dataDir, const Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return text(405, "use GET");
  auto p = splitPath(std::string_view(r.rawPath).substr(kReleasesPrefix.size()));
  if (!p || p->segments.empty() || p->trailingSlash) return text(404, "not found");
  std::string root = joinPath(dataDir, "releases");
  std::string path = joinPath(root, p->joined());
  // The segments cannot climb, but a symbolic link inside the folder still could.
  char realRoot[PATH_MAX], realFile[PATH_MAX];
  if (::realpath(root.c_str(), realRoot) == nullptr || ::realpath(path.c_str(), realFile) == nullptr) {
    return text(404, "not found");
  }
  // The added slash makes this a test of the folder and not of the text: with the root
  // /d/releases, a link to /d/releases-old/x is refused although the two names begin alike.
  if (!std::string_view(realFile).starts_with(std::string(realRoot) + "/")) return text(404, "not found");
  auto fd = openFile(realFile, O_RDONLY);
  if (!fd) return text(404, "not found");
  struct stat st {};
  // Asked of the open descriptor, so the kind checked and the size announced belong to the very
  // file that is sent, even if its name is replaced meanwhile.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return text(404, "not found");
  Answer a;
  bool manifest = p->segments.back() == "latest.json";
  a.contentType = manifest ? "application/json" : "application/octet-stream";
  if (manifest) a.headers.emplace_back("Cache-Control", "no-cache");
  a.file = std::move(*fd);
  a.fileSize = static_cast<uint64_t>(st.st_size);
  return a;
}

Status writeRelease(const std::string& dataDir, std::string_view relativePath, std::string_view content) {
  auto p = splitPath(relativePath);
  if (!p || p->segments.empty() || p->trailingSlash) return fail(errorf("bad release path {}", relativePath));
  std::string path = joinPath(joinPath(dataDir, "releases"), p->joined());
  if (auto st = makeDirs(dirName(path), 0755); !st) return st;
  return replaceFile(path, path + ".tmp", content, 0644);
}

}  // namespace quorvane::server
