#include "boot/background.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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
// The end line says what the block's place took beyond the block, so that taking the
// block out gives the user's file back byte for byte: a line break after a first line
// that had none, or the first line of a file that was empty.
constexpr std::string_view endMark = "# <<< quorvane";
constexpr std::string_view endAfterLineBreak = "# <<< quorvane: and the line break above it\n";
constexpr std::string_view endOfEmptyFile = "# <<< quorvane: and the line above it, in a file that was empty\n";
constexpr std::string_view madeFirstLine = "#!/bin/sh\n";

// True for a line our hook text writes (see hookText): what follows a begin line whose
// end line is missing is ours only as far as such lines go.
bool hookLine(std::string_view line) {
  for (std::string_view ours : {"[ \"$1\" = stop ] || (", "[ \"$1\" = start ] || exit 0", "  : > '", "  exe='",
                                "  export ", "  while [ -x \"$exe\" ]; do", ") </dev/null >/dev/null 2>&1"}) {
    if (line.starts_with(ours)) return true;
  }
  return false;
}

// `script` without any block of ours, as it was before the block went in.
std::string withoutBlock(std::string script) {
  for (;;) {
    auto begin = script.find(blockBegin);
    if (begin == std::string::npos) return script;
    auto end = script.find(endMark, begin + blockBegin.size());
    if (end != std::string::npos && (end == 0 || script[end - 1] == '\n')) {
      auto eol = script.find('\n', end);
      eol = eol == std::string::npos ? script.size() : eol + 1;
      const std::string_view endLine = std::string_view(script).substr(end, eol - end);
      if (endLine == endAfterLineBreak && begin > 0 && script[begin - 1] == '\n') --begin;
      script.erase(begin, eol - begin);
      if (endLine == endOfEmptyFile && script == madeFirstLine) script.clear();
      continue;
    }
    // Cut short: the begin line and the lines of ours after it, and not the user's.
    auto at = begin + blockBegin.size();
    while (at < script.size()) {
      auto eol = script.find('\n', at);
      eol = eol == std::string::npos ? script.size() : eol + 1;
      if (!hookLine(std::string_view(script).substr(at, eol - at))) break;
      at = eol;
    }
    script.erase(begin, at - begin);
  }
}

// `script` with `block` (ending in blockEnd) right below its "#!" line, or first when
// it has none.
std::string withBlock(const std::string& script, const std::string& block) {
  const std::string body = block.substr(0, block.size() - blockEnd.size());
  if (script.empty()) return std::string(madeFirstLine) + body + std::string(endOfEmptyFile);
  if (!script.starts_with("#!")) return block + script;
  auto eol = script.find('\n');
  if (eol == std::string::npos) return script + "\n" + body + std::string(endAfterLineBreak);
  return script.substr(0, eol + 1) + block + script.substr(eol + 1);
}

// Where a boot script's text lives: the script itself, or the file it links to, which
// is edited there rather than replaced by a file of our own.
ErrorOr<std::string> scriptTarget(const std::string& script) {
  auto st = lstatPath(script);
  if (!st || !S_ISLNK(st->st_mode)) return script;
  char* resolved = ::realpath(script.c_str(), nullptr);
  if (resolved == nullptr) return fail(sysError("follow the link", script, errno));
  std::string target(resolved);
  std::free(resolved);
  auto targetSt = statPath(target);
  if (!targetSt || !S_ISREG(targetSt->st_mode)) {
    return fail(errorf("{} links to {}, which is not a file that can hold a block", script, target));
  }
  return target;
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

// Writes `text` to `path` atomically with exactly `mode` (whatever the umask takes away).
Status writeText(const std::string& path, const std::string& text, mode_t mode) {
  if (auto written = replaceFile(path, path + ".tmp", text, mode); !written) return written;
  ::chmod(path.c_str(), mode);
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
    // Exactly one block, and it is this one, where Install puts it.
    return *text != withoutBlock(*text) && withBlock(withoutBlock(*text), *block) == *text;
  }

  Status Install(const UnitSpec& spec) override {
    auto block = blockFor(spec);
    if (!block) return fail(block.error());
    auto target = scriptTarget(script_);
    if (!target) return fail(target.error());
    auto old = readOrEmpty(*target);
    if (!old) return fail(old.error());
    // The system runs it through its shell: its mode stays the user's.
    auto st = statPath(*target);
    const mode_t mode = st ? st->st_mode & 07777 : 0755;
    if (auto written = writeText(*target, withBlock(withoutBlock(*old), *block), mode); !written) return written;
    return startNow(spec);
  }

  Status Remove() override {
    auto target = scriptTarget(script_);
    if (!target) return fail(target.error());
    auto old = readOrEmpty(*target);
    if (!old) return fail(old.error());
    std::string rest = withoutBlock(*old);
    if (rest == *old) return {};
    auto st = statPath(*target);
    return writeText(*target, rest, st ? st->st_mode & 07777 : 0755);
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
    if (auto written = writeText(script_, *text, 0755); !written) return written;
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

// The last "system.services=" line of a settings file, which the system reads: where it
// lies in the text (npos when there is none) and the names it lists.
struct ServicesLine {
  std::size_t start = std::string_view::npos, end = std::string_view::npos;
  std::vector<std::string> names;

  bool lists(const std::string& name) const { return std::find(names.begin(), names.end(), name) != names.end(); }
};

ServicesLine servicesLine(std::string_view text) {
  constexpr std::string_view key = "system.services=";
  ServicesLine found;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t eol = text.find('\n', at);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view line = text.substr(at, eol - at);
    if (line.starts_with(key)) {
      found = ServicesLine{.start = at, .end = eol, .names = {}};
      for (std::string_view rest = line.substr(key.size()); !rest.empty();) {
        const auto space = rest.find_first_of(" \t\r");
        if (space != 0) found.names.emplace_back(rest.substr(0, space));
        rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
      }
    }
    at = eol + 1;
  }
  return found;
}

// `text` with `name` in the services list (`enable`) or out of it.
std::string withService(const std::string& text, const std::string& name, bool enable) {
  ServicesLine services = servicesLine(text);
  if (services.lists(name) == enable) return text;
  if (enable) {
    services.names.push_back(name);
  } else {
    std::erase(services.names, name);
  }
  std::string line = "system.services=";
  for (std::size_t i = 0; i < services.names.size(); ++i) line += (i > 0 ? " " : "") + services.names[i];
  if (services.start == std::string::npos) {
    return text + (text.empty() || text.ends_with('\n') ? "" : "\n") + line + "\n";
  }
  return text.substr(0, services.start) + line + text.substr(services.end);
}

class UserService final : public Background {
 public:
  UserService(std::string script, std::string settings, std::vector<std::string> formerHooks, std::string exe)
      : script_(std::move(script)),
        settings_(std::move(settings)),
        former_(std::move(formerHooks)),
        exe_(std::move(exe)) {}

  Readiness State() const override {
    // The services' folder may not exist before the first service; the system's own
    // folder above it must.
    return isDirectory(dirName(dirName(script_))) ? Readiness::ready : Readiness::unavailable;
  }

  bool Installed(const UnitSpec& spec) const override {
    auto text = readFile(script_);
    auto wanted = scriptFor(spec);
    auto settings = readOrEmpty(settings_);
    if (!text || !wanted || *text != *wanted || !settings || !servicesLine(*settings).lists(name())) return false;
    for (const std::string& hook : former_) {
      auto old = readOrEmpty(hook);
      if (old && withoutBlock(*old) != *old) return false;
    }
    return true;
  }

  // The service is in place and enabled before the older hooks give way: a failure
  // leaves the boot with the hook it had, and never a service half set up.
  Status Install(const UnitSpec& spec) override {
    auto text = scriptFor(spec);
    if (!text) return fail(text.error());
    if (auto made = makeDirs(dirName(script_), 0755); !made) return made;
    if (auto written = writeText(script_, *text, 0755); !written) return written;
    if (auto enabled = setEnabled(true); !enabled) {
      ::unlink(script_.c_str());
      return enabled;
    }
    if (auto cleared = clearFormerHooks(); !cleared) return cleared;
    return startNow(spec);
  }

  Status Remove() override {
    if (auto disabled = setEnabled(false); !disabled) return disabled;
    if (::unlink(script_.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove", script_, errno));
    syncDir(dirName(script_));
    return clearFormerHooks();
  }

  void Restart() override { stopDaemons(exe_); }

 private:
  std::string name() const { return std::string(lastName(script_)); }

  // Only "start" starts it: the system also asks its services for "status".
  ErrorOr<std::string> scriptFor(const UnitSpec& spec) const {
    auto text = hookText(spec, "");
    if (!text) return text;
    return "#!/bin/sh\n" + std::string(blockBegin) + "[ \"$1\" = start ] || exit 0\n" + *text + std::string(blockEnd);
  }

  Status setEnabled(bool enable) {
    auto old = readOrEmpty(settings_);
    if (!old) return fail(old.error());
    const std::string changed = withService(*old, name(), enable);
    if (changed == *old) return {};
    auto st = statPath(settings_);
    if (auto written = replaceFile(settings_, settings_ + ".tmp", changed, st ? st->st_mode & 07777 : 0644); !written) {
      return written;
    }
    return {};
  }

  Status clearFormerHooks() {
    for (const std::string& hook : former_) {
      auto target = scriptTarget(hook);
      if (!target) return fail(target.error());
      auto old = readOrEmpty(*target);
      if (!old) return fail(old.error());
      const std::string rest = withoutBlock(*old);
      if (rest == *old) continue;
      auto st = statPath(*target);
      if (auto written = writeText(*target, rest, st ? st->st_mode & 07777 : 0755); !written) return written;
    }
    return {};
  }

  std::string script_, settings_;
  std::vector<std::string> former_;
  std::string exe_;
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
  // Each value stays on its line: the block is found again by its lines.
  auto oneLine = [](std::string_view text) { return text.find_first_of(std::string_view("\0\n\r", 3)) == std::string::npos; };
  if (!spec.exe.starts_with('/') || !oneLine(spec.exe) || !oneLine(stamp)) {
    return fail(errorf("the program's path {} cannot be written into a boot script", spec.exe));
  }
  std::string exports;
  for (const auto& [name, value] : spec.env) {
    if (!shellName(name) || !oneLine(value)) {
      return fail(errorf("the variable {} cannot be written into a boot script", name));
    }
    exports += "  export " + name + "=" + shellQuoted(value) + "\n";
  }
  std::string stampLine = stamp.empty() ? "" : "  : > " + shellQuoted(stamp) + "\n";
  // In a subshell sent to the background with every output and every other descriptor
  // the shell can name let go: the boot goes on at once, and nothing waits on a pipe the
  // loop holds. The loop ends by itself once the program is gone.
  return "[ \"$1\" = stop ] || (\n" + stampLine + "  exe=" + shellQuoted(spec.exe) + "\n" + exports +
         "  while [ -x \"$exe\" ]; do \"$exe\" daemon; sleep 10; done\n"
         ") </dev/null >/dev/null 2>&1 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- &\n";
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

std::unique_ptr<Background> userService(std::string script, std::string settings, std::vector<std::string> formerHooks,
                                        std::string exe) {
  return std::make_unique<UserService>(std::move(script), std::move(settings), std::move(formerHooks), std::move(exe));
}

std::unique_ptr<Background> noBackground() { return std::make_unique<NoBackground>(); }

}  // namespace quorvane::boot
