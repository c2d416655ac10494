/*
 * Finds a program on PATH, and runs an X server for as long as its object lives. The constructor
 * starts the server and blocks until its display number has come through a pipe; the destructor
 * stops and reaps it. If no number comes, display_ is left as it was.
 */
#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "base/unique_fd.h"

namespace quorvane::testing {

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  // Empty entries are skipped: "/a::/b" tries /a and /b.
  for (std::size_t i = 0; i <= dirs.size();) {
    std::size_t end = std::min(dirs.find(':', i), dirs.size());
    std::string candidate = dirs.substr(i, end - i) + "/" + name;
    if (end > i && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    i = end + 1;
  }
  return "";
}

Xvfb::Xvfb(const std::string& program, const std::string& fbDir, int width, int height) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return;
  UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  ::fcntl(readEnd.get(), F_SETFD, FD_CLOEXEC);
  std::string fd = std::to_string(writeEnd.get());
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<std::string> argv = {program, "-displayfd", fd, "-screen", "0", screen};
  if (!fbDir.empty()) argv.insert(argv.end(), {"-fbdir", fbDir});
  argv.insert(argv.end(), {"-nolisten", "tcp", "-noreset"});
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDOUT_FILENO);
    ::dup2(devnull, STDERR_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // With the parent's copy closed, a server that dies ends the pipe, and read returns 0 at once
  // instead of the wait running to its deadline.
  writeEnd.reset();
  // The display number arrives once the server accepts connections.
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{readEnd.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(readEnd.get(), &c, 1) != 1) break;
    if (c == '\n') {
      // The newline marks the number as complete: "99" and a newline give ":99".
      display_ = ":" + number;
      break;
    }
    number += c;
  }
}

Xvfb::~Xvfb() {
  // A failed fork leaves -1 here, and kill(-1) would signal every process this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace quorvane::testing
