#include "service/service.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/quote.h"

extern char** environ;

namespace quorvane::service {
namespace {

struct CommandOutput {
  int exitStatus = -1;  // -1 when the child was ended by a signal
  int signal = 0;
  std::string output;  // standard output and standard error, interleaved as written
};

// posix_spawn_file_actions_t that is destroyed on every way out.
class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Runs systemctl with `args` and waits for it, collecting both outputs through one
// pipe so that they keep the order in which the child wrote them. Fails only when the
// child cannot be started; a non-zero exit is part of the result.
Result<CommandOutput> runSystemctl(const std::vector<std::string>& args) {
  auto path = lookPath("systemctl");
  if (!path) return fail(Error("\"systemctl\" not found on the search path"));

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sysError("pipe", "", errno));
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

  SpawnActions actions;
  if (!actions.ok() || ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
      ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO) != 0 ||
      ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDERR_FILENO) != 0) {
    return fail(Error("systemctl: cannot prepare the child's descriptors"));
  }

  std::vector<std::string> argvStrings{*path};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (int err = ::posix_spawn(&pid, path->c_str(), actions.get(), nullptr, argv.data(), environ); err != 0) {
    return fail(sysError("start", *path, err));
  }
  // Only the child may hold the write end now, so the read below ends when it exits.
  writeEnd.reset();
  CommandOutput result;
  result.output = readToEnd(readEnd.get());

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(sysError("wait for", *path, errno));
  }
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// Runs "systemctl <args>"; a failure to start or a non-zero exit becomes
// "systemctl <step>: <what went wrong>: <the command's output>".
Status runStep(std::string_view step, const std::vector<std::string>& args) {
  auto ran = runSystemctl(args);
  if (!ran) return fail(errorf("systemctl {}: {}: {}", step, ran.error().message(), ""));
  if (ran->exitStatus == 0) return {};
  std::string why = ran->exitStatus > 0 ? fmt::format("exit status {}", ran->exitStatus)
                                        : fmt::format("killed by signal {}", ran->signal);
  return fail(errorf("systemctl {}: {}: {}", step, why, ran->output));
}

std::string unitPath(const std::string& folder) { return joinPath(folder, unitName); }

// The unit is read line by line and its start check runs the path inside a shell's
// single quotes: a line break in any value would add directives of its own, and a
// quote, backslash or per-cent sign (a systemd specifier) in the path would change
// the commands run as root. Such values are refused rather than written.
Status checkWritable(const std::string& exe, const std::map<std::string, std::string>& env) {
  constexpr std::string_view lineBreaks("\n\r\0", 3);
  constexpr std::string_view unsafeInPath("\n\r\0'\"\\%", 7);
  if (exe.find_first_of(unsafeInPath) != std::string::npos) {
    return fail(errorf("the program's path {} cannot be written into a unit", quote(exe)));
  }
  for (const auto& [name, value] : env) {
    if (name.find_first_of(lineBreaks) != std::string::npos || name.find('=') != std::string::npos ||
        value.find_first_of(lineBreaks) != std::string::npos) {
      return fail(errorf("the variable {} cannot be written into a unit", quote(name)));
    }
  }
  return {};
}

}  // namespace

std::optional<std::string> lookPath(std::string_view name) {
  const char* pathEnv = std::getenv("PATH");
  std::string_view dirs = pathEnv ? pathEnv : "";
  for (;;) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty element of PATH stands for the current folder.
    std::string candidate = joinPath(dir.empty() ? "." : dir, name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

std::string unitText(const std::string& exe, const std::map<std::string, std::string>& env) {
  std::string environment;
  for (const auto& [name, value] : env) {
    if (!environment.empty()) environment += '\n';
    environment += fmt::format("Environment={}={}", name, value);
  }
  // The start waits for the executable because it may live on an SD card that is
  // mounted after systemd starts the unit; without a start time-out that wait can last.
  return fmt::format(
      "[Unit]\n"
      "Description=Quorvane: syncs game saves\n"
      "After=network-online.target local-fs.target\n"
      "\n"
      "[Service]\n"
      "ExecStartPre=/bin/sh -c 'until [ -x \"{0}\" ]; do sleep 5; done'\n"
      "ExecStart={0} daemon\n"
      "{1}\n"
      "Restart=always\n"
      "RestartSec=30\n"
      "TimeoutStartSec=infinity\n"
      "Nice=10\n"
      "IOSchedulingClass=idle\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      exe, environment);
}

bool installedIn(const std::string& folder, const std::string& exe) {
  auto text = readFile(unitPath(folder));
  return text && text->find(exe + " daemon") != std::string::npos;
}

Status installIn(const std::string& folder, const std::string& exe, const std::map<std::string, std::string>& env) {
  // Written under a temporary name and renamed, so that systemd never reads half a
  // unit, not even after a power loss in the middle of the write.
  if (auto checked = checkWritable(exe, env); !checked) return checked;
  std::string path = unitPath(folder);
  if (auto written = replaceFile(path, path + ".tmp", unitText(exe, env), 0644); !written) return written;
  ::chmod(path.c_str(), 0644);  // whatever the umask took away; systemd reads it either way
  if (auto reloaded = runStep("daemon-reload", {"daemon-reload"}); !reloaded) return reloaded;
  return runStep("enable", {"enable", "--now", std::string(unitName)});
}

bool Supported() { return ::geteuid() == 0 && lookPath("systemctl").has_value(); }

bool Installed(const std::string& exe) { return installedIn(std::string(unitFolder), exe); }

Status Install(const std::string& exe, const std::map<std::string, std::string>& env) {
  return installIn(std::string(unitFolder), exe, env);
}

void Restart() { (void)runSystemctl({"restart", std::string(unitName)}); }

}  // namespace quorvane::service
