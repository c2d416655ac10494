#include "boot/background.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"

namespace quorvane::boot {
namespace {

// `text` as one shell word that the shell reads back byte for byte.
std::string shellQuoted(std::string_view text) {
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out.push_back(ch);
    }
  }
  out += '\'';
  return out;
}

bool shellName(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

constexpr std::string_view blockBegin = "# >>> quorvane: syncs game saves in the background (the Quorvane app writes this block)\n";
constexpr std::string_view blockEnd = "# <<< quorvane\n";

// `script` without any block of ours (an app cut short may have left a begin line
// without its end: everything from it on is ours then).
std::string withoutBlock(std::string script) {
  for (;;) {
    auto begin = script.find(blockBegin);
    if (begin == std::string::npos) return script;
    auto end = script.find(blockEnd, begin);
    script.erase(begin, end == std::string::npos ? std::string::npos : end + blockEnd.size() - begin);
  }
}

// `script` with `block` right below its "#!" line (or first, when it has none).
std::string withBlock(const std::string& script, const std::string& block) {
  if (script.empty()) return "#!/bin/sh\n" + block;
  if (!script.starts_with("#!")) return block + script;
  auto eol = script.find('\n');
  if (eol == std::string::npos) return script + "\n" + block;
  return script.substr(0, eol + 1) + block + script.substr(eol + 1);
}

// The text of a file, empty when there is none.
ErrorOr<std::string> readOrEmpty(const std::string& path) {
  auto text = readFile(path);
  if (!text && hasErrno(text.error(), ENOENT)) return std::string();
  return text;
}

// True when some process runs `exe` as the daemon (see stopDaemons).
bool daemonRuns(const std::string& exe, const std::string& procDir);

// Starts the daemon now as the boot would, unless one of `spec.exe` already runs: a
// second loop would run a second daemon for good.
Status startNow(const UnitSpec& spec) {
  if (daemonRuns(spec.exe, "/proc")) return {};
  auto text = hookText(spec, "");
  if (!text) return fail(text.error());
  auto ran = runCollecting("/bin/sh", {"-c", *text, "sh", "start"});
  if (!ran) return fail(ran.error());
  if (ran->exitStatus != 0) return fail(errorf("starting the daemon: exit status {}: {}", ran->exitStatus, ran->output));
  return {};
}

// Writes `text` to `path` atomically with `mode`.
Status writeScript(const std::string& path, const std::string& text, mode_t mode) {
  if (auto written = replaceFile(path, path + ".tmp", text, mode); !written) return written;
  ::chmod(path.c_str(), mode);  // whatever the umask took away: the system runs it
  return {};
}

bool isDaemonOf(const std::vector<std::string>& args, const std::string& exe) {
  for (std::size_t i = 0; i < 2 && i + 1 < args.size(); ++i) {
    if (args[i] == exe && args[i + 1] == "daemon") return true;
  }
  return false;
}

// The processes (other than this one) running `exe` as the daemon.
std::vector<pid_t> daemonsOf(const std::string& exe, const std::string& procDir) {
  std::vector<pid_t> pids;
  auto entries = listDir(procDir);
  if (!entries) return pids;
  for (const DirEntry& e : *entries) {
    if (e.name.empty() || e.name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = readFile(joinPath(joinPath(procDir, e.name), "cmdline"));
    if (!cmdline) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(e.name));
    if (pid != ::getpid() && isDaemonOf(splitCommandLine(*cmdline), exe)) pids.push_back(pid);
  }
  return pids;
}

bool daemonRuns(const std::string& exe, const std::string& procDir) { return !daemonsOf(exe, procDir).empty(); }

class SystemUnit final : public Background {
 public:
  SystemUnit(std::string folder, std::string root) : folder_(std::move(folder)), root_(std::move(root)) {}
  Readiness State() const override { return supportedUnder(root_) ? Readiness::ready : Readiness::unavailable; }
  bool Installed(const UnitSpec& spec) const override { return installedIn(folder_, spec); }
  Status Install(const UnitSpec& spec) override { return installIn(folder_, spec); }
  Status Remove() override { return removeIn(folder_); }
  void Restart() override { boot::Restart(); }

 private:
  std::string folder_, root_;
};

class UserUnit final : public Background {
 public:
  UserUnit(std::string folder, std::string runtimeDir) : folder_(std::move(folder)), runtime_(std::move(runtimeDir)) {}
  Readiness State() const override {
    return userSupportedWith(runtime_.c_str()) ? Readiness::ready : Readiness::unavailable;
  }
  bool Installed(const UnitSpec& spec) const override { return userInstalledIn(folder_, spec); }
  Status Install(const UnitSpec& spec) override { return userInstallIn(folder_, spec); }
  Status Remove() override { return userRemoveIn(folder_); }
  void Restart() override { userRestart(); }

 private:
  std::string folder_, runtime_;
};

class BootScriptBlock final : public Background {
 public:
  BootScriptBlock(std::string script, std::string exe) : script_(std::move(script)), exe_(std::move(exe)) {}

  Readiness State() const override { return isDirectory(dirName(script_)) ? Readiness::ready : Readiness::unavailable; }

  bool Installed(const UnitSpec& spec) const override {
    auto text = readFile(script_);
    auto block = blockFor(spec);
    if (!text || !block) return false;
    // Exactly one block, and it is this one.
    return text->find(*block) != std::string::npos && withoutBlock(*text).size() + block->size() == text->size();
  }

  Status Install(const UnitSpec& spec) override {
    auto block = blockFor(spec);
    if (!block) return fail(block.error());
    auto old = readOrEmpty(script_);
    if (!old) return fail(old.error());
    auto st = statPath(script_);
    const mode_t mode = st ? (st->st_mode & 07777) | 0700 : 0755;
    if (auto written = writeScript(script_, withBlock(withoutBlock(*old), *block), mode); !written) return written;
    return startNow(spec);
  }

  Status Remove() override {
    auto old = readOrEmpty(script_);
    if (!old) return fail(old.error());
    std::string rest = withoutBlock(*old);
    if (rest == *old) return {};
    auto st = statPath(script_);
    return writeScript(script_, rest, st ? st->st_mode & 07777 : 0755);
  }

  void Restart() override { stopDaemons(exe_); }

 private:
  static ErrorOr<std::string> blockFor(const UnitSpec& spec) {
    auto text = hookText(spec, "");
    if (!text) return text;
    return std::string(blockBegin) + *text + std::string(blockEnd);
  }

  std::string script_, exe_;
};

class InitScript final : public Background {
 public:
  InitScript(std::string script, std::string stamp, std::string exe)
      : script_(std::move(script)), stamp_(std::move(stamp)), exe_(std::move(exe)) {}

  Readiness State() const override {
    // The scripts' folder may not exist before the first script; the system's own
    // folder above it must.
    if (!isDirectory(dirName(dirName(script_)))) return Readiness::unavailable;
    if (stamp_.empty()) return Readiness::ready;
    return statPath(stamp_) ? Readiness::ready : Readiness::waitsForSetting;
  }

  bool Installed(const UnitSpec& spec) const override {
    auto text = readFile(script_);
    auto wanted = scriptFor(spec);
    return text && wanted && *text == *wanted;
  }

  Status Install(const UnitSpec& spec) override {
    auto text = scriptFor(spec);
    if (!text) return fail(text.error());
    if (auto made = makeDirs(dirName(script_), 0755); !made) return made;
    if (auto written = writeScript(script_, *text, 0755); !written) return written;
    return startNow(spec);
  }

  Status Remove() override {
    if (::unlink(script_.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove", script_, errno));
    syncDir(dirName(script_));
    return {};
  }

  void Restart() override { stopDaemons(exe_); }

 private:
  ErrorOr<std::string> scriptFor(const UnitSpec& spec) const {
    auto text = hookText(spec, stamp_);
    if (!text) return text;
    return "#!/bin/sh\n" + std::string(blockBegin) + *text + std::string(blockEnd);
  }

  std::string script_, stamp_, exe_;
};

class NoBackground final : public Background {
 public:
  Readiness State() const override { return Readiness::unavailable; }
  bool Installed(const UnitSpec&) const override { return false; }
  Status Install(const UnitSpec&) override { return fail(Error("this system cannot run the daemon in the background")); }
  Status Remove() override { return {}; }
  void Restart() override {}
};

}  // namespace

ErrorOr<std::string> hookText(const UnitSpec& spec, std::string_view stamp) {
  if (!spec.exe.starts_with('/') || spec.exe.find('\0') != std::string::npos || stamp.find('\0') != std::string::npos) {
    return fail(errorf("the program's path {} cannot be written into a boot script", spec.exe));
  }
  std::string exports;
  for (const auto& [name, value] : spec.env) {
    if (!shellName(name) || value.find('\0') != std::string::npos) {
      return fail(errorf("the variable {} cannot be written into a boot script", name));
    }
    exports += "  export " + name + "=" + shellQuoted(value) + "\n";
  }
  std::string stampLine = stamp.empty() ? "" : "  : > " + shellQuoted(stamp) + "\n";
  // In a subshell sent to the background with every output let go: the boot goes on at
  // once, and nothing waits on a pipe the loop holds. The loop ends by itself once the
  // program is gone.
  return "[ \"$1\" = stop ] || (\n" + stampLine + "  exe=" + shellQuoted(spec.exe) + "\n" + exports +
         "  while [ -x \"$exe\" ]; do \"$exe\" daemon; sleep 10; done\n"
         ") </dev/null >/dev/null 2>&1 &\n";
}

void stopDaemons(const std::string& exe, const std::string& procDir) {
  for (pid_t pid : daemonsOf(exe, procDir)) ::kill(pid, SIGTERM);
}

std::unique_ptr<Background> systemUnit(std::string folder, std::string root) {
  return std::make_unique<SystemUnit>(std::move(folder), std::move(root));
}

std::unique_ptr<Background> userUnit(std::string folder, std::string runtimeDir) {
  return std::make_unique<UserUnit>(std::move(folder), std::move(runtimeDir));
}

std::unique_ptr<Background> bootScriptBlock(std::string script, std::string exe) {
  return std::make_unique<BootScriptBlock>(std::move(script), std::move(exe));
}

std::unique_ptr<Background> initScript(std::string script, std::string bootStamp, std::string exe) {
  return std::make_unique<InitScript>(std::move(script), std::move(bootStamp), std::move(exe));
}

std::unique_ptr<Background> noBackground() { return std::make_unique<NoBackground>(); }

}  // namespace quorvane::boot
