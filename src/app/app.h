// The full-screen app: the frame loop on the thread that opened the display, and the
// background tasks that do the slow work (linking and the first sync, syncs asked for
// with confirm, the update check). Tasks only change the screen record; the frame
// loop draws it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "app/linking.h"
#include "app/screen.h"
#include "base/context.h"
#include "base/error.h"
#include "firmware/firmware.h"
#include "ui/draw.h"
#include "ui/sdl.h"

namespace quorvane::app {

// The screen and pad as the frame loop uses them: the SDL display in the app, a
// script in tests. Called from the frame loop's thread only.
class Output {
 public:
  virtual ~Output() = default;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  // The next input; never waits.
  virtual ui::Input Poll() = 0;
  virtual void Show(const ui::Canvas& frame) = 0;
  // Safe to call more than once.
  virtual void Close() = 0;
};

// The short form of a verification address shown on the pairing screen: its host
// (with the port, when it names one) and path, without scheme, query or fragment.
// An address that does not parse gives the service's own host followed by "/link".
std::string linkAddress(std::string_view verificationURL);

// When QUORVANE_SCREENSHOT names a file, replaces it atomically with the frame as a
// PNG, mode 0600 (a frame can show the pairing code). Failures are ignored.
void saveFrame(const ui::Canvas& frame);

// The sync requests of confirm presses: at most one waits; a request offered while
// one waits is dropped.
class SyncRequests {
 public:
  // False when one was waiting already.
  bool offer();
  // Waits for a request and takes it; false once `stop` is requested.
  bool take(std::stop_token stop);
  // The request taken last has been handled.
  void finished();
  // No request waits and none is being handled.
  bool idle() const;
  // Waits until idle() or `limit` passes; returns idle().
  bool waitIdle(std::chrono::milliseconds limit) const;
  // How many requests offer has taken so far.
  int accepted() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool pending_ = false;
  bool running_ = false;
  int accepted_ = 0;
};

// How the frame loop ended.
enum class Ending {
  Back,    // the user left (or the process was asked to end)
  Update,  // an update was installed and no pass runs: restart into it
};

// A failed update check is tried again this much later.
inline constexpr std::chrono::minutes updateRetryInterval{5};

struct AppOptions {
  std::string dir;
  // Sees every change of the screen record (see Screen).
  std::function<void(const ScreenState&)> observe;
  // The firmware adapter; null when no supported firmware was found.
  std::shared_ptr<firmware::Firmware> fw;
  Hooks hooks;
  // One update check (release builds): true when a new executable was put in place.
  // Absent: no update task.
  std::function<ErrorOr<bool>(const Context&)> update;
  // After a failed update check, the next one comes this much later (through
  // hooks.wait).
  std::chrono::milliseconds updateRetry{updateRetryInterval};
  std::chrono::milliseconds frameInterval{16};
};

// One app run: the screen record, the cancellation shared by every task, and the
// tasks, started at construction. The destructor cancels and waits for the tasks;
// runApp does not wait for them (see there).
class App {
 public:
  explicit App(AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The frame loop: polls one input, acts on it, redraws when the record changed, and
  // sleeps a frame, until the user leaves or an installed update can be restarted
  // into (no pass running, none asked for).
  Ending run(Output& out);

  // Cancels pairing, passes and the update check.
  void cancel() { stop_.request_stop(); }

  Screen& screen() { return screen_; }
  SyncRequests& requests() { return requests_; }
  const Context& context() const { return ctx_; }
  // An update was installed; the frame loop restarts into it once no pass runs.
  bool updateReady() const { return updateReady_.load(); }

 private:
  void drawFrame(Output& out);
  void syncWorker(std::stop_token stop);
  void updateTask();

  AppOptions options_;
  Screen screen_;
  std::stop_source stop_;
  Context ctx_;
  SyncRequests requests_;
  std::atomic<bool> updateReady_{false};
  std::jthread startTask_, updateTask_, worker_;
};

// The command run with no argument. Opens the display (a clear error when it cannot),
// then runs the app until the user leaves, which ends the process with status 0 at
// once: a task may still wait (for another process's pass, for an
// answer), so the process exits without unwinding beneath it. After an installed
// update the display is closed, the background service restarted and the process
// replaced; an error is returned only when that replacement fails. SIGTERM and SIGINT
// leave the app like the back button.
Status runApp(const std::string& dir);

}  // namespace quorvane::app
