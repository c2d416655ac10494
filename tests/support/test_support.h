// Fixtures shared by the tests: temporary folders, environment overrides, files and
// child processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/relative
  std::string operator/(std::string_view relative) const;

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable until destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Writes `content` to `path`, creating missing folders. Aborts the test on failure.
void writeTestFile(const std::string& path, std::string_view content);
// The whole file; aborts the test when it cannot be read.
std::string readTestFile(const std::string& path);
bool fileExists(const std::string& path);
// Sets a file's modification time, in nanoseconds since the epoch.
void setModTime(const std::string& path, int64_t nanos);
// The permission bits of a file.
mode_t fileMode(const std::string& path);

struct ProcessResult {
  int exitStatus = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs `argv` with the current environment changed by `env` (nullopt unsets), waits
// for it and collects both outputs.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::optional<std::string>>& env = {},
                         const std::string& workingDir = "");

// Runs `check` in a child process that has dropped root for the "nobody" user (or
// runs it directly when not root), so that permission tests also mean something when
// the suite runs as root. Returns what `check` returned.
bool runUnprivileged(const std::function<bool()>& check);

// Makes `depth` folders named "d", each inside the one before, below `folder`, and
// puts the file `file` into the deepest (made through descriptors: the path would be
// longer than a path may be).
void makeNestedFolders(const std::string& folder, int depth, const std::string& file);

// Runs `work` in a child process and tells whether it returned true within `limit`
// (scaled by timeScale()); a child still running then is killed. For code that could
// block for good, such as a read of a pipe.
bool endsWithin(std::chrono::seconds limit, const std::function<bool()>& work);

// How many times longer than on this machine's own processor things may take where the
// tests run under an emulator: QUORVANE_TEST_TIME_SCALE (scripts/test_arm64.sh sets
// it), 1 when unset. Scales only how long a test waits, or how much time it gives the
// program, never a bound the test asserts the program keeps.
int timeScale();

// Waits until `condition` holds, asking every `every`, for at most `limit` (scaled by
// timeScale()); whether it held. A test waits with it for exactly what it then asserts.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds every = std::chrono::milliseconds(20));

// Lines of a text, without their newlines.
std::vector<std::string> splitLines(std::string_view text);

// The bytes of heap this process has in use now, as its allocator counts them (the
// sanitizer's under AddressSanitizer, else the C library's): the difference of two
// readings is what was allocated between them and not yet freed.
std::size_t heapInUse();

}  // namespace quorvane::testing
