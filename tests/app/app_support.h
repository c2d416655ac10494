// Fixtures of the app's tests: a stand-in systemctl, a scripted screen and pad, the
// pass lock held by "another process", and a record of the linking flow's waits.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/context.h"
#include "base/unique_fd.h"
#include "support/test_support.h"
#include "ui/draw.h"
#include "ui/screens.h"

namespace quorvane::testing {

using namespace std::chrono_literals;

// systemctl, as the program finds it on PATH: appends its arguments to "calls" beside
// itself and, when a file "fail-<first argument>" lies there, prints it and exits 3.
// "enable" marks the unit enabled (a file "enabled"), which "is-enabled" reports.
class StandInSystemctl {
 public:
  StandInSystemctl() {
    writeTestFile(bin / "systemctl",
                  "#!/bin/sh\n"
                  "here=$(dirname \"$0\")\n"
                  "printf '%s\\n' \"$*\" >> \"$here/calls\"\n"
                  "if [ -f \"$here/fail-$1\" ]; then cat \"$here/fail-$1\"; exit 3; fi\n"
                  "case \"$1\" in\n"
                  "  enable) : > \"$here/enabled\" ;;\n"
                  "  is-enabled) if [ -f \"$here/enabled\" ]; then echo enabled; else echo disabled; exit 1; fi ;;\n"
                  "esac\n"
                  "exit 0\n");
    ::chmod((bin / "systemctl").c_str(), 0755);
  }
  std::string calls() const { return fileExists(bin / "calls") ? readTestFile(bin / "calls") : ""; }
  void failOn(const std::string& command) { writeTestFile(bin / ("fail-" + command), "refused\n"); }
  void succeedOn(const std::string& command) { ::unlink((bin / ("fail-" + command)).c_str()); }

  TempDir bin;
  TempDir units;  // stands in for /etc/systemd/system
};

// The screen and pad of the frame loop: inputs pushed by the test, frames kept.
class ScriptedOutput : public app::Output {
 public:
  ScriptedOutput(int width = 160, int height = 120) : width_(width), height_(height) {}
  int Width() const override { return width_; }
  int Height() const override { return height_; }
  ui::Input Poll() override {
    std::lock_guard lock(mu_);
    ++polls_;
    ui::Input in = ui::InputNone;
    if (!inputs_.empty()) {
      in = inputs_.front();
      inputs_.pop_front();
      consumedAt_ = polls_;
    }
    cv_.notify_all();
    return in;
  }
  void Show(const ui::Canvas& frame) override {
    std::lock_guard lock(mu_);
    frames_.push_back(frame);
  }
  void Close() override {}

  void push(ui::Input in) {
    std::lock_guard lock(mu_);
    inputs_.push_back(in);
  }
  // Waits until every pushed input was read and the frame loop has acted on the last
  // one (it has come back for the next input).
  bool waitConsumed(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return inputs_.empty() && polls_ > consumedAt_; });
  }
  // Waits until the frame loop has polled `more` more times than now.
  bool waitPolls(int more, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    long target = polls_ + more;
    return cv_.wait_for(lock, limit, [&] { return polls_ >= target; });
  }
  std::vector<ui::Canvas> frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  const int width_, height_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ui::Input> inputs_;
  long polls_ = 0;
  long consumedAt_ = 0;
  std::vector<ui::Canvas> frames_;
};

// The frame a status screen of `s` gives on a width x height display.
inline ui::Canvas statusFrame(const ui::Status& s, int width = 160, int height = 120) {
  ui::Canvas c = ui::NewCanvas(width, height);
  ui::StatusScreen(c, s);
  return c;
}

inline bool samePixels(const ui::Canvas& a, const ui::Canvas& b) {
  return a.Width() == b.Width() && a.Height() == b.Height() && std::ranges::equal(a.Pix(), b.Pix());
}

// sync.lock of a data folder, held as another process's pass would hold it.
class HeldPassLock {
 public:
  explicit HeldPassLock(const std::string& dataDir)
      : fd_(::open((dataDir + "/sync.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    locked_ = fd_ && ::flock(fd_.get(), LOCK_EX) == 0;
  }
  bool locked() const { return locked_; }
  void release() {
    if (locked_) ::flock(fd_.get(), LOCK_UN);
    locked_ = false;
  }
  ~HeldPassLock() { release(); }

 private:
  UniqueFd fd_;
  bool locked_ = false;
};

// The linking flow's waits: each asked-for duration is kept, and the wait itself lasts
// a hundredth of it, so that seconds of schedule pass in milliseconds.
class WaitLog {
 public:
  void operator()(const Context& ctx, std::chrono::milliseconds d) {
    {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
    }
    (void)ctx.sleepFor(d / 100);
  }
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

}  // namespace quorvane::testing
