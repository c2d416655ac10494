// An X server of the test's own (Xvfb) for tests of what the app shows.
#pragma once

#include <sys/types.h>

#include <string>

namespace quorvane::testing {

// The program's absolute path from PATH, or "" when it is not installed.
std::string findProgram(const std::string& name);

// Xvfb on a display number it picks itself, with one screen of width x height, kept in
// a file (an XWD image) in `fbDir` when that is not empty. Stopped on destruction.
class Xvfb {
 public:
  Xvfb(const std::string& program, const std::string& fbDir, int width, int height);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N" once running; "" when it did not start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace quorvane::testing
