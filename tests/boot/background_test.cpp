#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "boot/background.h"
#include "support/systemctl_stand_in.h"
#include "support/test_support.h"

namespace quorvane::boot {
namespace {

using ::testing::HasSubstr;
using testing::fileExists;
using testing::fileMode;
using testing::readTestFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeTestFile;

// Stand-in for the program: records its arguments, the variables the daemon reads and
// the command line of the process that started it into "ran" beside itself (written
// whole, then renamed into place).
constexpr std::string_view programStandIn = R"(#!/bin/sh
here=$(dirname "$0")
{ printf 'args=%s\n' "$*"; env | grep '^QUORVANE_' | sort; printf 'parent='; tr '\0' ' ' < /proc/$PPID/cmdline | head -c 60; } > "$here/ran.tmp"
mv "$here/ran.tmp" "$here/ran"
exit 0
)";

// True when a process still runs whose command line mentions `text`.
bool processMentions(const std::string& text) {
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    auto cmdline = readFile(e.path() / "cmdline");
    if (cmdline && cmdline->find(text) != std::string::npos) return true;
  }
  return false;
}

class BackgroundTest : public ::testing::Test {
 protected:
  BackgroundTest() {
    writeTestFile(bin / "systemctl", testing::systemctlStandIn);
    ::chmod((bin / "systemctl").c_str(), 0755);
    writeTestFile(exe(), programStandIn);
    ::chmod(exe().c_str(), 0755);
  }
  ~BackgroundTest() override {
    // The hooks' loops end once the program is gone; a run of it that had already
    // started may still be writing beside it, so the folder goes once it is empty.
    std::error_code ec;
    std::filesystem::remove(exe(), ec);
    testing::eventually([&] {
      std::filesystem::remove_all(app.path(), ec);
      return !ec;
    });
  }

  std::string exe() const { return app / "Quorvane App/quor'vane"; }
  std::string ran() const { return app / "Quorvane App/ran"; }
  std::string calls() const { return fileExists(bin / "calls") ? readTestFile(bin / "calls") : ""; }
  UnitSpec spec() const {
    return UnitSpec{.exe = exe(),
                    .env = {{"QUORVANE_DATA", "/data/it's $HOME `x`"}, {"QUORVANE_FIRMWARE", "knulli"}},
                    .mountsFor = {}};
  }

  TempDir bin, app, root;
  ScopedEnv path{"PATH", bin.path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
};

constexpr std::string_view expectedRun =
    "args=daemon\n"
    "QUORVANE_DATA=/data/it's $HOME `x`\n"
    "QUORVANE_FIRMWARE=knulli\n";

// Each way a boot starts the daemon, as the app sets it up on a card or a home folder.
struct Kind {
  std::string name;
  std::function<std::unique_ptr<Background>(const std::string& root, const std::string& exe)> make;
  std::string file;  // what Install writes, below root
};

const Kind kinds[] = {
    {"boot script block",
     [](const std::string& root, const std::string& exe) {
       return bootScriptBlock(joinPath(root, "system/custom.sh"), exe);
     },
     "system/custom.sh"},
    {"init script",
     [](const std::string& root, const std::string& exe) {
       return initScript(joinPath(root, "MUOS/init/quorvane.sh"), joinPath(root, "run/quorvane-init-ran"), exe);
     },
     "MUOS/init/quorvane.sh"},
    {"user service",
     [](const std::string& root, const std::string& exe) {
       return userService(joinPath(root, "system/services/quorvane"), joinPath(root, "system/batocera.conf"),
                          {joinPath(root, "system/custom.sh")}, exe);
     },
     "system/services/quorvane"},
    {"user unit",
     [](const std::string& root, const std::string&) {
       return userUnit(joinPath(root, "home/.config/systemd/user"), joinPath(root, "run/user"));
     },
     "home/.config/systemd/user/quorvane.service"},
};

TEST_F(BackgroundTest, InstallTwiceLeavesOneCopyAndRemoveTakesItAway) {
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    TempDir r;
    std::filesystem::create_directories(r / "system");
    std::filesystem::create_directories(r / "MUOS");
    auto bg = k.make(r.path(), exe());
    EXPECT_FALSE(bg->Installed(spec()));

    ASSERT_TRUE(bg->Install(spec()).has_value());
    const std::string first = readTestFile(r / k.file);
    EXPECT_TRUE(bg->Installed(spec()));
    EXPECT_EQ(fileMode(r / k.file) & 0111, k.name == "user unit" ? 0 : 0111) << "a boot script must be executable";

    ASSERT_TRUE(bg->Install(spec()).has_value());
    EXPECT_EQ(readTestFile(r / k.file), first) << "a second install must not add a second copy";
    EXPECT_TRUE(bg->Installed(spec()));

    UnitSpec other = spec();
    other.env["QUORVANE_FIRMWARE"] = "batocera";
    EXPECT_FALSE(bg->Installed(other)) << "other variables must be written anew";

    ASSERT_TRUE(bg->Remove().has_value());
    EXPECT_FALSE(bg->Installed(spec()));
    EXPECT_FALSE(fileExists(r / (k.file + ".tmp")));
    ASSERT_TRUE(bg->Remove().has_value()) << "removing what is not there";
  }
}

TEST_F(BackgroundTest, BootScriptKeepsTheUsersOwnLinesAndGoesBelowTheFirst) {
  TempDir r;
  const std::string script = r / "custom.sh";
  auto bg = bootScriptBlock(script, exe());
  auto block = [&] {
    auto text = hookText(spec(), "");
    EXPECT_TRUE(text.has_value());
    return "# >>> quorvane: syncs game saves in the background (the Quorvane app writes this block)\n" + *text +
           "# <<< quorvane\n";
  };
  UnitSpec stale = spec();
  stale.exe = "/userdata/roms/ports/Old/quorvane";
  auto staleText = hookText(stale, "");
  ASSERT_TRUE(staleText.has_value());
  const std::string body = block().substr(0, block().size() - std::string("# <<< quorvane\n").size());
  struct Case {
    std::string before;            // the user's script, empty for none
    std::string installed;         // after Install
    std::string removed;           // after Remove
  } cases[] = {
      {"", "#!/bin/sh\n" + body + "# <<< quorvane: and the line above it, in a file that was empty\n", ""},
      {"#!/bin/sh", "#!/bin/sh\n" + body + "# <<< quorvane: and the line break above it\n", "#!/bin/sh"},
      {"#!/bin/sh\necho no last line break", "#!/bin/sh\n" + block() + "echo no last line break",
       "#!/bin/sh\necho no last line break"},
      {"#!/bin/bash\necho mine\nexit 0\n", "#!/bin/bash\n" + block() + "echo mine\nexit 0\n",
       "#!/bin/bash\necho mine\nexit 0\n"},
      {"echo no first line\n", block() + "echo no first line\n", "echo no first line\n"},
      // A block of an earlier program, and one cut short by a power loss, give way.
      {"#!/bin/sh\n# >>> quorvane: syncs game saves in the background (the Quorvane app writes this block)\n" +
           *staleText + "# <<< quorvane\necho mine\n",
       "#!/bin/sh\n" + block() + "echo mine\n", "#!/bin/sh\necho mine\n"},
      {"#!/bin/sh\necho mine\n# >>> quorvane: syncs game saves in the background (the Quorvane app writes this block)\n",
       "#!/bin/sh\n" + block() + "echo mine\n", "#!/bin/sh\necho mine\n"},
      // Half a block (its end line lost) with the user's lines after it: only our lines go.
      {"#!/bin/sh\n# >>> quorvane: syncs game saves in the background (the Quorvane app writes this block)\n" +
           staleText->substr(0, staleText->find("  while")) + "echo mine after\nexit 0\n",
       "#!/bin/sh\n" + block() + "echo mine after\nexit 0\n", "#!/bin/sh\necho mine after\nexit 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    std::filesystem::remove(script);
    if (!c.before.empty()) writeTestFile(script, c.before);
    ASSERT_TRUE(bg->Install(spec()).has_value());
    EXPECT_EQ(readTestFile(script), c.installed);
    EXPECT_TRUE(bg->Installed(spec()));
    ASSERT_TRUE(bg->Remove().has_value());
    EXPECT_EQ(readTestFile(script), c.removed);
  }

  // The user's mode stays (the system runs it through its shell), and a script that is
  // a link is edited where it points, the link kept.
  std::filesystem::remove(script);
  const std::string real = r / "mine/custom.sh";
  writeTestFile(real, "#!/bin/bash\necho mine\n");
  ::chmod(real.c_str(), 0640);
  std::filesystem::create_symlink("mine/custom.sh", script);
  auto linked = bg->Install(spec());
  ASSERT_TRUE(linked.has_value()) << linked.error().message();
  EXPECT_TRUE(std::filesystem::is_symlink(script));
  EXPECT_EQ(readTestFile(real), "#!/bin/bash\n" + block() + "echo mine\n");
  EXPECT_EQ(fileMode(real) & 07777, 0640u);
  EXPECT_TRUE(bg->Installed(spec()));
  ASSERT_TRUE(bg->Remove().has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(script));
  EXPECT_EQ(readTestFile(real), "#!/bin/bash\necho mine\n");
  EXPECT_EQ(fileMode(real) & 07777, 0640u);
}

// The daemon's start as the system does it at boot: the script run with "start", its
// outputs on a pipe the boot reads to its end.
TEST_F(BackgroundTest, TheHookAsTheBootRunsItStartsTheDaemonWithItsVariables) {
  struct Case {
    std::string name;
    std::function<std::unique_ptr<Background>()> make;
    std::string script;
    std::vector<std::string> args;
  } cases[] = {
      {"boot script block", [&] { return bootScriptBlock(root / "custom.sh", exe()); }, root / "custom.sh", {"start"}},
      {"user service",
       [&] { return userService(root / "system/services/quorvane", root / "system/batocera.conf", {}, exe()); },
       root / "system/services/quorvane",
       {"start"}},
      {"init script",
       [&] { return initScript(root / "MUOS/init/quorvane.sh", root / "run/quorvane-init-ran", exe()); },
       root / "MUOS/init/quorvane.sh",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(root / "MUOS");
    std::filesystem::create_directories(root / "run");
    std::filesystem::create_directories(root / "system");
    auto bg = c.make();
    ASSERT_TRUE(bg->Install(spec()).has_value());
    // Install starts it at once, through the same text.
    auto ranText = [&] { return fileExists(ran()) ? readTestFile(ran()) : ""; };
    ASSERT_TRUE(testing::eventually([&] { return ranText().starts_with(std::string(expectedRun) + "parent=/bin/sh -c "); }))
        << "Install did not start the daemon: " << ranText();

    // The boot's runner may wait for the end of a pipe it gave the script on any
    // descriptor: the output is one, and here so is descriptor 5.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec 5>&1; exec /bin/sh \"$@\"", "boot", c.script};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    bool returned = testing::endsWithin(std::chrono::seconds(5), [&] { return testing::runProcess(argv).exitStatus == 0; });
    EXPECT_TRUE(returned) << "the boot must go on at once";
    const std::string byHook = std::string(expectedRun) + ("parent=/bin/sh " + c.script + " " + (c.args.empty() ? "" : c.args[0])).substr(0, 67);
    ASSERT_TRUE(testing::eventually([&] { return ranText().starts_with(byHook); })) << "the hook did not start the daemon: " << ranText();

    auto stopped = testing::runProcess({"/bin/sh", c.script, "stop"});
    EXPECT_EQ(stopped.exitStatus, 0);
  }
}

TEST_F(BackgroundTest, WithTheAppFolderRemovedTheHookEndsAndStartsNothing) {
  struct Case {
    std::string name;
    std::unique_ptr<Background> bg;
    std::string script;
  };
  std::filesystem::create_directories(root / "MUOS");
  Case cases[] = {
      {"boot script block", bootScriptBlock(root / "custom.sh", exe()), root / "custom.sh"},
      {"init script", initScript(root / "MUOS/init/quorvane.sh", root / "stamp", exe()), root / "MUOS/init/quorvane.sh"},
  };
  for (auto& c : cases) ASSERT_TRUE(c.bg->Install(spec()).has_value()) << c.name;
  std::filesystem::remove_all(app / "Quorvane App");

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(testing::endsWithin(std::chrono::seconds(5),
                                    [&] { return testing::runProcess({"/bin/sh", c.script, "start"}).exitStatus == 0; }));
    // The background part sees no program and ends: nothing of the hook stays.
    EXPECT_TRUE(testing::eventually([&] { return !processMentions(c.script); }));
  }
}

// A user service is enabled by its name in the settings file's list, whose other lines
// and names stay; a block of ours in the boot script an earlier install used (or in the
// service the system made of that script) goes, so that a boot starts one daemon.
TEST_F(BackgroundTest, UserServiceIsEnabledInTheSettingsAndTakesOverFromTheBootScript) {
  const std::string settings = root / "system/batocera.conf", custom = root / "system/custom.sh",
                    migrated = root / "system/services/custom_service", script = root / "system/services/quorvane";
  auto bg = userService(script, settings, {custom, migrated}, exe());
  struct Case {
    std::string before, installed, removed;
  } cases[] = {
      {"", "system.services=quorvane\n", "system.services=\n"},
      {"# exampe: system.services=service1 service2\n#system.services=\nwifi.enabled=1",
       "# exampe: system.services=service1 service2\n#system.services=\nwifi.enabled=1\nsystem.services=quorvane\n",
       "# exampe: system.services=service1 service2\n#system.services=\nwifi.enabled=1\nsystem.services=\n"},
      // The last line decides, as the system reads it.
      {"system.services=a\nx=1\nsystem.services=syncthing custom_service\ny=2",
       "system.services=a\nx=1\nsystem.services=syncthing custom_service quorvane\ny=2",
       "system.services=a\nx=1\nsystem.services=syncthing custom_service\ny=2"},
      {"system.services=quorvane a\n", "system.services=quorvane a\n", "system.services=a\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    writeTestFile(settings, c.before);
    ASSERT_TRUE(bg->Install(spec()).has_value());
    EXPECT_EQ(readTestFile(settings), c.installed);
    EXPECT_TRUE(bg->Installed(spec()));
    ASSERT_TRUE(bg->Remove().has_value());
    EXPECT_EQ(readTestFile(settings), c.removed);
    EXPECT_FALSE(fileExists(script));
  }

  // An earlier install's block, in custom.sh and in what the system made of custom.sh.
  auto block = [&] {
    auto text = hookText(spec(), "");
    EXPECT_TRUE(text.has_value());
    return "# >>> quorvane: syncs game saves in the background (the Quorvane app writes this block)\n" + *text +
           "# <<< quorvane\n";
  };
  writeTestFile(custom, "#!/bin/bash\n" + block() + "echo mine\n");
  writeTestFile(migrated, "#!/bin/bash\n" + block() + "echo mine too\n");
  EXPECT_FALSE(bg->Installed(spec()));
  ASSERT_TRUE(bg->Install(spec()).has_value());
  EXPECT_EQ(readTestFile(custom), "#!/bin/bash\necho mine\n");
  EXPECT_EQ(readTestFile(migrated), "#!/bin/bash\necho mine too\n");
  EXPECT_TRUE(bg->Installed(spec()));

  // The system asks its services for their status too: that starts nothing.
  bool returned = testing::endsWithin(std::chrono::seconds(5), [&] {
    return testing::runProcess({"/bin/sh", script, "status"}).exitStatus == 0;
  });
  EXPECT_TRUE(returned);
  EXPECT_FALSE(processMentions(script)) << "a status query started the daemon's loop";
}

TEST_F(BackgroundTest, InitScriptsNotRunAtBootWaitForTheUsersSetting) {
  auto bg = initScript(root / "MUOS/init/quorvane.sh", root / "run/quorvane-init-ran", exe());
  EXPECT_EQ(bg->State(), Readiness::unavailable) << "no such system here";
  std::filesystem::create_directories(root / "MUOS");
  std::filesystem::create_directories(root / "run");
  EXPECT_EQ(bg->State(), Readiness::waitsForSetting);
  ASSERT_TRUE(bg->Install(spec()).has_value());
  EXPECT_EQ(bg->State(), Readiness::waitsForSetting) << "the app's own start says nothing of the boot";
  // The system runs the folder's scripts at boot.
  ASSERT_EQ(testing::runProcess({"/bin/sh", root / "MUOS/init/quorvane.sh"}).exitStatus, 0);
  EXPECT_TRUE(testing::eventually([&] { return bg->State() == Readiness::ready; }));
}

TEST_F(BackgroundTest, UserUnitRunsUnderTheUsersManager) {
  const std::string folder = root / "home/.config/systemd/user";
  auto bg = userUnit(folder, root / "run/user/1000");
  ASSERT_TRUE(bg->Install(spec()).has_value());
  EXPECT_EQ(readTestFile(folder + "/quorvane.service"), userUnitText(spec()));
  EXPECT_THAT(userUnitText(spec()), HasSubstr("WantedBy=default.target\n"));
  bg->Restart();
  ASSERT_TRUE(bg->Remove().has_value());
  EXPECT_EQ(calls(),
            "--user daemon-reload\n--user enable --now quorvane.service\n--user restart quorvane.service\n"
            "--user disable --now quorvane.service\n--user daemon-reload\n");
  EXPECT_FALSE(fileExists(folder + "/quorvane.service"));

  // The user's manager, found through its runtime folder, by a user that is not root.
  std::filesystem::create_directories(root / "run/user/1000/systemd");
  std::filesystem::permissions(root.path(), std::filesystem::perms::all, std::filesystem::perm_options::add);
  ::chmod(bin.path().c_str(), 0755);
  const std::string runtime = root / "run/user/1000";
  EXPECT_EQ(userSupportedWith(runtime.c_str()), ::geteuid() != 0);
  EXPECT_TRUE(testing::runUnprivileged([&] { return userSupportedWith(runtime.c_str()); }));
  EXPECT_FALSE(userSupportedWith(nullptr));
  EXPECT_FALSE(userSupportedWith("run/user/1000")) << "a relative runtime folder";
  const std::string noManager = root / "run/user/1001";
  EXPECT_FALSE(testing::runUnprivileged([&] { return userSupportedWith(noManager.c_str()); }));
}

TEST_F(BackgroundTest, RestartEndsOnlyThisProgramsDaemons) {
  // Stand-in daemons that stay: a script, so that the interpreter comes first in its
  // command line, as well as the program itself.
  const std::string forever = app / "forever";
  writeTestFile(forever, "#!/bin/sh\nwhile :; do sleep 1; done\n");
  ::chmod(forever.c_str(), 0755);
  auto start = [](std::vector<std::string> argv) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      ::execv(a[0], a.data());
      ::_exit(127);
    }
    return pid;
  };
  pid_t daemon = start({forever, "daemon"});
  pid_t syncing = start({forever, "sync"});
  ASSERT_TRUE(testing::eventually([&] {
    auto cmdline = readFile(fmt::format("/proc/{}/cmdline", daemon));
    return cmdline && cmdline->find(forever) != std::string::npos;
  }));
  ASSERT_TRUE(testing::eventually([&] {
    auto cmdline = readFile(fmt::format("/proc/{}/cmdline", syncing));
    return cmdline && cmdline->find(forever) != std::string::npos;
  }));
  bootScriptBlock(root / "custom.sh", forever)->Restart();
  int status = 0;
  ASSERT_EQ(::waitpid(daemon, &status, 0), daemon);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(::waitpid(syncing, &status, WNOHANG), 0) << "a sync of the same program is left alone";
  ::kill(syncing, SIGKILL);
  ::waitpid(syncing, &status, 0);
}

// A read-only card: a tmpfs mounted read-only over the folders, in a mount namespace of
// a child process of its own, so that nothing outside the test sees it.
TEST_F(BackgroundTest, ReadOnlyCardFailsAndLeavesEverythingAsItWas) {
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    TempDir r;
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
      if (::mount("tmpfs", r.path().c_str(), "tmpfs", 0, nullptr) != 0) ::_exit(77);
      std::filesystem::create_directories(r / "system");
      std::filesystem::create_directories(r / "MUOS/init");
      std::filesystem::create_directories(r / "home/.config/systemd/user");
      const std::string mine = "#!/bin/sh\necho mine\n";
      {
        std::FILE* f = std::fopen((r / "system/custom.sh").c_str(), "w");
        std::fputs(mine.c_str(), f);
        std::fclose(f);
      }
      if (::mount(nullptr, r.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) ::_exit(77);
      auto bg = k.make(r.path(), "/nowhere/quorvane");
      UnitSpec s{.exe = "/nowhere/quorvane", .env = {}, .mountsFor = {}};
      auto installed = bg->Install(s);
      bool ok = !installed.has_value() && installed.error().message().find("Read-only") != std::string::npos &&
                !bg->Installed(s) && !fileExists(r / (k.file + ".tmp"));
      auto custom = readFile(r / "system/custom.sh");
      ok = ok && custom && *custom == mine;
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for a read-only card here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "Install on a read-only card must fail and change nothing";
  }
}

TEST(HookText, RefusesWhatTheShellCannotCarry) {
  for (const UnitSpec& s : {UnitSpec{.exe = "relative/quorvane", .env = {}, .mountsFor = {}},
                            UnitSpec{.exe = std::string("/a\0b", 4), .env = {}, .mountsFor = {}},
                            UnitSpec{.exe = "/q", .env = {{"BAD NAME", "x"}}, .mountsFor = {}},
                            UnitSpec{.exe = "/q", .env = {{"QUORVANE_DATA", std::string("a\0b", 3)}}, .mountsFor = {}},
                            // A line break would end the block's lines early: a folder
                            // named after the end line could cut the user's lines off.
                            UnitSpec{.exe = "/userdata/roms/ports/x\n# <<< quorvane\n/quorvane", .env = {}, .mountsFor = {}},
                            UnitSpec{.exe = "/q", .env = {{"QUORVANE_DATA", "/a\rb"}}, .mountsFor = {}}}) {
    EXPECT_FALSE(hookText(s, "").has_value()) << s.exe;
  }
}

}  // namespace
}  // namespace quorvane::boot
