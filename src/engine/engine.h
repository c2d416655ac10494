// The sync engine: one pass brings every save of the device and of the service into
// step, never deleting a save, never losing a version, and never writing a save whose
// game is running.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "api/store.h"
#include "base/context.h"
#include "base/error.h"
#include "firmware/firmware.h"

namespace quorvane::engine {

using Time = api::Time;

// Saves over this size are never read, sent or written.
inline constexpr int64_t maxSaveSize = int64_t{64} << 20;

// The service's save store, as the engine uses it.
class Remote {
 public:
  virtual ~Remote() = default;
  // The stored content of one remote path, as a stream the caller reads and drops.
  virtual quorvane::ErrorOr<std::unique_ptr<api::Body>> Download(const Context& ctx, const std::string& path) = 0;
  // The files directly in `folder` (a system name such as "gba"); a folder the service
  // does not have lists as empty. A pass lists several folders at once, from threads of
  // its own: List must be safe to call concurrently (with itself only).
  virtual quorvane::ErrorOr<api::Listing> List(const Context& ctx, const std::string& folder) = 0;
  // Stores `content` as the current content of `path`; the service keeps the old one
  // in the account's history.
  virtual Status Upload(const Context& ctx, const std::string& path, std::string_view content) = 0;
  // The same with the content taken from `source` as it is sent. When the source fails,
  // the service keeps its content as it was (it never receives the whole body) and the
  // source's error is returned. By default the content is gathered first and handed to
  // Upload.
  virtual Status UploadStream(const Context& ctx, const std::string& path, const api::BodySource& source);
};

// The outcome of one successful pass. Lists hold remote paths in the order handled
// (ascending remote path); Errors first the lines of the look at the device, then those
// of the reconciliation.
struct Result {
  int Saves = 0;  // distinct remote paths considered, local and remote together
  std::vector<std::string> Uploaded;
  std::vector<std::string> Downloaded;
  std::vector<std::string> Conflicts;  // changed on both sides since last in step
  std::vector<std::string> Waiting;    // not written because their game is running
  std::vector<std::string> Errors;     // "<remote path>: <message>"
  Time At{};                           // the engine clock when the pass began
};

// Points inside a pass where the Seam hook is called, with the local file concerned.
enum class SeamPoint {
  scanned,    // the device's saves were hashed (no file: "")
  uploading,  // a save's bytes are about to be read and sent
  replacing,  // a download is flushed beside the save, just before the checks and the
              // rename that put it in place
};

// One sync engine, assembled by its caller for any number of passes, one after another;
// nothing of a pass stays in it. Build it with named fields:
//   Engine{.Remote = r, .Firmware = fw, .DataDir = dir, .Running = ...}
struct Engine {
  std::shared_ptr<engine::Remote> Remote;
  std::shared_ptr<firmware::Firmware> Firmware;
  std::string DataDir;  // holds state.json and sync.lock
  // Command lines of the running processes; absent means none run.
  std::function<std::vector<std::string>()> Running = nullptr;
  // The engine's clock; absent means the system clock.
  std::function<Time()> Now = nullptr;
  // Called with (done, total) before each save and once at the end; absent means none.
  std::function<void(int, int)> Progress = nullptr;
  // Called once when another pass (of this process or another) holds the pass lock and
  // this one waits for it; absent means none.
  std::function<void()> LockBusy = nullptr;
  // Called at each SeamPoint with the file concerned; absent means none. Tests act as
  // the emulator there, writing a save at the worst moment.
  std::function<void(SeamPoint, const std::string&)> Seam = nullptr;

  // One pass: lock (waiting for any other pass while ctx lasts), load the state, look at
  // the device while the service's folders are listed, reconcile every save, write the
  // state, unlock. Fails without a Result when the lock, the save list or a listing
  // fails, when the service says the device may not sync (ErrTurnedOff, ErrNeedsPlan) or
  // when ctx ends; other failures of one save become Errors lines.
  quorvane::ErrorOr<engine::Result> Sync(const Context& ctx) const;
};

// Removes dir/state.json, so that the next pass starts with no memory of earlier syncs.
// Errors (a missing file included) are ignored.
void ResetState(const std::string& dataDir);

}  // namespace quorvane::engine
