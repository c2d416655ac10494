/*
 * Sets up and clears away what tests need: folders, environment variables, files and child
 * processes, and waits with a limit. ScopedEnv changes this process's own environment, which
 * runProcess copies and timeScale reads at each call, so an override reaches both while in scope.
 * endsWithin, and runUnprivileged when root, run a callable in a forked copy and get back just its
 * exit status, so whatever else it changes in memory is lost. endsWithin and eventually stretch
 * their limits by timeScale.
 */
#include "support/test_support.h"

#include <dirent.h>
#include <malloc.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's allocator interface, whose header GCC does not install.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "base/text.h"

extern char** environ;

namespace quorvane::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the six X in place, so the same string
  // then holds the folder's real name.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quorvane-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    std::abort();
  }
  path_ = pattern;
}

namespace {

// Opens the folder `name` inside `parent`, giving it back its permissions first when a
// test took them away.
int openFolderAt(int parent, const char* name) {
  // O_NOFOLLOW refuses a symbolic link, so the removal cannot wander out of the test's tree.
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES && ::fchmodat(parent, name, 0755, 0) == 0) {
    fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  return fd;
}

// Removes everything inside the folder open at `fd` and closes it: down into each
// sub-folder and back up through "..", holding one descriptor and the names on the way,
// so that neither the stack, the descriptors nor a path's length limit how deep a test's
// tree may go.
void emptyFolder(int fd) {
  std::vector<std::string> down;  // the folders entered below the first, in order
  while (fd >= 0) {
    // closedir also closes the descriptor given to fdopendir, so it gets a duplicate and fd stays
    // usable. The duplicate shares fd's read position, which an earlier round may have moved,
    // hence the rewind.
    DIR* listing = ::fdopendir(::dup(fd));
    std::string sub;
    if (listing != nullptr) {
      ::rewinddir(listing);
      while (const dirent* e = ::readdir(listing)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // A link to a folder is not followed and so counts as a plain entry: the link is unlinked,
        // its target left alone.
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
          sub = e->d_name;
          break;
        }
        ::unlinkat(fd, e->d_name, 0);
      }
      ::closedir(listing);
    }
    if (!sub.empty()) {
      int next = openFolderAt(fd, sub.c_str());
      if (next >= 0) {
        ::close(fd);
        fd = next;
        down.push_back(sub);
        continue;
      }
      // Cannot be entered: removed as it is if empty, else given up (and not tried again).
      if (::unlinkat(fd, sub.c_str(), AT_REMOVEDIR) != 0) {
        ::close(fd);
        return;
      }
      continue;
    }
    if (down.empty()) {
      ::close(fd);
      return;
    }
    // The emptied folder can only be removed by name from its parent. With down at {"a", "b"}, b
    // was just emptied: this opens a, removes "b" there and goes on emptying a. If ".." cannot be
    // opened, fd becomes -1 and the loop ends.
    int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ::unlinkat(parent, down.back().c_str(), AT_REMOVEDIR);
    down.pop_back();
    fd = parent;
  }
}

}  // namespace

TempDir::~TempDir() {
  // Tests make folders unreadable on purpose, and nest them deeper than a path can name.
  ::chmod(path_.c_str(), 0755);
  // emptyFolder takes over the descriptor; after a failed open it gets -1 and does nothing.
  emptyFolder(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  ::rmdir(path_.c_str());
}

std::string TempDir::operator/(std::string_view relative) const { return path_ + "/" + std::string(relative); }

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied, since setenv may invalidate the pointer. old_ stays empty for a variable that was
  // unset, which the destructor tells apart from one set to an empty string.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

void writeTestFile(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!f) {
    ADD_FAILURE() << "cannot write " << path;
    std::abort();
  }
}

std::string readTestFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a dangling symbolic link exists too.
  return ::lstat(path.c_str(), &st) == 0;
}

void setModTime(const std::string& path, int64_t nanos) {
  struct timespec times[2];
  // For example, 1'500'000'000 becomes 1 second and 500'000'000 nanoseconds.
  times[0].tv_sec = times[1].tv_sec = nanos / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = nanos % 1'000'000'000;
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) ADD_FAILURE() << "utimensat " << path;
}

mode_t fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) ADD_FAILURE() << "stat " << path;
  return st.st_mode & 07777;
}

// The first word of argv must be a path: execve does not search PATH, and it resolves a relative
// path after the change to workingDir.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::optional<std::string>>& env,
                         const std::string& workingDir) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  // Build the child's environment before fork: only async-signal-safe calls after it.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string_view::npos) vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [k, v] : env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  // These point into envStrings and argvCopy, which must not grow once the pointers are taken:
  // growth would move the strings.
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& s : argvCopy) args.push_back(s.data());
  args.push_back(nullptr);

  pid_t pid = ::fork();
  // dup2 leaves close-on-exec off on the copies, so the program keeps its standard streams while
  // the original pipe ends close at exec.
  if (pid == 0) {
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    if (!workingDir.empty() && ::chdir(workingDir.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ProcessResult result;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  // Both pipes are read as data arrives: reading one to its end first could block for good once
  // the child fills the other. The loop ends when both report end of file, which needs the
  // parent's write ends closed above.
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll ignores the negative descriptor of a finished pipe. A hang-up can come without
      // POLLIN, so any event leads to a read, which then reports the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[8192];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool runUnprivileged(const std::function<bool()>& check) {
  if (::geteuid() != 0) return check();
  pid_t pid = ::fork();
  if (pid == 0) {
    constexpr uid_t nobody = 65534;
    // The groups go first, since setuid gives up the right to change them. A failed step exits
    // with 2, which the parent reads as false.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void makeNestedFolders(const std::string& folder, int depth, const std::string& file) {
  ASSERT_EQ(::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST, true) << folder;
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0) << folder;
  // Depth 2 with file "f" gives folder/d/d/f; depth 0 puts it straight into folder. No "d" may
  // exist there yet, though folder itself may.
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(dir, "d", 0755), 0);
    int sub = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    ASSERT_GE(sub, 0);
    dir = sub;
  }
  int fd = ::openat(dir, file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ::close(dir);
  ASSERT_GE(fd, 0);
  ::close(fd);
}

bool endsWithin(std::chrono::seconds limit, const std::function<bool()>& work) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(work() ? 0 : 1);
  // A limit of 5 seconds with a timeScale() of 4 allows 20.
  const auto deadline = std::chrono::steady_clock::now() + limit * timeScale();
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> splitLines(std::string_view text) { return splitEnded(text, '\n'); }

int timeScale() {
  const char* value = std::getenv("QUORVANE_TEST_TIME_SCALE");
  int scale = value != nullptr ? std::atoi(value) : 1;
  // atoi gives 0 for text without a leading number, so "abc", "0" and "-2" give 1, while "4" gives
  // 4: a limit is never shortened.
  return scale > 1 ? scale : 1;
}

std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;  // small blocks in use, and those mapped on their own
#endif
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds every) {
  const auto end = std::chrono::steady_clock::now() + limit * timeScale();
  while (!condition()) {
    // One last look after the deadline, as the condition may have come true during the sleep.
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace quorvane::testing
