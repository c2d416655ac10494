// The sync engine: one pass brings every save of the device and of the service into
// step, never deleting a save, never losing a version, and never writing a save whose
// game is running.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "api/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/unique_fd.h"
#include "firmware/firmware.h"

namespace quorvane::engine {

using Time = api::Time;

// Saves over this size are never read, sent or written.
inline constexpr int64_t maxSaveSize = int64_t{64} << 20;

// A file's size and modification time stand for its content only when the file was
// read at least this long after that time. A FAT32 card keeps times to 2 seconds, so
// a rewrite within the same tick keeps both; one second more covers the kernel's
// coarse clock. Younger files are read again rather than trusted.
inline constexpr std::chrono::seconds settleTime{3};

// Points inside a pass where the Seam hook is called, with the local file concerned.
enum class SeamPoint {
  scanned,    // the device's saves were hashed (no file: "")
  uploading,  // a save's bytes were read and checked, just before they are sent
  replacing,  // a download is flushed beside the save, just before the check and the
              // rename that put it in place
};

// The service's save store, as the engine uses it.
class Remote {
 public:
  virtual ~Remote() = default;
  // The stored content of one remote path, as a stream the caller reads and drops.
  virtual quorvane::Result<std::unique_ptr<api::Body>> Download(const Context& ctx, const std::string& path) = 0;
  // The files directly in `folder` (a system name such as "gba"); a folder the service
  // does not have lists as empty. A pass lists several folders at once, from threads
  // of its own: List must be safe to call concurrently (with itself only).
  virtual quorvane::Result<api::Listing> List(const Context& ctx, const std::string& folder) = 0;
  // Stores `content` as the current content of `path`; the service keeps the old one
  // in the account's history.
  virtual Status Upload(const Context& ctx, const std::string& path, std::string_view content) = 0;
  // The same with the content taken from `source` as it is sent. When the source fails,
  // the service keeps its content as it was (it never receives the whole body) and the
  // source's error is returned. By default the content is gathered first and handed to
  // Upload.
  virtual Status UploadStream(const Context& ctx, const std::string& path, const api::BodySource& source);
};

// A save that changed while the pass read it for sending: nothing was stored, and the
// next pass sends the new content.
extern const Error ErrChangedWhileSending;

// What was known of a local file when it was last hashed.
struct cachedHash {
  int64_t Size = 0;
  int64_t ModTime = 0;  // nanoseconds since the Unix epoch
  std::string SHA256;
  bool operator==(const cachedHash&) const = default;
};

// Where the next lookup in a State's hash cache starts: an entry of its Hashes or their
// end.
using HashCursor = std::map<std::string, cachedHash>::iterator;
// The same for its Synced hashes.
using SyncedCursor = std::map<std::string, std::string>::iterator;

// The sync state kept in state.json between passes.
struct State {
  // remote path -> the content hash both sides last agreed on
  std::map<std::string, std::string> Synced;
  // local path -> its cached hash
  std::map<std::string, cachedHash> Hashes;
  // Set by the record and forget operations when they change something: a pass writes
  // state.json only then (the file can be large, and the card wears out).
  bool changed = false;

  // With a `cursor`, the entry is looked for there first and the cursor left after it,
  // so that paths recorded in ascending order cost one comparison each.
  void recordSynced(const std::string& remote, const std::string& hash, SyncedCursor* cursor = nullptr);
  void recordHash(const std::string& local, const cachedHash& entry);
  void forgetHash(const std::string& local);

  // Equal contents; `changed` does not count.
  bool operator==(const State& o) const { return Synced == o.Synced && Hashes == o.Hashes; }
};

// The outcome of one successful pass. Lists hold remote paths in the order handled.
struct Result {
  int Saves = 0;  // distinct remote paths considered, local and remote together
  std::vector<std::string> Uploaded;
  std::vector<std::string> Downloaded;
  std::vector<std::string> Conflicts;  // changed on both sides since last in step
  std::vector<std::string> Waiting;    // not written because their game is running
  std::vector<std::string> Errors;     // "<remote path>: <message>"
  Time At{};                           // the engine clock when the pass began
};

// The pass's view of one local save, as the scan found it.
struct localSave {
  std::string path;
  std::string hash;
  Time modTime{};
  int64_t size = 0;
  ino_t inode = 0;
};

// SHA-256 of `bytes` as 64 lower-case hex digits: the one content hash of the system.
std::string sum(std::string_view bytes);

// The error of a writeFile whose check found the target changed: nothing was written.
extern const Error ErrNotReplaced;

// Where writeFile may put its file.
enum class Place {
  any,       // make the folder when missing, replace whatever is there (state.json)
  existing,  // over a save the pass found: its folder must still exist, it is never
             // made (a pulled card leaves a bare mount point that a later mount hides)
  empty,     // into the empty place of a save the device does not have yet: the folder
             // is made when missing, and nothing that appeared meanwhile is replaced
};

// Atomically replaces `path` with `bytes` through "<path>.quorvane" in the same folder
// (made 0755 with its parents where `place` allows), then flushes the folder. Readers
// see the old or the new content, never a mix; on failure the old file is intact. When
// `stillSafe` is given, it is asked with the new content flushed, immediately before
// the rename; when it says no, or when the place is `empty` and something appeared at
// `path`, nothing is replaced and the error is ErrNotReplaced.
Status writeFile(const std::string& path, std::string_view bytes, Place place = Place::any,
                 const std::function<bool()>& stillSafe = {});

// True when a file with this modification time, read from `readStart` on, was read
// late enough that its size and time stand for the content read (see settleTime).
bool settledAt(int64_t modTimeNanos, Time readStart);

// Removes dir/state.json, so that the next pass starts with no memory of earlier
// syncs. Errors (a missing file included) are ignored.
void ResetState(const std::string& dataDir);

// True when a running process has an argument whose file stem matches the save's
// (ignoring case and folders): its game is open.
bool isRunning(const std::vector<std::string>& commandLines, std::string_view remotePath);

// True when `t`'s year, in local time, is 2026 or later: a handheld whose clock was
// never set cannot win a conflict by its files' times.
bool clockSane(Time t);

// The exclusive lock on dataDir/sync.lock that keeps passes of every process one
// after another. Held until destroyed or released.
class SyncLock {
 public:
  SyncLock() = default;
  explicit SyncLock(UniqueFd fd) : fd_(std::move(fd)) {}
  SyncLock(SyncLock&&) = default;
  SyncLock& operator=(SyncLock&&) = default;
  ~SyncLock() { release(); }
  void release();

 private:
  UniqueFd fd_;
};

struct Engine {
  std::shared_ptr<engine::Remote> Remote;
  std::shared_ptr<firmware::Firmware> Firmware;
  std::string DataDir;
  // Command lines of the running processes; absent means none run.
  std::function<std::vector<std::string>()> Running;
  // The engine's clock; absent means the system clock.
  std::function<Time()> Now;
  // Called with (done, total) before each save and once at the end; absent means none.
  std::function<void(int, int)> Progress;
  // Called at each SeamPoint with the file concerned; absent means none. Tests act as
  // the emulator there, writing a save at the worst moment.
  std::function<void(SeamPoint, const std::string&)> Seam = nullptr;
  // True where the process ends with the pass (a one-shot sync, the daemon's child that
  // runs a pass). The pass's lists, tens of thousands of heap blocks, are then left
  // for the kernel to take back with the whole process instead of being freed one by
  // one as the pass returns, which took longer than reconciling them.
  bool ProcessEndsWithPass = false;

  // One pass: lock, load the state, scan the device while the service's folders are
  // listed, reconcile every save, write the state, unlock. Fails without a Result when
  // the lock, the save list or a listing fails, when the service says the device may
  // not sync (ErrTurnedOff, ErrNeedsPlan) or when ctx ends; other failures of one save
  // become Errors lines.
  quorvane::Result<engine::Result> Sync(const Context& ctx) const;

  // The pass's view of one save file: none when the scan leaves it out (its status
  // cannot be taken, it is not a regular file, or it is over the size limit); the
  // error when it cannot be hashed.
  quorvane::Result<std::optional<localSave>> scanSave(State& state, const std::string& path,
                                                      bool trustCache = true) const;
  // The same from the file's status, taken before the file is read (none: it could not
  // be taken); `cursor`, when given, is where the cache lookup starts (see hash).
  quorvane::Result<std::optional<localSave>> scanSave(State& state, std::string path,
                                                      const std::optional<struct stat>& status, bool trustCache,
                                                      HashCursor* cursor = nullptr) const;

  std::string statePath() const;
  // The state from state.json; missing or damaged content gives what could be read.
  State loadState() const;
  // Writes the state with writeFile; a failure leaves the old file for the next pass.
  void saveState(const State& state) const;
  // The content hash of a local file through the cache: read only when its size or
  // modification time differ from the cached ones, when the engine clock is within
  // settleTime of that time (a rewrite now could keep it), or when `trustCache` is
  // false. The cache keeps only hashes read at least settleTime after the file's
  // modification time. A cached hash decides what is sent, never what is overwritten:
  // a save is read again right before it is replaced (see obstacleToReplacing).
  // With a `cursor`, the lookup tries it first and leaves it after the entry found, so
  // a scan in ascending order of path finds each entry at once; any other entry is
  // searched for.
  quorvane::Result<std::string> hash(State& state, const std::string& path, const struct stat& st,
                                     bool trustCache = true, HashCursor* cursor = nullptr) const;
  // Takes the pass lock, waiting for any other pass to end.
  quorvane::Result<SyncLock> lock() const;

  Time now() const;
  std::vector<std::string> running() const;

  // Reconciles one remote path (see the rule table in rules.cpp); `local` and `remote`
  // are null where that side has no copy. `cursor`, when given, is where the lookup of
  // p's synced hash starts (see State::recordSynced).
  Status syncOne(const Context& ctx, State& state, engine::Result& result, const std::string& p,
                 const localSave* local, const api::RemoteFile* remote, const std::vector<std::string>& runningList,
                 SyncedCursor* cursor = nullptr) const;
  // Sends the save and records p as in step with its hash, and in Uploaded, once the
  // service confirmed it. A save that changed since the scan is not sent and nothing is
  // recorded: the next pass sends the new content.
  Status upload(const Context& ctx, State& state, engine::Result& result, const std::string& p,
                const localSave& local) const;
  // Writes the service's copy of p to `target`: over `local` when the device has the
  // save, else into an empty place. Nothing is written when the place changed since
  // the scan or the game's card is gone; the next pass looks again.
  Status download(const Context& ctx, State& state, engine::Result& result, const std::string& p,
                  const std::string& target, const api::RemoteFile& remote,
                  const std::optional<localSave>& local) const;
  // Resolves a conflict without losing either copy: fetches the service's copy (checked
  // against the listing's hash), sends the device's copy and then the service's copy
  // again, so the history holds both and the service's stays current, and writes the
  // service's copy on the card. Nothing is sent or written when the service's copy is
  // not what its listing says.
  Status keepBoth(const Context& ctx, State& state, engine::Result& result, const std::string& p,
                  const localSave& local, const api::RemoteFile& remote) const;
  // Sends the save's file as it is read; ErrChangedWhileSending (nothing stored, and the
  // file's cached hash dropped) when it is not exactly what the scan hashed.
  Status sendSave(const Context& ctx, State& state, const std::string& p, const localSave& local) const;

  // The service's copy of a save, received into a file of its own beside its target.
  struct received {
    PendingFile file;
    std::string digest;  // of what was received
    int64_t size = 0;
  };
  // Downloads `remote` into "<target>.quorvane", hashing it on the way; fails, with the
  // file removed, when it is over the size limit or does not match the listing's hash.
  quorvane::Result<received> receive(const Context& ctx, const api::RemoteFile& remote,
                                     const std::string& target) const;
  // Puts a received copy in place of `target` unless obstacleToReplacing finds a reason
  // not to, right before the rename, and records it. A game that started meanwhile
  // leaves p in Waiting; a save that changed keeps its new content, and its cached hash
  // is dropped so the next pass reads it.
  Status putInPlace(State& state, engine::Result& result, const std::string& p, const std::string& target,
                    received theirs, const std::optional<localSave>& local) const;
  // Records p as in step with `hash`, written at localPath.
  void remember(State& state, const std::string& p, const std::string& localPath, const std::string& hash) const;

  // True when `target` is as the scan left it, by its status alone: still no file where
  // the device had none, still the file the scan found (size, time, inode).
  bool placeAsScanned(const std::optional<localSave>& local, const std::string& target) const;
  enum class Obstacle { none, changed, gameRunning };
  // Why `target` may not be replaced now: it no longer holds what the scan hashed (read
  // again whole, whatever the cache said), or something appeared in its empty place or
  // its card is gone; or p's game is running now.
  Obstacle obstacleToReplacing(const std::string& p, const std::string& target,
                               const std::optional<localSave>& local) const;
  void seam(SeamPoint point, const std::string& path) const {
    if (Seam) Seam(point, path);
  }
};

}  // namespace quorvane::engine
