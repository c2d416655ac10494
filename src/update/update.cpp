#include "update/update.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "api/http.h"
#include "base/files.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "update/executable.h"

extern char** environ;

namespace quorvane::update {

const Error ErrNotHttps("the service address is not https; updates are off");

namespace {

// One client for the whole process, with no time-out of its own: the caller's
// deadline bounds every exchange.
const api::HttpClient& httpClient() {
  static const api::HttpClient client;
  return client;
}

// Removes a half-written download on every way out, unless it has been renamed into
// place: a partial file must never be mistaken for an executable.
class PartialFile {
 public:
  explicit PartialFile(std::string path) : path_(std::move(path)) {}
  ~PartialFile() {
    if (!kept_) ::unlink(path_.c_str());
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

// One byte more than announced may be read, so that a longer download shows in its
// digest rather than being cut to a matching length. A negative size reads nothing.
uint64_t byteLimit(int64_t size) { return size < 0 ? 0 : static_cast<uint64_t>(size) + 1; }

// Copies at most `limit` bytes of `body` to `fd`, hashing them on the way; returns the
// digest of what was copied.
ErrorOr<std::string> copyHashed(api::Body& body, int fd, uint64_t limit, const std::string& pathForErrors) {
  Sha256 hash;
  std::vector<char> buf(64 * 1024);
  while (limit > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(buf.size(), limit));
    auto n = body.read(std::span<char>(buf.data(), want));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    std::string_view chunk(buf.data(), *n);
    hash.update(chunk);
    if (int err = writeAll(fd, chunk); err != 0) return fail(sysError("write", pathForErrors, err));
    limit -= *n;
  }
  return hash.hexDigest();
}

// How often an updater waiting for another one looks whether it is done.
constexpr std::chrono::milliseconds lockPoll{100};

// The lock that lets one updater at a time write beside `exe` (the app and the daemon
// may check at the same moment): an exclusive flock on "<exe>.lock", held for as long
// as the descriptor is open. A second updater waits for it until ctx ends.
ErrorOr<UniqueFd> lockUpdates(const Context& ctx, const std::string& exe) {
  const std::string path = exe + ".lock";
  auto fd = openFile(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
  if (!fd) return fail(fd.error());
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(sysError("flock", path, errno));
    if (auto ended = ctx.sleepFor(lockPoll)) return fail(wrap("waiting for another update", *ended));
  }
  return std::move(*fd);
}

// Removes what downloads that never finished left beside `exe` ("<exe>.new" of older
// versions, "<exe>.new-XXXXXX"). Only under the update lock: no other updater is
// writing one then.
void removeStaleDownloads(const std::string& exe) {
  const std::string folder = dirName(exe);
  const std::string base = exe.substr(folder.size() + (folder.ends_with('/') ? 0 : 1));
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
  if (!dir) return;
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (!name.starts_with(base + ".new")) continue;
    std::string_view rest = name.substr(base.size() + 4);
    if (rest.empty() || (rest.size() == 7 && rest.front() == '-')) stale.emplace_back(name);
  }
  // unlinkat never follows a link and refuses a folder: only files and links go.
  for (const std::string& name : stale) (void)::unlinkat(::dirfd(dir.get()), name.c_str(), 0);
}

// Downloads `address` beside `exe` under a name of its own and, when its digest is
// `entry`'s, renames it onto `exe` in one step.
ErrorOr<bool> installDownload(const Context& ctx, const std::string& address, const release& entry,
                             const std::string& exe) {
  api::HttpRequest request;
  request.url = address;
  request.followRedirects = true;  // never from https to http
  auto answer = httpClient().send(ctx, std::move(request));
  if (!answer) return fail(answer.error());
  if (answer->status != 200) return fail(errorf("download answered {}", answer->status));

  // Created new, never through a link or over another updater's file.
  std::string partial = exe + ".new-XXXXXX";
  int raw = ::mkostemp(partial.data(), O_CLOEXEC);
  if (raw < 0) return fail(sysError("create", partial, errno));
  UniqueFd fd(raw);
  PartialFile cleanup(partial);
  ::fchmod(fd.get(), 0755);

  auto digest = copyHashed(*answer->body, fd.get(), byteLimit(entry.Size), partial);
  if (!digest) return fail(digest.error());
  if (::fsync(fd.get()) != 0) return fail(sysError("sync", partial, errno));
  fd.close();  // the data is on storage already
  if (*digest != entry.SHA256) return fail(Error("the download didn't match its hash"));
  if (::rename(partial.c_str(), exe.c_str()) != 0) return fail(sysError("rename", partial, errno));
  cleanup.keep();
  syncDir(dirName(exe));
  return true;
}

// A text member of a manifest entry; absent or null reads as empty.
ErrorOr<std::string> textMember(const nlohmann::json& entry, const char* name, std::string_view arch) {
  auto it = entry.find(name);
  if (it == entry.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(errorf("release manifest: {}.{} is not a text", arch, name));
  return it->get<std::string>();
}

// The size member; absent or null reads as 0.
ErrorOr<int64_t> sizeMember(const nlohmann::json& entry, std::string_view arch) {
  auto it = entry.find("size");
  if (it == entry.end() || it->is_null()) return int64_t{0};
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return fail(errorf("release manifest: {}.size is out of range", arch));
  }
  if (!it->is_number_integer()) return fail(errorf("release manifest: {}.size is not an integer", arch));
  return it->get<int64_t>();
}

}  // namespace

Status getJSON(const Context& ctx, const std::string& address, nlohmann::json& destination) {
  api::HttpRequest request;
  request.url = address;
  request.headers = {{"Cache-Control", "no-cache"}};
  request.followRedirects = true;
  auto answer = httpClient().send(ctx, std::move(request));
  if (!answer) return fail(answer.error());
  if (answer->status != 200) return fail(errorf("{} answered {}", address, answer->status));
  auto text = api::readAtMost(*answer->body, maxManifestBytes + 1);
  if (!text) return fail(text.error());
  if (text->size() > maxManifestBytes) return fail(errorf("{} is larger than {} bytes", address, maxManifestBytes));
  try {
    destination = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return fail(errorf("reading {}: {}", address, e.what()));
  }
  return {};
}

ErrorOr<std::optional<release>> releaseFor(const nlohmann::json& manifest, std::string_view arch) {
  if (!manifest.is_object()) return fail(Error("release manifest: not a JSON object"));
  // Only this processor's member is read, so members the service adds later, of any
  // shape, never stop an update.
  auto it = manifest.find(std::string(arch));
  if (arch.empty() || it == manifest.end() || it->is_null()) return std::optional<release>();
  if (!it->is_object()) return fail(errorf("release manifest: {} is not an object", arch));
  auto sha = textMember(*it, "sha256", arch);
  if (!sha) return fail(sha.error());
  auto size = sizeMember(*it, arch);
  if (!size) return fail(size.error());
  auto path = textMember(*it, "path", arch);
  if (!path) return fail(path.error());
  return std::optional<release>(release{*sha, *size, *path});
}

bool isHttps(std::string_view address) {
  constexpr std::string_view scheme = "https://";
  if (address.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(address[i])) != scheme[i]) return false;
  }
  return true;
}

ErrorOr<bool> applyTo(const Context& ctx, const std::string& server, const std::string& exe,
                      const std::string& running, std::chrono::steady_clock::duration limit) {
  // The digest comes over the same connection as the program it vouches for, and the
  // program runs as root: without TLS anyone on the way could replace both.
  if (!isHttps(server)) return fail(ErrNotHttps);
  const Context bounded = ctx.withTimeout(limit);
  const std::string folder = server + "/downloads/quorvane-handheld/";

  nlohmann::json manifest;
  if (auto got = getJSON(bounded, folder + "latest.json", manifest); !got) return fail(got.error());
  auto entry = releaseFor(manifest, architecture);
  if (!entry) return fail(entry.error());
  if (!*entry) return false;

  if (running == (*entry)->SHA256) return false;

  // Through a symbolic link, the file it leads to is what runs and what is replaced;
  // the link itself stays.
  auto target = resolveLinks(exe);
  if (!target) return fail(target.error());

  // One updater at a time. The file may hold the release already (another updater put
  // it there, now or earlier): the caller restarts into it as into its own.
  auto locked = lockUpdates(bounded, *target);
  if (!locked) return fail(locked.error());
  auto now = sha256File(*target);
  if (!now) return fail(now.error());
  if (*now == (*entry)->SHA256) return true;
  removeStaleDownloads(*target);
  return installDownload(bounded, folder + (*entry)->Path, **entry, *target);
}

ErrorOr<bool> Apply(const Context& ctx, const std::string& server) {
  auto exe = executable();
  if (!exe) return fail(exe.error());
  auto running = RunningHash();
  if (!running) return fail(running.error());
  return applyTo(ctx, server, *exe, *running, updateDeadline);
}

ErrorOr<std::vector<std::string>> commandLine() {
  auto raw = readFile("/proc/self/cmdline");
  if (!raw) return fail(raw.error());
  return splitCommandLine(*raw);
}

Error Restart() {
  auto exe = executable();
  if (!exe) return exe.error();
  auto args = commandLine();
  if (!args) return args.error();
  if (args->empty()) args->push_back(*exe);
  std::vector<char*> argv;
  for (auto& a : *args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execve(exe->c_str(), argv.data(), environ);
  return sysError("exec", *exe, errno);
}

}  // namespace quorvane::update
