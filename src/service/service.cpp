#include "service/service.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/quote.h"
#include "base/text.h"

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

// ---- systemd's quoting ------------------------------------------------------------
//
// A unit line goes through three readers: systemd expands "%" specifiers in the whole
// value, then splits it into words, undoing double quotes and C escapes; at start, the
// arguments of a command (not its program path) have "$" variables substituted. Each
// text is written so that all three hand back exactly the original bytes.

// `text` in double quotes with C escapes for what the splitter would take otherwise
// (quotes, backslashes, line breaks and every other control character), "%" doubled
// and, when `dollar`, "$" doubled. Bytes that are not UTF-8 are escaped too, since
// systemd ignores a line that is not clean UTF-8 but takes \xNN in an argument.
std::string quoted(std::string_view text, bool dollar) {
  const bool utf8 = validUtf8(text);
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '%': out += "%%"; break;
      case '$': out += dollar ? "$$" : "$"; break;
      default:
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && !utf8)) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out += '"';
  return out;
}

// systemd takes a program path only when it is clean UTF-8 without control
// characters, quotes or backslashes ("Executable name contains special characters").
bool usableAsProgram(std::string_view path) {
  if (!validUtf8(path)) return false;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || ch == '"' || ch == '\'' || ch == '\\') return false;
  }
  return true;
}

bool validVariableName(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// What systemd cannot carry at all: a path that is not absolute or holds a NUL, a
// variable name that is no name, and a value that is not UTF-8 or holds a NUL
// (systemd drops such an assignment, and the daemon would run with other settings
// than the app).
Status checkWritable(const std::string& exe, const std::map<std::string, std::string>& env) {
  if (!exe.starts_with('/') || exe.find('\0') != std::string::npos) {
    return fail(errorf("the program's path {} cannot be written into a unit", quote(exe)));
  }
  for (const auto& [name, value] : env) {
    if (!validVariableName(name) || !validUtf8(value) || value.find('\0') != std::string::npos) {
      return fail(errorf("the variable {} cannot be written into a unit", quote(name)));
    }
  }
  return {};
}

// The ExecStart command: the program quoted as it is; a path that systemd refuses as a
// program name is handed to a shell as its argument instead, never as script text.
std::string startCommand(const std::string& exe) {
  if (usableAsProgram(exe)) return quoted(exe, false) + " daemon";
  return "/bin/sh -c 'exec \"$$1\" daemon' sh " + quoted(exe, true);
}

}  // namespace

std::string commandLine(const std::string& exe, const std::vector<std::string>& args) {
  std::string quotedArgs;
  for (const std::string& a : args) quotedArgs += " " + quoted(a, true);
  if (usableAsProgram(exe)) return quoted(exe, false) + quotedArgs;
  return "/bin/sh -c 'exec \"$$@\"' sh " + quoted(exe, true) + quotedArgs;
}

std::optional<std::string> lookPath(std::string_view name) {
  const char* pathEnv = std::getenv("PATH");
  std::string_view dirs = pathEnv ? pathEnv : "";
  for (;;) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty or relative element would name whatever folder root happens to be in:
    // only absolute folders are searched.
    if (dir.starts_with('/')) {
      std::string candidate = joinPath(dir, name);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

std::string unitText(const std::string& exe, const std::map<std::string, std::string>& env) {
  std::string environment;
  for (const auto& [name, value] : env) {
    if (!environment.empty()) environment += '\n';
    // Variables are not substituted in Environment=, so "$" stays as it is.
    environment += "Environment=" + quoted(name + "=" + value, false);
  }
  // The start waits for the executable because it may live on an SD card that is
  // mounted after systemd starts the unit; without a start time-out that wait can last.
  // The shell gets the path as its first argument: it never parses it.
  return fmt::format(
      "[Unit]\n"
      "Description=Quorvane: syncs game saves\n"
      "After=network-online.target local-fs.target\n"
      "\n"
      "[Service]\n"
      "ExecStartPre=/bin/sh -c 'until [ -x \"$$1\" ]; do sleep 5; done' sh {0}\n"
      "ExecStart={1}\n"
      "{2}\n"
      "Restart=always\n"
      "RestartSec=30\n"
      "TimeoutStartSec=infinity\n"
      "Nice=10\n"
      "IOSchedulingClass=idle\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      quoted(exe, true), startCommand(exe), environment);
}

bool installedIn(const std::string& folder, const std::string& exe) {
  auto text = readFile(unitPath(folder));
  return text && text->find("\nExecStart=" + startCommand(exe) + "\n") != std::string::npos;
}

Status installIn(const std::string& folder, const std::string& exe, const std::map<std::string, std::string>& env) {
  // Written under a temporary name and renamed, so that systemd never reads half a
  // unit, not even after a power loss in the middle of the write.
  if (auto checked = checkWritable(exe, env); !checked) return checked;
  std::string path = unitPath(folder);
  if (auto written = replaceFile(path, path + ".tmp", unitText(exe, env), 0644); !written) return written;
  ::chmod(path.c_str(), 0644);  // whatever the umask took away; systemd reads it either way
  Status enabled = runStep("daemon-reload", {"daemon-reload"});
  if (enabled) enabled = runStep("enable", {"enable", "--now", std::string(unitName)});
  if (!enabled) {
    // A unit that systemd never took would read as installed from then on (Installed
    // looks at the file alone) and the next start would not try again.
    ::unlink(path.c_str());
    syncDir(folder);
  }
  return enabled;
}

bool Supported() { return ::geteuid() == 0 && lookPath("systemctl").has_value(); }

bool Installed(const std::string& exe) { return installedIn(std::string(unitFolder), exe); }

Status Install(const std::string& exe, const std::map<std::string, std::string>& env) {
  return installIn(std::string(unitFolder), exe, env);
}

void Restart() { (void)runSystemctl({"restart", std::string(unitName)}); }

}  // namespace quorvane::service
