#include "boot/systemd_unit.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/quote.h"
#include "base/text.h"

extern char** environ;

namespace quorvane::boot {
namespace {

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

}  // namespace

ErrorOr<CommandOutput> runCollecting(const std::string& program, const std::vector<std::string>& args) {
  const std::string* path = &program;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sysError("pipe", "", errno));
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

  SpawnActions actions;
  if (!actions.ok() || ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
      ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO) != 0 ||
      ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDERR_FILENO) != 0) {
    return fail(errorf("{}: cannot prepare the child's descriptors", program));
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
  auto output = readUpTo(readEnd.get(), SIZE_MAX, program + "'s output");
  result.output = output ? std::move(*output) : output.error().message();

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

namespace {

// Runs systemctl with `args` and waits for it (see runCollecting).
ErrorOr<CommandOutput> runSystemctl(const std::vector<std::string>& args) {
  auto path = lookPath("systemctl");
  if (!path) return fail(Error("\"systemctl\" not found on the search path"));
  return runCollecting(*path, args);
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
Status checkWritable(const UnitSpec& spec) {
  if (!spec.exe.starts_with('/') || spec.exe.find('\0') != std::string::npos) {
    return fail(errorf("the program's path {} cannot be written into a unit", quote(spec.exe)));
  }
  for (const auto& [name, value] : spec.env) {
    if (!validVariableName(name) || !validUtf8(value) || value.find('\0') != std::string::npos) {
      return fail(errorf("the variable {} cannot be written into a unit", quote(name)));
    }
  }
  return {};
}

// The ExecStart command. The daemon's own process waits for the executable (on a card
// that may be mounted late, or gone): a wait in ExecStartPre would keep the unit
// "starting", and whatever is ordered after it waiting, for as long as the card is
// missing. The shell gets the path as its first argument, never as script text, and
// becomes the daemon with exec, so that systemd's signals reach the daemon itself.
std::string startCommand(const std::string& exe) {
  return "/bin/sh -c 'until [ -x \"$$1\" ]; do sleep 5; done; exec \"$$1\" daemon' sh " + quoted(exe, true);
}

// True for a program path systemd takes as it is: UTF-8 without a quote, a backslash or
// a control character, which systemd would refuse in a program's name.
bool usableAsProgram(std::string_view path) {
  if (!validUtf8(path)) return false;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || ch == '"' || ch == '\'' || ch == '\\') return false;
  }
  return true;
}

// True for a path component that systemd's path handling would fold away or refuse.
bool oddComponent(std::string_view c) { return c == "." || c == ".."; }

// systemd's longest unit name.
constexpr std::size_t maxUnitName = 255;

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

std::string systemdEscapePath(std::string_view path) {
  // Components joined with "-" (repeated and outer slashes count for nothing); within
  // them every byte but letters, digits, ":", "_" and "." as \xNN, and a leading "."
  // too, so that no unit name starts with one.
  std::string out;
  for (std::string_view rest = path; !rest.empty();) {
    auto slash = rest.find('/');
    std::string_view component = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (component.empty()) continue;
    if (!out.empty()) out += '-';
    for (char ch : component) {
      auto c = static_cast<unsigned char>(ch);
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      const bool plain = alnum || ch == ':' || ch == '_' || (ch == '.' && !out.empty());
      if (plain) {
        out += ch;
      } else {
        out += fmt::format("\\x{:02x}", c);
      }
    }
  }
  return out.empty() ? "-" : out;
}

std::vector<std::string> mountUnitsFor(const std::vector<std::string>& paths) {
  std::vector<std::string> units;
  for (const std::string& path : paths) {
    if (!path.starts_with('/') || path.find('\0') != std::string::npos) continue;
    std::vector<std::string_view> components;
    bool usable = true;
    for (std::string_view rest = path; !rest.empty();) {
      auto slash = rest.find('/');
      std::string_view c = rest.substr(0, slash);
      if (oddComponent(c)) usable = false;
      if (!c.empty()) components.push_back(c);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (!usable) continue;
    std::string prefix;
    for (std::string_view c : components) {
      prefix += '/';
      prefix += c;
      std::string name = systemdEscapePath(prefix) + ".mount";
      if (name.size() > maxUnitName) break;  // systemd has no unit of that name, nor below
      if (std::ranges::find(units, name) == units.end()) units.push_back(std::move(name));
    }
  }
  return units;
}

std::string unitText(const UnitSpec& spec) {
  std::string environment;
  for (const auto& [name, value] : spec.env) {
    if (!environment.empty()) environment += '\n';
    // Variables are not substituted in Environment=, so "$" stays as it is.
    environment += "Environment=" + quoted(name + "=" + value, false);
  }
  std::string mounts;
  for (const std::string& unit : mountUnitsFor(spec.mountsFor)) mounts += " " + unit;
  // multi-user.target pulls the daemon in without waiting for it: with the default
  // dependencies a target is ordered after every unit it wants, and this one is
  // ordered after the cards' mounts, so a card that never appears would hold up the
  // boot until its mount gave up. The dependencies a service has by default are
  // written out instead. After= (not Requires=) on the mounts: a card that fails to
  // mount must not keep the daemon from starting once it is there, and being ordered
  // after the mounts makes systemd end the daemon before it unmounts the cards. A
  // mount unit that does not exist orders nothing.
  return fmt::format(
      "[Unit]\n"
      "Description=Quorvane: syncs game saves\n"
      "DefaultDependencies=no\n"
      "Requires=sysinit.target\n"
      "After=sysinit.target basic.target network-online.target local-fs.target{0}\n"
      "Conflicts=shutdown.target\n"
      "Before=shutdown.target\n"
      "\n"
      "[Service]\n"
      "ExecStart={1}\n"
      "{2}\n"
      "Restart=always\n"
      "RestartSec=30\n"
      // Next to an emulator in 1 GB, the kernel ends a pass before the game.
      "OOMScoreAdjust=500\n"
      "Nice=10\n"
      "IOSchedulingClass=idle\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      mounts, startCommand(spec.exe), environment);
}

namespace {

// The system's service manager or the user's: what their systemctl calls start with and
// which unit text they are given.
struct Manager {
  std::vector<std::string> scope;  // empty, or {"--user"}
  std::string (*text)(const UnitSpec&);
};

const Manager systemManager{{}, unitText};
const Manager userManager{{"--user"}, userUnitText};

std::vector<std::string> withScope(const Manager& m, std::vector<std::string> args) {
  args.insert(args.begin(), m.scope.begin(), m.scope.end());
  return args;
}

bool installedAs(const Manager& m, const std::string& folder, const UnitSpec& spec) {
  auto text = readFile(unitPath(folder));
  if (!text || *text != m.text(spec)) return false;
  // Written is not enabled: an install cut short (the app left, the power gone)
  // leaves the file behind without systemd ever having taken it.
  auto enabled = runSystemctl(withScope(m, {"is-enabled", std::string(unitName)}));
  return enabled && enabled->exitStatus == 0 && enabled->output.substr(0, enabled->output.find('\n')) == "enabled";
}

Status installAs(const Manager& m, const std::string& folder, const UnitSpec& spec) {
  // Written under a temporary name and renamed, so that systemd never reads half a
  // unit, not even after a power loss in the middle of the write.
  if (auto checked = checkWritable(spec); !checked) return checked;
  if (!m.scope.empty()) {
    // The user's unit folder need not exist before the first user unit.
    if (auto made = makeDirs(folder, 0755); !made) return made;
  }
  std::string path = unitPath(folder);
  if (auto written = replaceFile(path, path + ".tmp", m.text(spec), 0644); !written) return written;
  ::chmod(path.c_str(), 0644);  // whatever the umask took away; systemd reads it either way
  Status enabled = runStep("daemon-reload", withScope(m, {"daemon-reload"}));
  if (enabled) enabled = runStep("enable", withScope(m, {"enable", "--now", std::string(unitName)}));
  if (!enabled) {
    // Nothing half set up stays behind for systemd to find at the next boot.
    ::unlink(path.c_str());
    syncDir(folder);
  }
  return enabled;
}

Status removeAs(const Manager& m, const std::string& folder) {
  // Stopped and disabled first, so that systemd lets go of the unit it still runs; a
  // unit it never knew makes "disable" fail, which changes nothing here.
  (void)runSystemctl(withScope(m, {"disable", "--now", std::string(unitName)}));
  std::string path = unitPath(folder);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove", path, errno));
  syncDir(folder);
  return runStep("daemon-reload", withScope(m, {"daemon-reload"}));
}

}  // namespace

std::string userUnitText(const UnitSpec& spec) {
  std::string environment;
  for (const auto& [name, value] : spec.env) {
    if (!environment.empty()) environment += '\n';
    environment += "Environment=" + quoted(name + "=" + value, false);
  }
  // The user's manager starts it with the session (default.target) and ends it with
  // the session; it knows no shutdown ordering of its own to write out. No
  // OOMScoreAdjust: a user may only raise it, and a PC has the memory.
  return fmt::format(
      "[Unit]\n"
      "Description=Quorvane: syncs game saves\n"
      "\n"
      "[Service]\n"
      "ExecStart={0}\n"
      "{1}\n"
      "Restart=always\n"
      "RestartSec=30\n"
      "Nice=10\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      startCommand(spec.exe), environment);
}

bool installedIn(const std::string& folder, const UnitSpec& spec) { return installedAs(systemManager, folder, spec); }

Status installIn(const std::string& folder, const UnitSpec& spec) { return installAs(systemManager, folder, spec); }

Status removeIn(const std::string& folder) { return removeAs(systemManager, folder); }

bool userInstalledIn(const std::string& folder, const UnitSpec& spec) { return installedAs(userManager, folder, spec); }

Status userInstallIn(const std::string& folder, const UnitSpec& spec) { return installAs(userManager, folder, spec); }

Status userRemoveIn(const std::string& folder) { return removeAs(userManager, folder); }

void userRestart() { (void)runSystemctl({"--user", "restart", std::string(unitName)}); }

bool userSupportedWith(const char* runtimeDir) {
  // The user's manager keeps its socket folder in $XDG_RUNTIME_DIR while it runs; root
  // has the system's manager instead.
  if (runtimeDir == nullptr || *runtimeDir != '/' || ::geteuid() == 0) return false;
  return lookPath("systemctl").has_value() && isDirectory(joinPath(runtimeDir, "systemd"));
}

std::string userUnitFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && *config == '/') return joinPath(config, "systemd/user");
  const char* home = std::getenv("HOME");
  return joinPath(home != nullptr && *home == '/' ? home : "/", ".config/systemd/user");
}

bool supportedUnder(const std::string& root) {
  struct stat st {};
  const std::string runtime = joinPath(root, "run/systemd/system");
  return ::geteuid() == 0 && lookPath("systemctl").has_value() && ::stat(runtime.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

bool Supported() { return supportedUnder("/"); }

bool Installed(const UnitSpec& spec) { return installedIn(std::string(unitFolder), spec); }

Status Install(const UnitSpec& spec) { return installIn(std::string(unitFolder), spec); }

void Restart() { (void)runSystemctl({"restart", std::string(unitName)}); }

}  // namespace quorvane::boot
