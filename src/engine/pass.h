// One pass of the engine, internal to it: the view of each local save, and the rules
// that reconcile one remote path (rules.cpp) with the steps they take.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "engine/engine.h"
#include "engine/state.h"

namespace quorvane::engine {

// The pass's view of one local save, as the scan found it.
struct localSave {
  std::string path;
  std::string root;  // the trusted folder above path (firmware::Save::Root)
  std::string hash;  // through the hash cache
  Time modTime{};
  int64_t size = 0;
  ino_t inode = 0;
};

// A save that changed while the pass read it for sending: nothing was stored, and the
// next pass sends the new content.
extern const Error ErrChangedWhileSending;

// True when a running process names a game of the save anywhere in an argument (see
// README, "A game is running"), ignoring case and folders, in any of the forms
// launchers write it (running.cpp): its game is open.
bool isRunning(const std::vector<std::string>& commandLines, std::string_view remotePath);

// True when `t`'s year, in local time, is 2026 or later: a handheld whose clock was
// never set cannot win a conflict by its files' times.
bool clockSane(Time t);

// One pass over one look at the device. It reads and changes `state` and appends to
// `result`, from one thread.
class Pass {
 public:
  Pass(const Engine& engine, const Context& ctx, const firmware::Layout& layout, State& state,
       engine::Result& result)
      : e_(engine), ctx_(ctx), layout_(layout), state_(state), result_(result) {}

  // Whether cached hashes may stand for a file's content (see hash). A pass turns it off
  // when the clock went back since the last pass.
  bool trustCache = true;

  // The pass's view of one save file: none when it is left out (its status cannot be
  // taken, it is not a regular file, or it is over the size limit); the error when it
  // cannot be hashed.
  quorvane::ErrorOr<std::optional<localSave>> scanSave(const firmware::Save& save);
  // The same for a file whose status (not following a link) the pass has taken already.
  quorvane::ErrorOr<std::optional<localSave>> scanSave(const firmware::Save& save, const struct stat& st);

  // The content hash of a local file through the cache: read only when its size or
  // modification time differ from the cached ones, when the engine clock is within
  // settleTime of that time (a rewrite now could keep it), or when trustCache is off.
  // The cache keeps only hashes read at least settleTime after the file's modification
  // time. A cached hash decides what is sent, never what is overwritten: a save is read
  // again right before it is replaced.
  quorvane::ErrorOr<std::string> hash(const std::string& path, const struct stat& st);

  // Reconciles one remote path by the rule table in rules.cpp; `local` and `remote` are
  // null where that side has no copy. `runningList` holds the command lines the pass
  // decides by.
  Status syncOne(const std::string& p, const localSave* local, const api::RemoteFile* remote,
                 const std::vector<std::string>& runningList);

  // Sends the save and, once the service confirmed it, records p as in step with its
  // hash and appends p to Uploaded. A save that changed since the scan is not sent and
  // nothing is recorded: the next pass sends the new content.
  Status upload(const std::string& p, const localSave& local);

  // Writes the service's copy of p at `target`: over `local` when the device has the
  // save, else into an empty place; then records it (remember) and appends p to
  // Downloaded. Nothing is written when the place changed since the scan, its card is
  // gone or its game started; the next pass looks again. Nothing is written through a
  // link below the place's root: that fails the save.
  Status download(const std::string& p, const firmware::Place& target, const api::RemoteFile& remote,
                  const std::optional<localSave>& local);

  // Resolves a conflict without losing either copy: fetches the service's copy (checked
  // against the listing's hash), sends the device's copy and then the service's copy
  // again, so that the history holds both and the service's stays current, and writes
  // the service's copy on the card as download does. Nothing is sent or written when the
  // service's copy is not what its listing says.
  Status keepBoth(const std::string& p, const localSave& local, const api::RemoteFile& remote);

  // Records p as in step with `hash`, just written at `localPath`. The file's cached
  // hash is dropped: its time is too recent to stand for its content, so the next pass
  // reads it once more.
  void remember(const std::string& p, const std::string& localPath, const std::string& hash);

 private:
  // A place the pass writes at: the file's folder, opened from the place's root without
  // following a link (openFolderBelow), and the file's name in it. Every check of the
  // place and the rename onto it go through the folder held open.
  struct Spot {
    UniqueFd folder;
    std::string path;  // the file's path, for messages and to compare with LocalPath
    std::string name;
  };
  // The service's copy of a save, received into a file of its own beside its target.
  struct Received {
    PendingFile file;
    std::string digest;  // of what was received
    int64_t size = 0;
  };
  enum class Obstacle { none, changed, gameRunning };

  // The spot for `place`; with `create`, the folders missing below its root are made.
  static quorvane::ErrorOr<Spot> spotAt(const firmware::Place& place, bool create);

  // Sends the save's file as it is read; ErrChangedWhileSending (nothing stored, and the
  // file's cached hash dropped) when it is not exactly what the scan hashed.
  Status sendSave(const std::string& p, const localSave& local);
  // Downloads `remote` into "<name>.quorvane" beside `target`, hashing it on the way;
  // fails, with the file removed, when it is over the size limit or does not match the
  // listing's hash.
  quorvane::ErrorOr<Received> receive(const api::RemoteFile& remote, const Spot& target);
  // Puts a received copy in place of `target` unless obstacleToReplacing finds a reason
  // not to right before the rename, and records it.
  Status putInPlace(const std::string& p, const Spot& target, Received theirs, const std::optional<localSave>& local);
  // True when `target` is as the scan left it, by its status alone (a link is never
  // followed): still nothing where the device had no save, still the regular file the
  // scan found (size, time, inode).
  static bool placeAsScanned(const std::optional<localSave>& local, const Spot& target);
  // Why `target` may not be replaced now: it no longer holds what the scan hashed (read
  // again whole, whatever the cache said), something appeared in its empty place or its
  // game's card is gone; or p's game is running now.
  Obstacle obstacleToReplacing(const std::string& p, const Spot& target, const std::optional<localSave>& local) const;

  Time now() const;
  std::vector<std::string> running() const;
  void seam(SeamPoint point, const std::string& path) const;

  const Engine& e_;
  const Context& ctx_;
  const firmware::Layout& layout_;
  State& state_;
  engine::Result& result_;
};

}  // namespace quorvane::engine
