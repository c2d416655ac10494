/*
 * Runs a function in a forked child and brings its string back through a pipe. The parent reads to
 * the end of the pipe before it waits: a child whose answer exceeds the pipe's buffer blocks in
 * write until someone reads, so waiting first would hang both. tryInChild adds a one-byte mark to
 * carry success or failure over the same pipe.
 */
#include "base/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/files.h"
#include "base/unique_fd.h"

namespace quorvane {
namespace {

[[noreturn]] void childMain(const std::function<std::string()>& work, pid_t parent, UniqueFd answer) {
  // A daemon stopped mid-pass takes its pass along, as when the pass ran in it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before prctl took effect, and then no signal would come; a changed
  // parent id shows that.
  if (::getppid() != parent) ::_exit(1);
  std::string out = work();
  ::_exit(writeAll(answer.get(), out) == 0 ? 0 : 1);
}

Status waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(sysError("waitpid", "the child", errno));
  }
  if (WIFSIGNALED(status)) {
    return fail(errorf("the child was ended by signal {} ({})", WTERMSIG(status), ::strsignal(WTERMSIG(status))));
  }
  if (WEXITSTATUS(status) != 0) return fail(errorf("the child ended with status {}", WEXITSTATUS(status)));
  return {};
}

}  // namespace

ErrorOr<std::string> runInChild(const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sysError("pipe", "the child's answer", errno));
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(sysError("fork", "the child", errno));
  if (pid == 0) {
    readEnd.reset();
    childMain(work, parent, std::move(writeEnd));
  }
  writeEnd.reset();  // the end of the child's answer is then the end of the pipe
  auto answer = readUpTo(readEnd.get(), SIZE_MAX, "the child's answer");
  auto ended = waitFor(pid);
  // How the child ended counts first: a crash can leave a cut-off answer that was read without
  // error.
  if (!ended) return fail(ended.error());
  if (!answer) return fail(answer.error());
  return answer;
}

ErrorOr<std::string> tryInChild(const std::function<ErrorOr<std::string>()>& work) {
  // The first byte tells a value from an error's message.
  auto answer = runInChild([&] {
    auto done = work();
    // A value "abc" travels as "=abc" and an error "no room" as "!no room", so an empty value
    // still arrives as one byte.
    return done ? "=" + *done : "!" + done.error().message();
  });
  if (!answer) return answer;
  if (answer->starts_with('=')) return answer->substr(1);
  if (answer->starts_with('!')) return fail(Error(answer->substr(1)));
  return fail(Error("the child answered with something else"));
}

}  // namespace quorvane
