/*
 * Runs an HTTP service on libmicrohttpd that keeps versioned files per account, links handhelds by
 * short codes, serves release files and can spoil chosen answers on demand. MHD calls onRequest
 * several times per request: the first call sets up a Request and checks store credentials, later
 * ones take in the body, the last builds an Answer that makeResponse turns into an MHD response.
 * onCompleted then cleans up. File contents lie in blobs named by their hash, and a journal per
 * account records the versions. Connections run on threads of their own, so shared state sits
 * behind one mutex in Service::Impl.
 */
#include "devservice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "accounts.h"
#include "base/files.h"
#include "base/sha256.h"

namespace quorvane::devservice {

namespace {

using SysClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

// 80 MiB, or 83,886,080 bytes. Checked against Content-Length before the body arrives and again
// against the bytes received, since a chunked upload announces no length.
constexpr int64_t kMaxUpload = 80LL * 1024 * 1024;
constexpr std::size_t kMaxSmallBody = 64 * 1024;  // JSON, forms, PROPFIND bodies
// Counted after expired pairings are dropped, so together with the pairing lifetime it bounds the
// memory that unauthenticated callers can take up.
constexpr std::size_t kMaxOpenPairings = 1000;
// Measured on the path still percent-encoded: 4096 bytes pass, 4097 get a 414.
constexpr std::size_t kMaxRawPath = 4096;

// ---- small text helpers ---------------------------------------------------------------

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Lets callers tell a bad digit from the values 0 to 15.
  return -1;
}

// Gives nullopt for a broken escape instead of passing it through. plusIsSpace is for form fields
// and query values; in paths a plus sign is an ordinary character.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plusIsSpace) {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must lie inside s. For "%4", i is 0 and 0 + 2 >= 2, so it is refused; "%41"
      // has size 3 and yields 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own ++i steps over the percent sign.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Works byte by byte, so a UTF-8 letter of two bytes becomes two escapes. "/" is not among the
// kept characters and would turn into %2F, which is why whole paths go through escapeStorePath.
std::string escapeSegment(std::string_view seg) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : seg) {
    // Where char is signed, bytes from 0x80 up are negative, and c >> 4 would then index outside
    // the hex table.
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+:=@").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// Escapes each segment on its own and puts the slashes back unescaped, so that a client can send
// the result as a path and splitPath finds the same segments: "a b/c" becomes "a%20b/c".
std::string escapeStorePath(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    out += escapeSegment(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// For XML texts and HTML alike.
std::string markupEscape(std::string_view s) {
  // Quotes are escaped too because linkPage puts the result inside a double-quoted attribute.
  // Going character by character keeps the "&" of an entity just written from being escaped again.
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The format that HTTP headers and getlastmodified need. Names come from fixed tables rather than
// strftime, so the process locale cannot change them. The epoch gives "Thu, 01 Jan 1970 00:00:00
// GMT".
std::string httpDate(SysClock::time_point t) {
  time_t secs = SysClock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm_wday counts from Sunday as 0 and tm_mon from January as 0, matching the order of the
  // tables; tm_year counts from 1900.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string isoTime(SysClock::time_point t) {
  time_t secs = SysClock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// A store or release path as sent, split into decoded segments. Refused: bad escapes,
// empty, "." and ".." segments, and segments that decode to "/" or NUL, so that what a
// path names never depends on how it was encoded.
struct SplitPath {
  std::vector<std::string> segments;
  // Kept apart from the segments because "a" and "a/" name the same key, yet the handlers refuse
  // the second form where a file is meant.
  bool trailingSlash = false;
  // The key used in AccountStore: decoded, with no leading or trailing slash, and empty for the
  // root. It is unambiguous because splitPath lets no segment contain a slash.
  std::string joined() const {
    std::string s;
    for (const auto& seg : segments) s += (s.empty() ? "" : "/") + seg;
    return s;
  }
};

// Takes the path without its leading slash. "" and "/" both give no segments, the root; "a/b/"
// gives two segments and trailingSlash. Only one trailing slash is removed, so "a//" still ends in
// an empty segment and is refused, as is "a//b".
std::optional<SplitPath> splitPath(std::string_view raw) {
  SplitPath p;
  if (raw.empty()) return p;
  if (raw.back() == '/') {
    p.trailingSlash = true;
    raw.remove_suffix(1);
    if (raw.empty()) return p;
  }
  std::size_t start = 0;
  while (true) {
    auto slash = raw.find('/', start);
    std::string_view seg = raw.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    auto decoded = percentDecode(seg, false);
    // These checks look at the decoded text, so "%2E%2E" is refused like "..", and "a%2Fb" is not
    // mistaken for two segments. The explicit length 2 keeps the NUL in the search set; a plain
    // literal would end before it.
    if (!decoded || decoded->empty() || *decoded == "." || *decoded == ".." ||
        decoded->find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      return std::nullopt;
    }
    p.segments.push_back(std::move(*decoded));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return p;
}

// Decodes an application/x-www-form-urlencoded body. Pairs with a broken escape or an empty key
// are skipped, a key without "=" gets an empty value, and the last of several equal keys wins:
// "a=1&a=2" gives 2.
std::map<std::string, std::string> parseForm(std::string_view body) {
  std::map<std::string, std::string> form;
  std::size_t start = 0;
  // With <=, a body ending in "&" makes one more round on an empty pair, which the empty-key test
  // drops.
  while (start <= body.size()) {
    auto amp = body.find('&', start);
    std::string_view pair = body.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    auto eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (key && value && !key->empty()) form[*key] = *value;
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return form;
}

// Lets people type a code in lower case and with or without its dash: "abcd-2345" and "ABCD 2345"
// both become "ABCD2345". claim() applies it to both sides of the comparison.
std::string normalizeCode(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c == '-' || c == ' ') continue;
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

// The title is escaped here but the body goes in as markup, so callers must run markupEscape over
// outside text in it first. Doubled braces in the format string are fmt's way to write a single
// brace of the style sheet.
std::string htmlPage(std::string_view title, std::string_view body) {
  return fmt::format(
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>{0}</title><style>body{{font-family:sans-serif;max-width:32em;margin:2em auto;padding:0 1em}}"
      "label{{display:block;margin:.8em 0}}input{{font-size:1.2em;width:100%}}</style></head>"
      "<body><h1>{0}</h1>\n{1}\n</body></html>\n",
      markupEscape(title), body);
}

// ---- the answer to one request ------------------------------------------------------

struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  UniqueFd file;  // sent instead of body when valid
  // Must be set together with file: makeResponse announces this length and does not ask the
  // descriptor for it.
  uint64_t fileSize = 0;
};

// Adds a newline even to an empty message, so an answer that must have no body, such as a 204, has
// to clear it afterwards.
Answer text(int status, std::string_view message) {
  Answer a;
  a.status = status;
  a.body = std::string(message) + "\n";
  return a;
}

Answer json(int status, const nlohmann::json& value) {
  Answer a;
  a.status = status;
  a.body = value.dump();
  a.contentType = "application/json";
  return a;
}

Answer html(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.contentType = "text/html; charset=utf-8";
  return a;
}

// ---- per-account store --------------------------------------------------------------

struct AccountStore {
  // A path gets its entry in the same step as its first version, so the vectors are not empty and
  // back() is the current version. Look paths up with find(); a stray files[path] would break that
  // rule.
  std::map<std::string, std::vector<Version>> files;  // path -> versions, oldest first
  // Derived from the file paths by addFolders and not journaled, so an empty folder cannot exist.
  // putFile keeps a path from being a file and a folder at once.
  std::set<std::string> folders;                       // every folder that holds something
};

// One request in progress (MHD's per-request pointer).
struct Request {
  std::string method;
  std::string rawPath;
  // Picked in the first onRequest call and kept here until the answer, because takeFault removes
  // it from the queue.
  std::optional<Fault> fault;
  std::string body;  // small bodies only
  bool bodyTooLarge = false;
  // A store PUT streams into a temporary file while hashing, so memory stays small.
  bool streamToFile = false;
  std::optional<std::string> account;  // set once the store credentials checked out
  std::optional<Answer> early;         // a refusal decided before the body arrived
  UniqueFd tmp;
  // While this is not empty, onCompleted deletes the file it names. putFile clears it once the
  // file has become a blob or has been dropped, so every refusal before that point needs no
  // cleanup of its own.
  std::string tmpPath;
  std::unique_ptr<Sha256> hasher;
  int64_t received = 0;
  // The first failed write. Later chunks are then read but neither hashed nor written, and putFile
  // reports the error once the body has ended.
  int writeErrno = 0;
};

// The body of a faulted answer, sent block by block so that it can stall or break.
struct FaultyBody {
  // Holds the content when file is not valid; otherwise the bytes are read from file.
  std::string bytes;
  UniqueFd file;
  // The full length, announced to the client even when cutAfter will end the body sooner.
  uint64_t size = 0;
  std::optional<std::size_t> cutAfter, stallAfter;
  std::chrono::milliseconds stall{0};
  // Limits the answer to a single stall; without it each further block past stallAfter would sleep
  // again.
  bool stalled = false;
  Service::Impl* impl = nullptr;
};

}  // namespace

// State shared by the connection threads and the callers of Service. It is handed to MHD as a raw
// pointer, so it must stay at one address and outlive the daemon.
struct Service::Impl {
  Options options;
  std::string base;
  uint16_t port = 0;
  MHD_Daemon* daemon = nullptr;

  // Guards the accounts cache, stores, faults, counts, pairings, stopping and
  // options.pairingLifetime. It is not recursive: sleepFor, takeFault, authenticate and claim lock
  // it themselves and must be called without it.
  mutable std::mutex mu;
  std::condition_variable stopCv;
  bool stopping = false;

  // Cached accounts.json, reloaded when the file was replaced.
  Accounts accounts;
  // What stat said about the accounts.json last loaded; refreshAccounts compares against it.
  struct stat accountsStat {};
  bool accountsLoaded = false;

  // Filled lazily by store(), one entry per account asked for.
  std::map<std::string, AccountStore> stores;
  // In order of injection, which is also the order in which takeFault tries them.
  std::deque<Fault> faults;
  std::map<std::string, int> counts;

  struct OpenPairing {
    std::string code;
    // On the steady clock, so setting the system time neither ends a pairing early nor prolongs
    // it.
    SteadyClock::time_point expires;
    bool claimed = false;
    // Empty until claim() fills them; pollPairing reads them only after claimed is true.
    std::string apiKey, deviceName;
  };
  // The token is known to the device that started the pairing, while the code is what a person
  // types. Polling therefore looks up by key, and claim() has to search.
  std::map<std::string, OpenPairing> pairings;  // by poll token

  // Sleeps, but wakes early when the service stops. Returns false then.
  bool sleepFor(std::chrono::milliseconds d) {
    // wait_for releases mu while waiting, so other requests go on. Its result is the value of
    // stopping, hence the negation: a full sleep gives true, a stop gives false, at once if the
    // service is already stopping.
    std::unique_lock lock(mu);
    return !stopCv.wait_for(lock, d, [&] { return stopping; });
  }

  std::string dataPath(std::string_view rel) const { return joinPath(options.dataDir, rel); }

  // ---- accounts ----

  // Call with mu held.
  Status refreshAccounts() {
    std::string path = dataPath("accounts.json");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // Without a readable accounts.json there are simply no accounts; this is not an error, so a
      // fresh data folder works and its store requests get a 401.
      accounts = Accounts{};
      accountsLoaded = true;
      return {};
    }
    // accounts.json is always replaced by a rename, so a new inode means new content.
    bool same = accountsLoaded && st.st_ino == accountsStat.st_ino && st.st_size == accountsStat.st_size &&
                st.st_mtim.tv_sec == accountsStat.st_mtim.tv_sec && st.st_mtim.tv_nsec == accountsStat.st_mtim.tv_nsec;
    if (same) return {};
    auto loaded = loadAccounts(options.dataDir);
    // The old accounts and the old stat stay in place, so the next call tries to load again.
    if (!loaded) return fail(loaded.error());
    accounts = std::move(*loaded);
    // Uses the stat taken before loading. If the file was replaced in between, the next stat
    // differs from this one and the file is loaded again; a stat taken afterwards could hide that
    // change.
    accountsStat = st;
    accountsLoaded = true;
    return {};
  }

  // ---- store ----

  std::string journalPath(const std::string& account) const { return dataPath("store/" + account + "/journal"); }
  // Named by content alone, so equal files share one blob across paths and accounts.
  std::string blobPath(const std::string& sha) const { return dataPath("blobs/" + sha); }

  // Adds every proper ancestor of a file: "a/b/c.sav" inserts "a" and "a/b" but not the file
  // itself.
  static void addFolders(AccountStore& s, const std::string& path) {
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      s.folders.insert(path.substr(0, slash));
    }
  }

  // Call with mu held. The journal is replayed once per account and process.
  AccountStore& store(const std::string& account) {
    // The reference handed out stays valid when other accounts are added, since std::map does not
    // move its nodes; what it refers to may still only be touched under mu.
    auto [it, fresh] = stores.try_emplace(account);
    if (!fresh) return it->second;
    auto text = readFile(journalPath(account));
    if (!text) return it->second;
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      // A line without its newline was cut short by a crash: not a version.
      if (nl == std::string_view::npos) break;
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl + 1);
      try {
        auto j = nlohmann::json::parse(line);
        Version v;
        v.sha256 = j.at("sha256").get<std::string>();
        v.size = j.at("size").get<int64_t>();
        v.modified = SysClock::time_point(std::chrono::seconds(j.at("modified").get<int64_t>()));
        std::string path = j.at("path").get<std::string>();
        addFolders(it->second, path);
        // Journal order is upload order, so appending keeps the versions oldest first.
        it->second.files[path].push_back(std::move(v));
      } catch (const nlohmann::json::exception&) {
        // A complete line that is not a valid record costs only itself; the versions after it
        // still load.
        continue;
      }
    }
    return it->second;
  }

  // Call with mu held.
  Status appendJournal(const std::string& account, const std::string& path, const Version& v) {
    std::string dir = dataPath("store/" + account);
    if (auto st = makeDirs(dir, 0700); !st) return st;
    auto fd = openFile(journalPath(account), O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (!fd) return fail(fd.error());
    nlohmann::json j = {{"path", path},
                        {"sha256", v.sha256},
                        {"size", v.size},
                        {"modified", std::chrono::duration_cast<std::chrono::seconds>(v.modified.time_since_epoch()).count()}};
    // dump() without indentation writes one line and escapes newlines inside strings, so the added
    // newline marks the end of a record, as store() expects.
    std::string line = j.dump() + "\n";
    if (int e = writeAll(fd->get(), line); e != 0) return fail(sysError("write", journalPath(account), e));
    if (::fdatasync(fd->get()) != 0) return fail(sysError("sync", journalPath(account), errno));
    return {};
  }

  Result<std::string> readBlob(const std::string& sha) const { return readFile(blobPath(sha)); }

  // ---- request handling ----

  Answer handle(Request& r);
  Answer handleStore(Request& r);
  Answer propfind(const std::string& account, const SplitPath& p);
  Answer getFile(const std::string& account, const SplitPath& p);
  Answer putFile(Request& r, const SplitPath& p);
  Answer startPairing(const Request& r);
  Answer pollPairing(const Request& r);
  Answer linkPage(MHD_Connection* c, const Request& r);
  Answer planPage();
  Answer release(const Request& r);

  std::optional<Answer> authenticate(MHD_Connection* c, Request& r);
  Status claim(std::string_view code, std::string_view account, std::string_view deviceName);
  std::optional<Fault> takeFault(const std::string& method, const std::string& rawPath);
  MHD_Response* makeResponse(Answer& a, const std::optional<Fault>& fault, bool head);

  static MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char* version,
                              const char* upload, size_t* uploadSize, void** reqCls);
  static void onCompleted(void* cls, MHD_Connection* c, void** reqCls, MHD_RequestTerminationCode code);
  static ssize_t readFaulty(void* cls, uint64_t pos, char* buf, size_t max);
  static void freeFaulty(void* cls);
};

namespace {

// MHD would decode %XX in the path itself, and a %00 would then cut the path short at
// the NUL. The handlers decode segment by segment instead.
size_t keepRaw(void*, MHD_Connection*, char* s) { return std::strlen(s); }

const char* header(MHD_Connection* c, const char* name) { return MHD_lookup_connection_value(c, MHD_HEADER_KIND, name); }

}  // namespace

// Uses up at most one fault per request. An empty method matches all methods, and the prefix is
// compared with the path as sent, still encoded.
std::optional<Fault> Service::Impl::takeFault(const std::string& method, const std::string& rawPath) {
  std::lock_guard lock(mu);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (!it->method.empty() && it->method != method) continue;
    if (!rawPath.starts_with(it->pathPrefix)) continue;
    // With after = 2, two matching requests pass and the third gets the fault. The first matching
    // entry decides: while it counts down, later entries for the same request are neither tried
    // nor counted.
    if (it->after > 0) {
      --it->after;
      return std::nullopt;
    }
    // Moved out before erase, which destroys the element.
    Fault f = std::move(*it);
    faults.erase(it);
    return f;
  }
  return std::nullopt;
}

// Returns a refusal, or nullopt after setting r.account. The account comes from the key alone; the
// user name is a fixed word.
std::optional<Answer> Service::Impl::authenticate(MHD_Connection* c, Request& r) {
  char* password = nullptr;
  char* user = MHD_basic_auth_get_username_password(c, &password);
  std::string u = user != nullptr ? user : "";
  std::string key = password != nullptr ? password : "";
  // Both strings were allocated by MHD and have been copied above; MHD_free is the matching
  // release.
  if (user != nullptr) MHD_free(user);
  if (password != nullptr) MHD_free(password);

  // One answer for a wrong user name, an unknown key and a switched-off account, so the client
  // cannot tell them apart.
  Answer denied = text(401, "unknown device");
  denied.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Quorvane\"");
  if (u != "quorvane" || key.empty()) return denied;

  std::lock_guard lock(mu);
  // Checked on every store request, so new keys and changed switches count from the next request
  // on without a restart.
  if (auto st = refreshAccounts(); !st) return text(500, st.error().message());
  // Devices are filed under the SHA-256 of their key, so the key as sent has to be hashed before
  // the lookup.
  auto device = accounts.devices.find(sha256Hex(key));
  if (device == accounts.devices.end()) return denied;
  auto account = accounts.accounts.find(device->second.account);
  Switches sw = account == accounts.accounts.end() ? Switches{} : account->second.switches;
  if (sw.turnedOff) return denied;
  // The order sets which refusal wins: an account that needs a plan and is also full answers 402,
  // not 507.
  if (sw.needsPlan) return text(402, "this account needs a plan");
  // A full account refuses only PUT; listing and downloading still work.
  if (sw.storageFull && r.method == "PUT") return text(507, "storage full");
  r.account = device->second.account;
  return std::nullopt;
}

// Routes everything except /link, which onRequest sends to linkPage itself because that page needs
// the connection for its query argument.
Answer Service::Impl::handle(Request& r) {
  const std::string& path = r.rawPath;
  // The two tests keep a path such as "/savesx" out of the store. onRequest uses the same
  // condition to decide on authentication, so the two must change together.
  if (path == "/saves" || path.starts_with("/saves/")) return handleStore(r);
  if (path == "/v1/devices/pairings") {
    if (r.method != "POST") return text(405, "use POST");
    return startPairing(r);
  }
  if (path == "/v1/devices/pairings/poll") {
    if (r.method != "POST") return text(405, "use POST");
    return pollPairing(r);
  }
  if (path == "/plan") return planPage();
  if (path.starts_with("/downloads/quorvane-handheld/")) return release(r);
  if (path == "/") {
    return html(200, htmlPage("Quorvane (local service)", "<p><a href=\"/link\">Link a handheld</a> · "
                                                          "<a href=\"/plan\">Plans</a></p>"));
  }
  return text(404, "not found");
}

Answer Service::Impl::handleStore(Request& r) {
  if (r.bodyTooLarge) return text(413, "too large");
  std::string_view rest = std::string_view(r.rawPath).substr(std::string_view("/saves").size());
  // Drops the slash after "/saves": "/saves/a/b" leaves "a/b", while "/saves" and "/saves/" both
  // leave the empty root path.
  if (!rest.empty()) rest.remove_prefix(1);
  auto p = splitPath(rest);
  if (!p) return text(400, "bad store path");
  if (!r.account) return text(401, "unknown device");  // authenticate() ran first
  if (r.method == "PROPFIND") return propfind(*r.account, *p);
  // HEAD takes the same way as GET so that the headers agree; MHD leaves out the body of a HEAD
  // answer.
  if (r.method == "GET" || r.method == "HEAD") return getFile(*r.account, *p);
  if (r.method == "PUT") return putFile(r, *p);
  Answer a = text(405, "method not allowed");
  a.headers.emplace_back("Allow", "PROPFIND, GET, HEAD, PUT");
  return a;
}

namespace {

void appendFolderResponse(std::string& xml, const std::string& path) {
  // Folder links end in a slash. The root has an empty path and must not get a second one, so it
  // becomes "/saves/".
  std::string href = "/saves/" + escapeStorePath(path) + (path.empty() ? "" : "/");
  xml += fmt::format(
      "<D:response><D:href>{}</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>"
      "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>\n",
      markupEscape(href));
}

void appendFileResponse(std::string& xml, const std::string& path, const Version& v) {
  std::string href = "/saves/" + escapeStorePath(path);
  xml += fmt::format(
      "<D:response><D:href>{}</D:href><D:propstat><D:prop><D:resourcetype/>"
      "<D:getcontentlength>{}</D:getcontentlength><D:getetag>&quot;{}&quot;</D:getetag>"
      "<D:getlastmodified>{}</D:getlastmodified></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
      "</D:propstat></D:response>\n",
      markupEscape(href), v.size, v.sha256, httpDate(v.modified));
}

}  // namespace

// Lists a file by itself, or a folder with its direct children. With files "a/x" and "a/b/y",
// asking for "a" lists "a", "a/b" and "a/x", but not "a/b/y".
Answer Service::Impl::propfind(const std::string& account, const SplitPath& p) {
  std::string key = p.joined();
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n";
  {
    // Held while the XML is built, because s refers into the shared map and an upload could change
    // it meanwhile.
    std::lock_guard lock(mu);
    AccountStore& s = store(account);
    auto file = s.files.find(key);
    if (!key.empty() && file != s.files.end()) {
      if (p.trailingSlash) return text(404, "not a folder");
      appendFileResponse(xml, key, file->second.back());
    } else if (key.empty() || s.folders.contains(key)) {
      appendFolderResponse(xml, key);
      std::string prefix = key.empty() ? "" : key + "/";
      // The sets are sorted, so all entries under the prefix are neighbours and the loop can stop
      // at the first one without it. The slash at the end of prefix keeps "ab" from counting as a
      // child of "a".
      for (auto it = s.folders.lower_bound(prefix); it != s.folders.end() && it->starts_with(prefix); ++it) {
        // A further slash after the prefix means a deeper level, which is left out.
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
  // 207 Multi-Status, the WebDAV status for a list that carries a status per entry.
  a.status = 207;
  a.body = std::move(xml);
  a.contentType = "application/xml; charset=utf-8";
  return a;
}

Answer Service::Impl::getFile(const std::string& account, const SplitPath& p) {
  Version v;
  {
    std::lock_guard lock(mu);
    AccountStore& s = store(account);
    auto it = s.files.find(p.joined());
    if (it == s.files.end() || p.trailingSlash) return text(404, "no such file");
    // Copied so that the lock can be dropped before the file is opened. An upload that follows
    // adds a new version and leaves this blob alone, so size, ETag and content still belong
    // together.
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

// Turns the finished temporary file into a blob and then into a version. The order matters: sync
// the content, move it to its name, write the journal, and only then show the version in memory.
Answer Service::Impl::putFile(Request& r, const SplitPath& p) {
  std::string key = p.joined();
  if (key.empty() || p.trailingSlash) return text(405, "folders are made by storing files in them");
  if (r.writeErrno != 0) return text(500, sysError("write", r.tmpPath, r.writeErrno).message());
  if (!r.tmp) return text(500, "no upload");
  // Flushed before the rename, so that the blob's name is not given to content still waiting to be
  // written.
  if (::fdatasync(r.tmp.get()) != 0) return text(500, sysError("sync", r.tmpPath, errno).message());
  r.tmp.reset();
  Version v;
  v.sha256 = r.hasher->hexDigest();
  v.size = r.received;
  // The journal stores whole seconds. Rounding down here makes the time shown now equal to the one
  // read back after a restart.
  v.modified = std::chrono::floor<std::chrono::seconds>(SysClock::now());

  std::lock_guard lock(mu);
  AccountStore& s = store(*r.account);
  if (s.folders.contains(key)) return text(409, "a folder has that name");
  // Checks each ancestor: for "a/b/c", neither "a" nor "a/b" may be a file.
  for (auto slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
    if (s.files.contains(key.substr(0, slash))) return text(409, "a file is in the way");
  }
  std::string blob = blobPath(v.sha256);
  // The same content is stored already, so the upload is dropped, but a new version is still
  // recorded below.
  if (::access(blob.c_str(), F_OK) == 0) {
    ::unlink(r.tmpPath.c_str());
  } else if (::rename(r.tmpPath.c_str(), blob.c_str()) != 0) {
    return text(500, sysError("rename", r.tmpPath, errno).message());
  }
  r.tmpPath.clear();
  // Comes before the change in memory: if the journal cannot be written, the client gets an error
  // and the listing does not show the version.
  if (auto st = appendJournal(*r.account, key, v); !st) return text(500, st.error().message());
  // Must be asked before files[key] below, which creates the entry.
  bool created = !s.files.contains(key);
  addFolders(s, key);
  s.files[key].push_back(v);
  // 201 for a new path, 204 for a further version of an existing one.
  Answer a = text(created ? 201 : 204, "");
  if (!created) a.body.clear();
  a.headers.emplace_back("ETag", "\"" + v.sha256 + "\"");
  return a;
}

// Opens a pairing and returns two secrets: the short code for a person to type on the link page,
// and the long token with which the device polls.
Answer Service::Impl::startPairing(const Request& r) {
  if (r.bodyTooLarge) return text(413, "too large");
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(r.body);
  } catch (const nlohmann::json::exception&) {
    return json(400, {{"error", "the body is not JSON"}});
  }
  // The is_object test comes first because value() throws on JSON that is not an object.
  if (!body.is_object() || body.value("platform", nlohmann::json()) != "quorvane_handheld") {
    return json(400, {{"error", "unknown platform"}});
  }
  static constexpr std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";  // no 0/O, 1/I
  std::string random = randomHex(8);
  std::string code;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == 4) code += '-';
    // Two hex digits make a byte, reduced to the alphabet's 32 characters. As 256 is a multiple of
    // 32, each character is equally likely. "2b" is 43, and 43 % 32 = 11 picks "M".
    code += alphabet[static_cast<std::size_t>(hexValue(random[2 * i]) * 16 + hexValue(random[2 * i + 1])) % alphabet.size()];
  }
  std::string token = randomHex(24);

  std::lock_guard lock(mu);
  auto now = SteadyClock::now();
  // Expired pairings are cleared out here, before the limit is checked, so abandoned ones do not
  // block new ones for good.
  std::erase_if(pairings, [&](const auto& kv) { return kv.second.expires <= now; });
  if (pairings.size() >= kMaxOpenPairings) return json(429, {{"error", "too many open pairings"}});
  pairings[token] = OpenPairing{code, now + options.pairingLifetime, false, "", ""};
  // Computed on the system clock because the client needs a calendar time; expiry itself goes by
  // the steady clock value stored above.
  auto expiresAt = SysClock::now() + options.pairingLifetime;
  return json(200, {{"code", code},
                    {"pollToken", token},
                    {"verificationUrl", base + "/link"},
                    {"expiresAt", isoTime(expiresAt)},
                    {"intervalSeconds", options.pollIntervalSeconds}});
}

Answer Service::Impl::pollPairing(const Request& r) {
  if (r.bodyTooLarge) return text(413, "too large");
  std::string token;
  try {
    // Bad JSON, a value that is not an object, a missing member and a member of another type all
    // throw a json exception, so one handler covers them.
    token = nlohmann::json::parse(r.body).at("pollToken").get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return json(400, {{"error", "expected an object with the text member pollToken"}});
  }
  std::lock_guard lock(mu);
  auto it = pairings.find(token);
  // Expiry is tested here as well, since the cleanup in startPairing runs only when a new pairing
  // is opened.
  if (it == pairings.end() || it->second.expires <= SteadyClock::now()) {
    if (it != pairings.end()) pairings.erase(it);
    return json(404, {{"error", "no such pairing"}});
  }
  if (!it->second.claimed) return json(200, {{"status", "waiting"}});
  // The key is handed out once; the pairing is done.
  Answer a = json(200, {{"status", "claimed"}, {"apiKey", it->second.apiKey}, {"device", {{"name", it->second.deviceName}}}});
  pairings.erase(it);
  return a;
}

// Ties a typed code to an account, after which the next poll delivers the key. The caller has to
// have checked the account already; linkPage does it by password. Locks mu itself, in two separate
// stretches.
Status Service::Impl::claim(std::string_view code, std::string_view account, std::string_view deviceName) {
  std::string wanted = normalizeCode(code);
  std::string token;
  {
    std::lock_guard lock(mu);
    auto now = SteadyClock::now();
    for (auto& [t, p] : pairings) {
      // Remembers the token rather than a reference, because the lock is released below and the
      // entry may be erased in the meantime.
      if (normalizeCode(p.code) == wanted && !p.claimed && p.expires > now) token = t;
    }
  }
  if (wanted.empty() || token.empty()) return fail(Error("that code is unknown or expired"));
  auto key = devservice::issueKey(options.dataDir, account, deviceName);
  if (!key) return fail(key.error());
  std::lock_guard lock(mu);
  auto it = pairings.find(token);
  // Looked up afresh: while the lock was free, a poll or the cleanup in startPairing may have
  // removed the pairing.
  if (it == pairings.end()) return fail(Error("that code expired"));
  it->second.claimed = true;
  it->second.apiKey = *key;
  it->second.deviceName = std::string(deviceName);
  return {};
}

// GET shows the form, with the code filled in when the query has one; POST checks name, account
// and password and then claims the code. Failures show the form again with the typed code and a
// message.
Answer Service::Impl::linkPage(MHD_Connection* c, const Request& r) {
  auto form = [&](std::string_view code, std::string_view message) {
    std::string body;
    if (!message.empty()) body += fmt::format("<p role=\"alert\"><strong>{}</strong></p>\n", markupEscape(message));
    body += fmt::format(
        "<p>Type the code that the handheld shows, choose a name for it and sign in to your account.</p>\n"
        "<form method=\"post\" action=\"/link\">\n"
        "<label>Code <input name=\"code\" value=\"{}\" autocomplete=\"off\" autocapitalize=\"characters\" required></label>\n"
        "<label>Device name <input name=\"name\" value=\"Handheld\" required></label>\n"
        "<label>Account <input name=\"account\" autocomplete=\"username\" required></label>\n"
        "<label>Password <input name=\"password\" type=\"password\" autocomplete=\"current-password\" required></label>\n"
        "<p><button type=\"submit\">Link the handheld</button></p>\n</form>",
        markupEscape(code));
    return body;
  };
  if (r.method == "GET" || r.method == "HEAD") {
    const char* raw = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "code");
    // keepRaw also switches off MHD's decoding of query arguments, so the value is decoded here. A
    // broken escape just leaves the field empty.
    auto code = percentDecode(raw != nullptr ? raw : "", true).value_or("");
    return html(200, htmlPage("Link a handheld", form(code, "")));
  }
  if (r.method != "POST") return text(405, "use GET or POST");
  if (r.bodyTooLarge) return text(413, "too large");
  auto fields = parseForm(r.body);
  std::string code = fields["code"], name = fields["name"], account = fields["account"];
  // The limit counts bytes, not characters, so names with accented letters reach it sooner.
  if (name.empty() || name.size() > 100) return html(400, htmlPage("Link a handheld", form(code, "Give the handheld a name.")));
  bool allowed = false;
  {
    // This lock must end before claim() is called, since claim() takes the same mutex and would
    // wait for itself.
    std::lock_guard lock(mu);
    if (auto st = refreshAccounts(); !st) return text(500, st.error().message());
    auto it = accounts.accounts.find(account);
    allowed = it != accounts.accounts.end() && checkPassword(it->second, fields["password"]);
  }
  // One message for both cases, so the page does not reveal which account names exist.
  if (!allowed) return html(403, htmlPage("Link a handheld", form(code, "The account or the password is wrong.")));
  if (auto st = claim(code, account, name); !st) {
    return html(404, htmlPage("Link a handheld", form(code, "That code is unknown or expired.")));
  }
  return html(200, htmlPage("Handheld linked",
                            fmt::format("<p>{} is now linked to {}. It goes on by itself in a few seconds.</p>",
                                        markupEscape(name), markupEscape(account))));
}

Answer Service::Impl::planPage() {
  return html(200, htmlPage("Choose a plan",
                            "<p>This local service has no plans to sell. An account whose plan switch is on "
                            "can be switched back with <code>quorvane-devservice set --needs-plan off</code>.</p>"));
}

// Serves files from the releases folder without credentials. Each failed lookup gives the same
// 404, whatever the cause.
Answer Service::Impl::release(const Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return text(405, "use GET");
  auto p = splitPath(std::string_view(r.rawPath).substr(std::string_view("/downloads/quorvane-handheld/").size()));
  if (!p || p->segments.empty() || p->trailingSlash) return text(404, "not found");
  std::string root = dataPath("releases");
  std::string path = joinPath(root, p->joined());
  // The segments cannot climb, but a symbolic link inside the folder still could.
  char realRoot[PATH_MAX], realFile[PATH_MAX];
  // realpath resolves symbolic links and fails for a path that does not exist, so a missing file
  // ends here.
  if (::realpath(root.c_str(), realRoot) == nullptr || ::realpath(path.c_str(), realFile) == nullptr) {
    return text(404, "not found");
  }
  // The added slash makes the comparison end at a folder boundary: with the root "/d/releases", a
  // file in "/d/releases-old" does not match.
  if (!std::string_view(realFile).starts_with(std::string(realRoot) + "/")) return text(404, "not found");
  auto fd = openFile(realFile, O_RDONLY);
  if (!fd) return text(404, "not found");
  struct stat st {};
  // Folders and special files can be opened too, but only a regular file has a size that can be
  // announced.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return text(404, "not found");
  Answer a;
  bool manifest = p->segments.back() == "latest.json";
  a.contentType = manifest ? "application/json" : "application/octet-stream";
  // The manifest changes while keeping its name, so caches must ask again before they reuse it.
  if (manifest) a.headers.emplace_back("Cache-Control", "no-cache");
  a.file = std::move(*fd);
  a.fileSize = static_cast<uint64_t>(st.st_size);
  return a;
}

// MHD calls this for each block, with pos as the number of bytes already delivered. For 100 bytes
// with stallAfter 40, the first call gives 40, the next sleeps and then gives 60. For 100 bytes
// with cutAfter 10, the client gets 10 and then a broken connection.
ssize_t Service::Impl::readFaulty(void* cls, uint64_t pos, char* buf, size_t max) {
  auto* b = static_cast<FaultyBody*>(cls);
  if (b->stallAfter && !b->stalled && pos >= *b->stallAfter) {
    b->stalled = true;
    // The sleep runs on this connection's own thread. When the service stops, the answer is broken
    // off instead of being finished.
    if (!b->impl->sleepFor(b->stall)) return MHD_CONTENT_READER_END_WITH_ERROR;
  }
  uint64_t limit = b->size;
  if (b->cutAfter) limit = std::min<uint64_t>(limit, *b->cutAfter);
  // Ends the block exactly at the stall point, so the client has all bytes before it when the
  // pause begins.
  if (b->stallAfter && !b->stalled) limit = std::min<uint64_t>(limit, *b->stallAfter);
  if (pos >= limit) {
    if (pos >= b->size) return MHD_CONTENT_READER_END_OF_STREAM;
    // Either the stall point (handled on the next call) or the cut.
    if (b->stallAfter && !b->stalled) return 0;
    return MHD_CONTENT_READER_END_WITH_ERROR;
  }
  std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(max, limit - pos));
  if (b->file) {
    ssize_t got = ::pread(b->file.get(), buf, n, static_cast<off_t>(pos));
    // Zero counts as an error too: the file is shorter than the announced size, and the missing
    // bytes cannot be made up.
    if (got <= 0) return MHD_CONTENT_READER_END_WITH_ERROR;
    return got;
  }
  std::memcpy(buf, b->bytes.data() + pos, n);
  return static_cast<ssize_t>(n);
}

void Service::Impl::freeFaulty(void* cls) { delete static_cast<FaultyBody*>(cls); }

// Moves the content out of the Answer when a fault shapes the body. Returns null when no response
// can be made; the caller then drops the connection.
MHD_Response* Service::Impl::makeResponse(Answer& a, const std::optional<Fault>& fault, bool head) {
  MHD_Response* response = nullptr;
  // A HEAD answer has no body to cut or stall, so it is sent the plain way.
  bool shaped = fault && !head && (fault->cutAfter || fault->stallAfter);
  if (shaped) {
    auto* b = new FaultyBody;
    b->cutAfter = fault->cutAfter;
    b->stallAfter = fault->stallAfter;
    b->stall = fault->stall;
    b->impl = this;
    if (a.file) {
      b->file = std::move(a.file);
      b->size = a.fileSize;
    } else {
      b->bytes = std::move(a.body);
      b->size = b->bytes.size();
    }
    // Announces the full size even if the body will be cut, so the client can notice that bytes
    // are missing. On success MHD owns b and releases it through freeFaulty; on failure it is
    // still ours to delete.
    response = MHD_create_response_from_callback(b->size, 32 * 1024, &Impl::readFaulty, b, &Impl::freeFaulty);
    if (response == nullptr) delete b;
  } else if (a.file) {
    // MHD closes the descriptor it is given; the Answer closes its own.
    int fd = ::dup(a.file.get());
    if (fd < 0) return nullptr;
    response = MHD_create_response_from_fd(a.fileSize, fd);
    if (response == nullptr) ::close(fd);
  } else {
    // Copied because the Answer is gone before MHD has finished sending.
    response = MHD_create_response_from_buffer(a.body.size(), a.body.data(), MHD_RESPMEM_MUST_COPY);
  }
  if (response == nullptr) return nullptr;
  MHD_add_response_header(response, "Content-Type", a.contentType.c_str());
  for (const auto& [name, value] : a.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  return response;
}

// MHD calls this first with the headers only, then once per piece of the body, then with
// *uploadSize at 0. The Request behind *reqCls carries the state between these calls.
MHD_Result Service::Impl::onRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                                    const char* /*version*/, const char* upload, size_t* uploadSize, void** reqCls) {
  auto* self = static_cast<Impl*>(cls);
  auto* r = static_cast<Request*>(*reqCls);
  if (r == nullptr) {
    r = new Request;
    *reqCls = r;
    r->method = method;
    r->rawPath = url;
    {
      std::lock_guard lock(self->mu);
      self->counts[r->method]++;
    }
    // Taken for every request, including ones refused below, and only in this first call, so that
    // one request cannot use up several faults.
    r->fault = self->takeFault(r->method, r->rawPath);
    if (r->rawPath.size() > kMaxRawPath) {
      r->early = text(414, "path too long");
    } else if (r->rawPath == "/saves" || r->rawPath.starts_with("/saves/")) {
      // Credentials first, so that nobody unknown can make the service store anything.
      r->early = self->authenticate(c, *r);
      if (!r->early && r->method == "PUT") {
        // Refuses a large upload before any file is made. A missing header is let through, as the
        // bytes are counted on arrival.
        const char* length = header(c, "Content-Length");
        if (length != nullptr && std::strtoll(length, nullptr, 10) > kMaxUpload) {
          r->early = text(413, "too large");
        } else if (auto st = makeDirs(self->dataPath("blobs"), 0700); !st) {
          r->early = text(500, st.error().message());
        } else {
          // Lies in the blobs folder itself so that putFile can rename it to its final name within
          // one file system.
          r->tmpPath = self->dataPath("blobs/tmp-" + randomHex(8));
          // O_EXCL makes an existing file of that name an error, so two uploads cannot write into
          // the same file.
          auto fd = openFile(r->tmpPath, O_WRONLY | O_CREAT | O_EXCL, 0600);
          if (!fd) {
            r->early = text(500, fd.error().message());
          } else {
            r->tmp = std::move(*fd);
            r->hasher = std::make_unique<Sha256>();
            r->streamToFile = true;
          }
        }
      }
    }
    // Even a refusal waits in r->early: the answer is queued in the last call, after the body has
    // been read.
    return MHD_YES;
  }

  if (*uploadSize > 0) {
    // Takes the length before *uploadSize is set to 0, which tells MHD that the whole piece was
    // consumed.
    std::string_view chunk(upload, *uploadSize);
    *uploadSize = 0;
    if (r->early) return MHD_YES;  // refused already: let the body go by
    if (r->streamToFile) {
      r->received += static_cast<int64_t>(chunk.size());
      if (r->received > kMaxUpload) {
        r->early = text(413, "too large");
      } else if (r->writeErrno == 0) {
        // Hashed in order of arrival, so the digest is ready when the body ends and the file need
        // not be read again.
        r->hasher->update(chunk);
        r->writeErrno = writeAll(r->tmp.get(), chunk);
      }
    } else if (r->body.size() + chunk.size() > kMaxSmallBody) {
      // Stays set even if a later, smaller piece would fit again, so the handlers must test this
      // flag before they use the body.
      r->bodyTooLarge = true;
    } else {
      r->body.append(chunk);
    }
    return MHD_YES;
  }

  // MHD_NO closes the connection without an answer, so a stop during the delay does not hold up
  // the shutdown.
  if (r->fault && r->fault->delay.count() > 0 && !self->sleepFor(r->fault->delay)) return MHD_NO;
  Answer answer;
  // A fault with a status replaces the whole handling: it hides even a refusal, and an upload is
  // not stored. With status 0 the request is handled as usual and the fault touches only the
  // timing or the body of the answer.
  if (r->fault && r->fault->status != 0) {
    answer.status = r->fault->status;
    answer.body = r->fault->body;
    answer.contentType = r->fault->contentType;
    answer.headers = r->fault->headers;
  } else if (r->early) {
    answer = std::move(*r->early);
  } else if (r->rawPath == "/link") {
    answer = self->linkPage(c, *r);
  } else {
    answer = self->handle(*r);
  }
  MHD_Response* response = self->makeResponse(answer, r->fault, r->method == "HEAD");
  if (response == nullptr) return MHD_NO;
  MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(answer.status), response);
  // Gives up only our reference; the queued response keeps its own until it has been sent.
  MHD_destroy_response(response);
  return ok;
}

// Runs for broken connections as well as finished ones, so an upload that was cut off leaves no
// temporary file behind.
void Service::Impl::onCompleted(void*, MHD_Connection*, void** reqCls, MHD_RequestTerminationCode) {
  auto* r = static_cast<Request*>(*reqCls);
  if (r == nullptr) return;
  if (!r->tmpPath.empty()) ::unlink(r->tmpPath.c_str());
  delete r;
  *reqCls = nullptr;
}

// ---- Service ----------------------------------------------------------------------------

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Sleeping handlers are woken first, because MHD_stop_daemon waits for the connection threads and
// would otherwise sit out their delays. impl_ is freed after this body, when no thread uses it any
// more.
Service::~Service() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopCv.notify_all();
  if (impl_->daemon != nullptr) MHD_stop_daemon(impl_->daemon);
}

// Checks the options, makes the folders and starts listening. If a step fails, the error is
// returned and no Service exists.
Result<std::unique_ptr<Service>> Service::Start(Options options) {
  if (options.dataDir.empty()) return fail(Error("the data folder is not set"));
  if (auto st = makeDirs(options.dataDir, 0700); !st) return fail(st.error());
  if (auto st = makeDirs(joinPath(options.dataDir, "releases"), 0755); !st) return fail(st.error());

  auto colon = options.listen.rfind(':');
  if (colon == std::string::npos) return fail(errorf("listen address {} is not host:port", options.listen));
  std::string host = options.listen.substr(0, colon);
  std::string portText = options.listen.substr(colon + 1);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  char* end = nullptr;
  long port = std::strtol(portText.c_str(), &end, 10);
  // *end must be the final NUL, so "80x" is refused. inet_pton takes only dotted IPv4, so
  // "localhost:8080" is refused too. Port 0 is allowed and lets the system choose.
  if (portText.empty() || *end != '\0' || port < 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return fail(errorf("listen address {} is not an IPv4 address and port", options.listen));
  }
  addr.sin_port = htons(static_cast<uint16_t>(port));

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // One thread per connection, because handlers may sleep for a delay or a stall; on a shared
  // thread that would hold up every other client.
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ITC;
  impl->daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Impl::onRequest, impl.get(), MHD_OPTION_SOCK_ADDR, &addr,
      MHD_OPTION_UNESCAPE_CALLBACK, &keepRaw, nullptr, MHD_OPTION_NOTIFY_COMPLETED, &Impl::onCompleted, impl.get(),
      MHD_OPTION_CONNECTION_LIMIT, 64u, MHD_OPTION_CONNECTION_TIMEOUT, 120u, MHD_OPTION_END);
  if (impl->daemon == nullptr) return fail(errorf("cannot listen on {}", impl->options.listen));
  // Asks for the port really bound, which differs from the requested one when that was 0.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(impl->daemon, MHD_DAEMON_INFO_BIND_PORT);
  impl->port = info != nullptr ? info->port : static_cast<uint16_t>(port);
  // publicURL wins when set, for clients that reach the service under another address than the one
  // it listens on. The base ends up without a trailing slash, since "/link" is appended to it.
  impl->base = impl->options.publicURL.empty() ? fmt::format("http://{}:{}", host, impl->port) : impl->options.publicURL;
  while (!impl->base.empty() && impl->base.back() == '/') impl->base.pop_back();
  return std::unique_ptr<Service>(new Service(std::move(impl)));
}

std::string Service::baseURL() const { return impl_->base; }
uint16_t Service::port() const { return impl_->port; }
const std::string& Service::dataDir() const { return impl_->options.dataDir; }

// Writes only to the data folder; the running service picks the change up through refreshAccounts.
Status Service::addAccount(std::string_view account, std::string_view password) {
  return devservice::addAccount(impl_->options.dataDir, account, password);
}

Result<std::string> Service::issueKey(std::string_view account, std::string_view deviceName) {
  return devservice::issueKey(impl_->options.dataDir, account, deviceName);
}

Status Service::setSwitches(std::string_view account, const Switches& switches) {
  return devservice::setSwitches(impl_->options.dataDir, account, switches);
}

Status Service::claimPairing(std::string_view code, std::string_view account, std::string_view deviceName) {
  if (!validAccountName(account)) return fail(errorf("bad account name {}", account));
  return impl_->claim(code, account, deviceName);
}

// Applies to pairings opened from now on; those already open keep the expiry they were given.
void Service::setPairingLifetime(std::chrono::milliseconds lifetime) {
  std::lock_guard lock(impl_->mu);
  impl_->options.pairingLifetime = lifetime;
}

void Service::injectFault(Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(std::move(fault));
}

void Service::clearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

// Takes the path in the form used in a download URL, so percent escapes are decoded here too and a
// literal "%" must be given as "%25".
Status Service::writeReleaseFile(std::string_view relativePath, std::string_view content) {
  auto p = splitPath(relativePath);
  if (!p || p->segments.empty() || p->trailingSlash) return fail(errorf("bad release path {}", relativePath));
  std::string path = joinPath(impl_->dataPath("releases"), p->joined());
  if (auto st = makeDirs(dirName(path), 0755); !st) return st;
  return replaceFile(path, path + ".tmp", content, 0644);
}

// The path is compared as a decoded key, such as "a/b c", without splitPath. Returns a copy, which
// stays usable after the lock is gone, and an empty list for an unknown account or file.
std::vector<Version> Service::versions(std::string_view account, std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  AccountStore& s = impl_->store(std::string(account));
  auto it = s.files.find(std::string(path));
  return it == s.files.end() ? std::vector<Version>{} : it->second;
}

// Contents oldest first. Blobs are read without the lock, and a single unreadable one makes the
// whole call fail rather than leaving a gap.
Result<std::vector<std::string>> Service::history(std::string_view account, std::string_view path) const {
  std::vector<std::string> out;
  for (const Version& v : versions(account, path)) {
    auto bytes = impl_->readBlob(v.sha256);
    if (!bytes) return fail(bytes.error());
    out.push_back(std::move(*bytes));
  }
  return out;
}

Result<std::string> Service::content(std::string_view account, std::string_view path) const {
  auto all = versions(account, path);
  // Tested before back(), which must not be called on an empty vector.
  if (all.empty()) return fail(errorf("{} has no file {}", account, path));
  return impl_->readBlob(all.back().sha256);
}

// Counts requests as they begin, including refused and faulted ones. Method names are
// case-sensitive, and an unseen one gives 0.
int Service::requestCount(std::string_view method) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->counts.find(std::string(method));
  return it == impl_->counts.end() ? 0 : it->second;
}

}  // namespace quorvane::devservice
