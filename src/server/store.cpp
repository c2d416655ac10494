/*
 * Keeps the versions of each account's files as journal lines plus blobs named by digest, and
 * answers the WebDAV requests on them. An upload streams into a temporary file and is hashed on
 * the way; put then turns that file into a blob, appends a journal line and only after that
 * updates the maps in memory. The maps are filled from the journal when an account is first used,
 * and later reads are answered from them. The mutex mu_ guards both the maps and the journal. The
 * order blob, journal, memory has to stay: a version must not be recorded before its content is
 * stored, nor shown before it is recorded.
 */
#include "server/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "server/accounts.h"

namespace quorvane::server {

namespace {

using SysClock = std::chrono::system_clock;

// Adds the parents of a file's path, not the path itself: "a/b/c.sav" has slashes at 1 and 3,
// which give "a" and "a/b". A path without a slash adds nothing.
void addFolders(std::set<std::string>& folders, const std::string& path) {
  for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    folders.insert(path.substr(0, slash));
  }
}

void appendFolderResponse(std::string& xml, const std::string& path) {
  std::string href = "/saves/" + escapePath(path) + (path.empty() ? "" : "/");
  xml += fmt::format(
      "<D:response><D:href>{}</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>"
      "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>\n",
      markupEscape(href));
}

// The ETag is the content digest in quotes, the same value that get and put send as a header, so a
// client can compare a listing with what it holds.
void appendFileResponse(std::string& xml, const std::string& path, const Version& v) {
  std::string href = "/saves/" + escapePath(path);
  xml += fmt::format(
      "<D:response><D:href>{}</D:href><D:propstat><D:prop><D:resourcetype/>"
      "<D:getcontentlength>{}</D:getcontentlength><D:getetag>&quot;{}&quot;</D:getetag>"
      "<D:getlastmodified>{}</D:getlastmodified></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
      "</D:propstat></D:response>\n",
      markupEscape(href), v.size, v.sha256, httpDate(v.modified));
}

// Flushes a folder's entries, so that a file created or renamed in it is still there
// after a power cut.
Status syncFolder(const std::string& path) {
  auto fd = openFile(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(fd.error());
  if (::fsync(fd->get()) != 0) return fail(sysError("sync", path, errno));
  return {};
}

}  // namespace

Upload::~Upload() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

// Counts before it checks, so the chunk that crosses the limit is neither hashed nor written,
// while later chunks still count. Exactly 83,886,080 bytes pass; one more does not. An error can
// only be remembered here, and put turns it into the answer.
void Upload::consume(std::string_view chunk) {
  received_ += static_cast<int64_t>(chunk.size());
  if (tooLarge() || writeErrno_ != 0) return;
  hasher_.update(chunk);
  writeErrno_ = writeAll(fd_.get(), chunk);
}

Store::Store(std::string dataDir, std::function<SysClock::time_point()> clock)
    : dataDir_(std::move(dataDir)), clock_(std::move(clock)) {
  auto entries = listDir(joinPath(dataDir_, "blobs"));
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    // Any tmp- file counts as abandoned, so the constructor must run before the first beginUpload
    // on this folder. Blobs cannot match: their names are hex digits.
    if (e.name.starts_with("tmp-")) ::unlink(joinPath(dataDir_, "blobs/" + e.name).c_str());
  }
}

std::string Store::journalPath(const std::string& account) const {
  return joinPath(dataDir_, "store/" + account + "/journal");
}

std::string Store::blobPath(const std::string& sha) const { return joinPath(dataDir_, "blobs/" + sha); }

ErrorOr<std::string> Store::readBlob(const std::string& sha) const { return readFile(blobPath(sha)); }

ErrorOr<UniqueFd> Store::openBlob(const std::string& sha) const { return openFile(blobPath(sha), O_RDONLY); }

// Whole seconds, because the journal stores no fraction: a version in memory then has the same
// time as after a restart.
Store::SysTime Store::now() const { return std::chrono::floor<std::chrono::seconds>(clock_ ? clock_() : SysClock::now()); }

// The entry made by try_emplace also marks the account as loaded, so an account without a journal
// stays an empty entry and the file is not read again. The reference stays valid while other
// accounts are added, since a std::map does not move its elements.
Store::AccountFiles& Store::files(const std::string& account) {
  auto [it, fresh] = accounts_.try_emplace(account);
  if (!fresh) return it->second;
  const std::string path = journalPath(account);
  auto text = readFile(path);
  if (!text) return it->second;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      // A line without its newline was cut short (a full disk, a crash): it was never
      // acknowledged. Cut it off the file too, or the next version's line would be
      // glued onto it and lost at the next start.
      if (::truncate(path.c_str(), static_cast<off_t>(text->size() - rest.size())) != 0) {
        fmt::print(stderr, "quorvane-server: cannot cut the broken end off {}: {}\n", path, std::strerror(errno));
      }
      break;
    }
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    try {
      auto j = nlohmann::json::parse(line);
      Version v;
      v.sha256 = j.at("sha256").get<std::string>();
      v.size = j.at("size").get<int64_t>();
      v.modified = SysClock::time_point(std::chrono::seconds(j.at("modified").get<int64_t>()));
      // These two may be absent: appendJournal writes them only when they are set. The fields read
      // with at() are required, and a line that lacks one is skipped.
      v.device = j.value("device", "");
      v.restored = j.value("restored", false);
      std::string file = j.at("path").get<std::string>();
      // The maps are touched only after each field has been read, so a bad line leaves nothing
      // half added. Lines are in the order of storing, which makes back() the current version.
      addFolders(it->second.folders, file);
      it->second.files[file].push_back(std::move(v));
    } catch (const nlohmann::json::exception&) {
      continue;
    }
  }
  return it->second;
}

Status Store::appendJournal(const std::string& account, const std::string& path, const Version& v) {
  if (auto st = makeDirs(joinPath(dataDir_, "store/" + account), 0700); !st) return st;
  const std::string journal = journalPath(account);
  // Asked before the open, which would create the file and make the answer always yes.
  const bool created = ::access(journal.c_str(), F_OK) != 0;
  auto fd = openFile(journal, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!fd) return fail(fd.error());
  if (created) {  // the account's folder may be new as well
    // The first sync secures the journal's entry in the account's folder, the second that folder's
    // own entry in store/.
    if (auto st = syncFolder(dirName(journal)); !st) return st;
    if (auto st = syncFolder(dirName(dirName(journal))); !st) return st;
  }
  nlohmann::json j = {{"path", path},
                      {"sha256", v.sha256},
                      {"size", v.size},
                      {"modified", std::chrono::duration_cast<std::chrono::seconds>(v.modified.time_since_epoch()).count()}};
  if (!v.device.empty()) j["device"] = v.device;
  if (v.restored) j["restored"] = true;
  std::string line;
  try {
    line = j.dump() + "\n";
  } catch (const nlohmann::json::exception& e) {  // a path that is not UTF-8
    return fail(errorf("cannot record {} in the journal: {}", path, e.what()));
  }
  struct stat before {};
  // The size to cut back to if the write falls short. It holds because mu_ keeps other writes out
  // until this one is done.
  if (::fstat(fd->get(), &before) != 0) return fail(sysError("stat", journal, errno));
  // One write, so that the line is whole or, after a crash, a fragment that the next
  // start cuts off; a short write is undone at once for the same reason.
  ssize_t n;
  // A result of -1 with EINTR means that no byte was written, so the whole line can be tried
  // again.
  do {
    n = ::write(fd->get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(line.size())) {
    // A short write sets no errno and is reported as a full disk. If 100 of 180 bytes were
    // written, n is 100, the error is ENOSPC and the file returns to its earlier size.
    int err = n < 0 ? errno : ENOSPC;
    (void)!::ftruncate(fd->get(), before.st_size);
    return fail(sysError("write", journal, err));
  }
  // Flushed before the upload is answered: an acknowledged version survives a crash.
  if (::fdatasync(fd->get()) != 0) return fail(sysError("sync", journal, errno));
  return {};
}

ErrorOr<std::unique_ptr<Upload>> Store::beginUpload() {
  if (auto st = makeDirs(joinPath(dataDir_, "blobs"), 0700); !st) return fail(st.error());
  // Placed in blobs/ itself because put renames it to its final name, and a rename cannot cross
  // file systems. O_EXCL makes the open fail if the name is taken, so two uploads cannot share a
  // file.
  std::string path = joinPath(dataDir_, "blobs/tmp-" + randomHex(8));
  auto fd = openFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return fail(fd.error());
  return std::make_unique<Upload>(std::move(*fd), std::move(path));
}

Answer Store::list(const std::string& account, const SplitPath& p) {
  std::string key = p.joined();
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n";
  {
    std::lock_guard lock(mu_);
    AccountFiles& s = files(account);
    auto file = s.files.find(key);
    if (!key.empty() && file != s.files.end()) {
      if (p.trailingSlash) return text(404, "not a folder");
      appendFileResponse(xml, key, file->second.back());
    } else if (key.empty() || s.folders.contains(key)) {
      // The root is not in folders but exists even for an account without files; its listing then
      // holds only itself.
      appendFolderResponse(xml, key);
      // The slash keeps neighbours out: for "a" the prefix "a/" matches "a/b" but not "ab".
      std::string prefix = key.empty() ? "" : key + "/";
      // Keys with the same prefix lie side by side in the sorted set, so the walk starts at the
      // first and stops at the first that differs.
      for (auto it = s.folders.lower_bound(prefix); it != s.folders.end() && it->starts_with(prefix); ++it) {
        // Another slash after the prefix means a deeper level: below "a/", "a/b" is listed and
        // "a/b/c" is not.
        if (it->find('/', prefix.size()) == std::string::npos) appendFolderResponse(xml, *it);
      }
      for (auto it = s.files.lower_bound(prefix); it != s.files.end() && it->first.starts_with(prefix); ++it) {
        if (it->first.find('/', prefix.size()) == std::string::npos) appendFileResponse(xml, it->first, it->second.back());
      }
    } else {
      return text(404, "no such folder");
    }
  }
  xml += "</D:multistatus>\n";
  Answer a;
  a.status = 207;
  a.body = std::move(xml);
  a.contentType = "application/xml; charset=utf-8";
  return a;
}

Answer Store::get(const std::string& account, const SplitPath& p) {
  Version v;
  {
    std::lock_guard lock(mu_);
    AccountFiles& s = files(account);
    auto it = s.files.find(p.joined());
    if (it == s.files.end() || p.trailingSlash) return text(404, "no such file");
    // Copied, so that the file can be opened without the lock; a put that comes in between does
    // not change which content is sent.
    v = it->second.back();
  }
  auto fd = openFile(blobPath(v.sha256), O_RDONLY);
  if (!fd) return text(500, fd.error().message());
  Answer a;
  a.contentType = "application/octet-stream";
  a.file = std::move(*fd);
  a.fileSize = static_cast<uint64_t>(v.size);
  a.headers.emplace_back("ETag", "\"" + v.sha256 + "\"");
  a.headers.emplace_back("Last-Modified", httpDate(v.modified));
  return a;
}

Answer Store::put(const std::string& account, const SplitPath& p, Upload& upload) {
  std::string key = p.joined();
  if (key.empty() || p.trailingSlash) return text(405, "folders are made by storing files in them");
  // These two checks come first because consume stops writing in both cases, which leaves a file
  // that does not hold the whole body.
  if (upload.tooLarge()) return text(413, "too large");
  if (upload.writeErrno_ != 0) return text(500, sysError("write", upload.path_, upload.writeErrno_).message());
  // The content is flushed before it gets its digest as a name, so that a blob's name stands for
  // complete content. This slow step is done before the lock is taken.
  if (::fdatasync(upload.fd_.get()) != 0) return text(500, sysError("sync", upload.path_, errno).message());
  upload.fd_.reset();
  Version v;
  v.sha256 = upload.hasher_.hexDigest();
  v.size = upload.received_;
  v.modified = now();
  v.device = upload.device;

  // Held to the end, so that the checks, the journal line and the maps change as one step for
  // other requests.
  std::lock_guard lock(mu_);
  AccountFiles& s = files(account);
  // A name is either a file or a folder. Once "a/b" is stored, a PUT to "a" gets 409; once "a" is
  // a file, a PUT to "a/b" does.
  if (s.folders.contains(key)) return text(409, "a folder has that name");
  for (auto slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
    if (s.files.contains(key.substr(0, slash))) return text(409, "a file is in the way");
  }
  std::string blob = blobPath(v.sha256);
  // The same content may already be there from another path or account. It is then shared, and the
  // temporary copy is dropped.
  if (::access(blob.c_str(), F_OK) == 0) {
    ::unlink(upload.path_.c_str());
  } else if (::rename(upload.path_.c_str(), blob.c_str()) != 0) {
    // path_ is still set here, so the destructor of the upload removes the temporary file.
    return text(500, sysError("rename", upload.path_, errno).message());
  } else if (auto st = syncFolder(dirName(blob)); !st) {
    // The journal line must not outlive the content it names.
    upload.path_.clear();
    return text(500, st.error().message());
  }
  upload.path_.clear();
  if (auto st = appendJournal(account, key, v); !st) return text(500, st.error().message());
  // Must be asked before files[key] below, which creates the entry.
  bool created = !s.files.contains(key);
  addFolders(s.folders, key);
  s.files[key].push_back(v);
  Answer a = text(created ? 201 : 204, "");
  // text() ends even an empty message with a newline, and a 204 answer may not have a body.
  if (!created) a.body.clear();
  a.headers.emplace_back("ETag", "\"" + v.sha256 + "\"");
  return a;
}

std::vector<Version> Store::versions(const std::string& account, const std::string& path) {
  std::lock_guard lock(mu_);
  AccountFiles& s = files(account);
  auto it = s.files.find(path);
  return it == s.files.end() ? std::vector<Version>{} : it->second;
}

std::map<std::string, std::vector<Version>> Store::allFiles(const std::string& account) {
  std::lock_guard lock(mu_);
  return files(account).files;
}

ErrorOr<Store::Restored> Store::restore(const std::string& account, const std::string& path, const std::string& sha) {
  std::lock_guard lock(mu_);
  AccountFiles& s = files(account);
  auto it = s.files.find(path);
  if (it == s.files.end()) return fail(errorf("there is no save {}", path));
  // Finds the oldest match. A digest can occur more than once after a restore, but equal digests
  // have equal sizes, so any match serves.
  auto earlier = std::find_if(it->second.begin(), it->second.end(), [&](const Version& v) { return v.sha256 == sha; });
  if (earlier == it->second.end()) return fail(errorf("{} has no version {}", path, sha));
  if (it->second.back().sha256 == sha) return Restored{it->second.back(), false};
  // The content must still be there: a journal line that names a missing blob would
  // make every device's download of the save fail.
  if (::access(blobPath(sha).c_str(), R_OK) != 0) return fail(sysError("read", blobPath(sha), errno));
  Version v;
  v.sha256 = sha;
  // Read before the push_back below, which may move the vector's elements and invalidate
  // `earlier`.
  v.size = earlier->size;
  v.modified = now();
  v.restored = true;
  if (auto st = appendJournal(account, path, v); !st) return fail(st.error());
  it->second.push_back(v);
  return Restored{v, true};
}

}  // namespace quorvane::server
