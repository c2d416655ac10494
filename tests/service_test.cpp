/*
 * Checks how the service is installed into systemd, detected there and restarted, with temporary
 * folders in place of the system's own. The fixture puts a fake systemctl first on PATH, which
 * logs its arguments and fails on request, so tests can compare the unit text, the order of
 * commands and the error messages. One test goes further and lets the real systemd parse the unit,
 * to prove that paths and values survive its quoting rules. PATH and the current folder belong to
 * the whole process, so tests that change them do it within a scope or put them back.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/service.h"
#include "support/systemd_dump.h"
#include "support/test_support.h"

namespace quorvane::service {
namespace {

using ::testing::HasSubstr;
using testing::fileExists;
using testing::fileMode;
using testing::readTestFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeTestFile;

using Env = std::map<std::string, std::string>;

// Stand-in for systemctl: appends its arguments to "calls" beside itself; when a file
// "fail-<first argument>" lies there, prints it on standard output, a line on standard
// error, and exits with status 3.
constexpr std::string_view standInScript = R"(#!/bin/sh
here=$(dirname "$0")
printf '%s\n' "$*" >> "$here/calls"
if [ -f "$here/fail-$1" ]; then
  cat "$here/fail-$1"
  echo "stand-in refuses $1" >&2
  exit 3
fi
exit 0
)";

// The directory iterator holds a descriptor of its own, which is counted too. The number is
// therefore only good for comparing two calls, where that extra one cancels out.
int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Member order matters: `path` is built from `bin`, so `bin` has to be declared before it. The
// constructor body runs once all three exist, and `path` is destroyed before the folder it names.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    writeTestFile(bin / "systemctl", standInScript);
    ::chmod((bin / "systemctl").c_str(), 0755);
    std::filesystem::create_directories(units.path());
  }

  // The log appears with the first command, so a missing file means that none has run.
  std::string calls() const { return fileExists(bin / "calls") ? readTestFile(bin / "calls") : ""; }
  // Only the first argument is matched: failOn("enable") also catches "enable --now
  // quorvane.service". The failure lasts until the fail file is removed.
  void failOn(const std::string& command, std::string_view output) { writeTestFile(bin / ("fail-" + command), output); }
  std::string unitFile() const { return units / "quorvane.service"; }

  TempDir bin;
  TempDir units;
  ScopedEnv path{"PATH", bin.path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
};

// systemd turns `$$` into a single `$`, so the shell sees `$1`. The word `sh` fills `$0` and the
// quoted path becomes `$1`, which keeps the path out of the script text, where its quotes or
// dollars would be parsed by the shell.
constexpr std::string_view unitHead =
    "[Unit]\n"
    "Description=Quorvane: syncs game saves\n"
    "After=network-online.target local-fs.target\n"
    "\n"
    "[Service]\n"
    "ExecStartPre=/bin/sh -c 'until [ -x \"$$1\" ]; do sleep 5; done' sh \"/mnt/mmc/Quorvane App/quorvane\"\n"
    "ExecStart=\"/mnt/mmc/Quorvane App/quorvane\" daemon\n";
// The start timeout also covers ExecStartPre, whose loop may wait for the executable without
// limit; a finite value would end that wait as a failure.
constexpr std::string_view unitTail =
    "Restart=always\n"
    "RestartSec=30\n"
    "TimeoutStartSec=infinity\n"
    "Nice=10\n"
    "IOSchedulingClass=idle\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

TEST(UnitText, ExactTextWithItsEnvironmentLines) {
  const std::string exe = "/mnt/mmc/Quorvane App/quorvane";
  struct Case {
    Env env;
    // Lines follow the key order of the map, so QUORVANE_DATA precedes QUORVANE_SERVER although
    // the last case lists them the other way round.
    std::string environmentLines;  // what stands between ExecStart and Restart
  } cases[] = {
      {{}, "\n"},
      {{{"QUORVANE_CARDS", "/mnt/sd card/a b"}}, "Environment=\"QUORVANE_CARDS=/mnt/sd card/a b\"\n"},
      {{{"QUORVANE_SERVER", "http://127.0.0.1:8080"}, {"QUORVANE_DATA", "/mnt/mmc/data"}},
       "Environment=\"QUORVANE_DATA=/mnt/mmc/data\"\nEnvironment=\"QUORVANE_SERVER=http://127.0.0.1:8080\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unitText(exe, c.env), std::string(unitHead) + c.environmentLines + std::string(unitTail))
        << c.env.size() << " variables";
  }
}

TEST_F(ServiceTest, InstalledWhenTheUnitStartsThisExecutable) {
  EXPECT_FALSE(installedIn(units.path(), "/opt/q/quorvane")) << "no unit yet";

  // The wanted path is a prefix of the one in this unit, so comparing only the beginning would
  // wrongly match.
  writeTestFile(unitFile(), unitText("/opt/q/quorvane2", {}));
  EXPECT_FALSE(installedIn(units.path(), "/opt/q/quorvane")) << "unit for another path";
  EXPECT_TRUE(installedIn(units.path(), "/opt/q/quorvane2"));

  // These paths need escaping in the unit, so a search for the raw path would miss them.
  for (std::string exe : {"/opt/My Apps/quorvane", "/opt/it's \"q\"/quorvane", "/opt/100%/$x/quorvane"}) {
    writeTestFile(unitFile(), unitText(exe, {{"QUORVANE_DATA", "/data"}}));
    EXPECT_TRUE(installedIn(units.path(), exe)) << exe;
  }

  // A unit of the earlier, unquoted form is written again.
  writeTestFile(unitFile(),
                "[Service]\nExecStartPre=/bin/sh -c 'until [ -x \"/opt/q/quorvane\" ]; do sleep 5; done'\n"
                "ExecStart=/opt/q/quorvane daemon\n");
  EXPECT_FALSE(installedIn(units.path(), "/opt/q/quorvane"));
  // The comment line holds the exact text looked for, while the real ExecStart starts something
  // else.
  writeTestFile(unitFile(), "[Service]\n# started by hand: ExecStart=\"/opt/q/quorvane\" daemon\nExecStart=/bin/true\n");
  EXPECT_FALSE(installedIn(units.path(), "/opt/q/quorvane")) << "only the ExecStart line counts";

  std::filesystem::remove(unitFile());
  std::filesystem::create_directory(unitFile());
  EXPECT_FALSE(installedIn(units.path(), "/opt/q/quorvane")) << "a folder in place of the file";
}

TEST_F(ServiceTest, UnreadableUnitIsNotInstalled) {
  // Mode 0600 keeps other users from reading the file, while 0755 on the folder still lets them
  // look it up.
  writeTestFile(unitFile(), unitText("/opt/q/quorvane", {}));
  ::chmod(unitFile().c_str(), 0600);
  ::chmod(units.path().c_str(), 0755);
  EXPECT_TRUE(testing::runUnprivileged([&] {
    struct stat st {};
    bool visible = ::stat(unitFile().c_str(), &st) == 0;  // so that only reading is refused
    return visible && !installedIn(units.path(), "/opt/q/quorvane");
  }));
}

TEST_F(ServiceTest, InstallWritesTheUnitAndRunsBothCommandsEveryTime) {
  // Taken before the first install, so that a descriptor leaked by either of the two shows up at
  // the end.
  int descriptorsBefore = openDescriptors();
  ASSERT_TRUE(installIn(units.path(), "/opt/q/old", {{"QUORVANE_DATA", "/data"}}).has_value());
  EXPECT_EQ(readTestFile(unitFile()), unitText("/opt/q/old", {{"QUORVANE_DATA", "/data"}}));
  // Others must be able to read the unit: to a user who cannot, it counts as not installed.
  EXPECT_EQ(fileMode(unitFile()), 0644);
  EXPECT_EQ(calls(), "daemon-reload\nenable --now quorvane.service\n");

  // A second install replaces the whole unit: with no variables given, the earlier QUORVANE_DATA
  // line has to be gone.
  ASSERT_TRUE(installIn(units.path(), "/opt/q/new", {}).has_value());
  EXPECT_EQ(readTestFile(unitFile()), unitText("/opt/q/new", {}));
  // The log is appended to, so it shows both rounds. The reload comes before enable so that
  // systemd knows the new text when it starts the unit.
  EXPECT_EQ(calls(),
            "daemon-reload\nenable --now quorvane.service\n"
            "daemon-reload\nenable --now quorvane.service\n");
  EXPECT_TRUE(installedIn(units.path(), "/opt/q/new"));
  EXPECT_FALSE(fileExists(unitFile() + ".tmp"));
  EXPECT_EQ(openDescriptors(), descriptorsBefore) << "a pipe or a file was left open";
}

TEST_F(ServiceTest, FailingCommandReportsItsStatusAndOutput) {
  const std::string big(100'000, 'x');  // more than a pipe holds, so reading must not wait for the exit
  struct Case {
    std::string failing;
    std::string printed;
    // The message names only the first argument of the command, then the status, then standard
    // output followed by standard error, uncut even for the large case.
    std::string message;
    std::string calls;
  } cases[] = {
      {"daemon-reload", "Failed to reload: bus gone\n",
       "systemctl daemon-reload: exit status 3: Failed to reload: bus gone\nstand-in refuses daemon-reload\n",
       "daemon-reload\n"},
      {"enable", "Unit not found\n", "systemctl enable: exit status 3: Unit not found\nstand-in refuses enable\n",
       "daemon-reload\nenable --now quorvane.service\n"},
      {"enable", big, "systemctl enable: exit status 3: " + big + "stand-in refuses enable\n",
       "daemon-reload\nenable --now quorvane.service\n"},
  };
  for (const auto& c : cases) {
    // Each case starts without a log or a unit from the one before. Removing a file that is not
    // there is no error, which the first round relies on.
    std::filesystem::remove(bin / "calls");
    std::filesystem::remove(unitFile());
    failOn(c.failing, c.printed);
    auto installed = installIn(units.path(), "/opt/q/quorvane", {});
    // Left in place, a failing daemon-reload would also stop the later cases before they reach
    // enable, and the final install too.
    std::filesystem::remove(bin / ("fail-" + c.failing));

    // Has to end the test on a mismatch, because a successful result has no error to read below.
    ASSERT_FALSE(installed.has_value()) << c.failing;
    EXPECT_EQ(installed.error().message(), c.message);
    EXPECT_EQ(calls(), c.calls) << "a failed reload must not be followed by enable";
    EXPECT_FALSE(fileExists(unitFile())) << "a unit systemd never took must not read as installed";
    EXPECT_FALSE(installedIn(units.path(), "/opt/q/quorvane"));
  }
  // The next try, with systemctl working again, installs it.
  ASSERT_TRUE(installIn(units.path(), "/opt/q/quorvane", {}).has_value());
  EXPECT_TRUE(installedIn(units.path(), "/opt/q/quorvane"));
}

TEST_F(ServiceTest, UnwritableUnitRunsNoSystemctl) {
  // The folder "missing" is never created, so writing the unit fails before any command is due.
  auto installed = installIn(units / "missing", "/opt/q/quorvane", {});
  ASSERT_FALSE(installed.has_value());
  EXPECT_THAT(installed.error().message(), HasSubstr("missing/quorvane.service"));
  EXPECT_EQ(calls(), "");
}

TEST_F(ServiceTest, WhatSystemdCannotCarryIsRefused) {
  // Strings with a NUL are given their length, 17 and 4 bytes, since a plain literal would end at
  // the NUL. The last four cases have bad variable names; the final one, written out raw, would
  // begin a line `User=nobody`.
  struct Case {
    std::string exe;
    Env env;
  } cases[] = {
      {"quorvane", {}},                           // not absolute
      {std::string("/opt/a\0b/quorvane", 17), {}},  // a NUL
      {"/opt/q/quorvane", {{"QUORVANE_DATA", "/data/bad\xff"}}},  // not UTF-8: systemd drops it
      {"/opt/q/quorvane", {{"QUORVANE_DATA", std::string("/a\0b", 4)}}},
      {"/opt/q/quorvane", {{"QUORVANE X", "1"}}},
      {"/opt/q/quorvane", {{"1QUORVANE", "1"}}},
      {"/opt/q/quorvane", {{"", "1"}}},
      {"/opt/q/quorvane", {{"QUORVANE_X\nUser", "nobody"}}},
  };
  for (const auto& c : cases) {
    auto installed = installIn(units.path(), c.exe, c.env);
    ASSERT_FALSE(installed.has_value()) << c.exe;
    EXPECT_THAT(installed.error().message(), HasSubstr("cannot be written into a unit"));
  }
  // Checked once after all cases, as a refusal must come before the file is written and before a
  // command runs.
  EXPECT_FALSE(fileExists(unitFile()));
  EXPECT_EQ(calls(), "");
}

// ---- systemd's own reading of the unit (support/systemd_dump.h) ------------------------

// The program and arguments that the daemon finally runs with: a shell that execs its
// first argument stands for that program.
std::vector<std::string> finalCommand(const std::vector<std::string>& argv) {
  // The shell takes argv[3] as `$0` and argv[4] as `$1`, so {"/bin/sh", "-c", "exec \"$1\"
  // daemon", "sh", "/a/quorvane"} gives {"/a/quorvane", "daemon"}. The match is exact, so that
  // another shell command comes back unchanged and fails the comparison.
  if (argv.size() == 5 && argv[0] == "/bin/sh" && argv[1] == "-c" && argv[2] == "exec \"$1\" daemon" && argv[3] == "sh") {
    return {argv[4], "daemon"};
  }
  return argv;
}

TEST_F(ServiceTest, SystemdReadsHostilePathsAndValuesBackExactly) {
  auto analyze = lookPath("systemd-analyze");
  auto systemd = testing::systemdProgram();
  if (!analyze || !systemd) GTEST_SKIP() << "systemd is not installed (scripts/setup.sh installs it)";
  const bool root = ::geteuid() == 0;
  // systemd declines its test mode to root, so root needs setpriv to give up its identity first.
  if (root && ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing to run systemd --test";

  // This folder and the unit folder are opened to other users, because systemd may run below as a
  // user who does not own them.
  TempDir cards;
  ::chmod(cards.path().c_str(), 0755);
  ::chmod(units.path().c_str(), 0755);
  // Each name carries characters that mean something to systemd or the shell, such as `$`
  // expansion, `%` specifiers, quotes, backslashes and line breaks, or bytes that are hard to
  // carry in text.
  const std::string folders[] = {
      "My Apps",
      "Stuff$ale",
      "100%h done %%",
      "it's \"quoted\"",
      "back\\slash",
      "`id`;$(id)&& x",
      "line\nExecStartPre=",
      "tab\there",
      "Pokémon Émeraude",
      "bad\xff byte",
      "${HOME} $$ $1",
      "ctl\x01char",
      "-dash @at :colon +plus !bang",
  };
  for (const std::string& folder : folders) {
    const std::string exe = cards / (folder + "/quorvane");
    // Only the first line is shown, as one of the folder names contains a line break.
    SCOPED_TRACE(testing::splitLines(exe).front());
    // The program has to exist and be executable, or systemd-analyze would complain about the
    // command itself.
    writeTestFile(exe, "#!/bin/sh\n");
    ::chmod(exe.c_str(), 0755);
    Env env = {
        {"QUORVANE_CARDS", "/mnt/sd card/a b:/mnt/%h %% $HOME"},
        {"QUORVANE_SERVER", "http://h:8080/?a=${X}&b=%20\\"},
        {"QUORVANE_FIRMWARE", "it's \"anbernic\"\ttab\nline"},
    };
    // A value that is not UTF-8 is refused, although such a path is accepted for the executable,
    // so this folder goes without the variable.
    if (folder.find('\xff') == std::string::npos) env["QUORVANE_DATA"] = cards / (folder + "/data");

    std::filesystem::remove(bin / "calls");
    ASSERT_TRUE(installIn(units.path(), exe, env).has_value());
    EXPECT_TRUE(installedIn(units.path(), exe));
    EXPECT_EQ(calls(), "daemon-reload\nenable --now quorvane.service\n");

    auto verified = testing::runProcess({*analyze, "verify", unitFile()});
    EXPECT_EQ(verified.exitStatus, 0);
    // Both streams must be empty, because systemd can warn about a line it ignores and still exit
    // with 0.
    EXPECT_EQ(verified.out + verified.err, "") << "systemd-analyze complained";

    // Test mode loads the unit and dumps what was understood without starting it; the null log
    // target keeps log lines out of the way.
    std::vector<std::string> test = {*systemd, "--test", "--system", "--unit=quorvane.service", "--no-pager",
                                     "--log-target=null"};
    if (root) test.insert(test.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    // The trailing colon appends systemd's usual unit folders, where the targets named by the unit
    // are found.
    auto dumped = testing::runProcess(test, {{"SYSTEMD_UNIT_PATH", units.path() + ":"}});
    ASSERT_EQ(dumped.exitStatus, 0) << dumped.err;
    testing::ParsedUnit unit = testing::parseDump(dumped.out, "quorvane.service");
    EXPECT_EQ(unit.startPre, (std::vector<std::string>{"/bin/sh", "-c", "until [ -x \"$1\" ]; do sleep 5; done", "sh", exe}));
    EXPECT_EQ(finalCommand(unit.start), (std::vector<std::string>{exe, "daemon"}));
    // Compares the whole map, so a variable lost, altered or added by the quoting fails.
    EXPECT_EQ(unit.environment, env);
  }
}

TEST_F(ServiceTest, MissingSystemctlFailsTheReload) {
  TempDir empty;
  ScopedEnv noSystemctl("PATH", empty.path());
  auto installed = installIn(units.path(), "/opt/q/quorvane", {});
  ASSERT_FALSE(installed.has_value());
  // Nothing follows the last colon, since no process ran that could have printed something.
  EXPECT_EQ(installed.error().message(), "systemctl daemon-reload: \"systemctl\" not found on the search path: ");
}

TEST_F(ServiceTest, SupportedNeedsSystemctlOnThePathAndRoot) {
  // The fixture supplies a systemctl, so here the answer depends on the user alone.
  EXPECT_EQ(Supported(), ::geteuid() == 0);
  {
    TempDir empty;
    ScopedEnv noSystemctl("PATH", empty.path());
    EXPECT_FALSE(Supported());
  }
  ::chmod(bin.path().c_str(), 0755);
  // Finding systemctl first shows that the refusal comes from the missing root rights and not from
  // an unreachable folder.
  EXPECT_TRUE(testing::runUnprivileged([] { return lookPath("systemctl").has_value() && !Supported(); }));
}

TEST(LookPath, SkipsWhatIsNotAnExecutableFileAndEveryRelativeFolder) {
  TempDir a, b, c, here;
  // Folders usually carry the execute bit as well, so testing that bit alone would accept this
  // one.
  std::filesystem::create_directory(a / "tool");  // a folder
  writeTestFile(b / "tool", "#!/bin/sh\n");        // not executable
  writeTestFile(c / "tool", "#!/bin/sh\n");
  ::chmod((c / "tool").c_str(), 0755);
  // Executables in the current folder and below it, which an empty or relative element
  // would name.
  for (std::string planted : {here / "tool", here / "rel/tool"}) {
    writeTestFile(planted, "#!/bin/sh\n");
    ::chmod(planted.c_str(), 0755);
  }
  // The current folder is shared by the whole process, so it is put back at the end, before `here`
  // is destroyed.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(here.path());
  {
    // An empty element, from a colon at either end or two in a row, traditionally means the
    // current folder. Here that folder, `.` and `rel` all lead to a planted executable, yet
    // nothing may be found.
    ScopedEnv path("PATH", ":rel:" + a.path() + "::" + b.path() + ":.:");
    EXPECT_EQ(lookPath("tool"), std::nullopt);
  }
  {
    // With `c` added last, the search has to pass over every unsuitable element and still reach
    // the proper file.
    ScopedEnv path("PATH", ":rel:" + a.path() + "::" + b.path() + ":" + c.path());
    EXPECT_EQ(lookPath("tool"), c / "tool");
    EXPECT_EQ(lookPath("absent"), std::nullopt);
  }
  std::filesystem::current_path(cwd);
}

TEST_F(ServiceTest, RestartAsksForTheUnitAndIgnoresFailure) {
  Restart();
  failOn("restart", "Unit quorvane.service not found.\n");
  Restart();
  // Exactly one line per call: a failed restart is neither retried nor followed by another
  // command.
  EXPECT_EQ(calls(), "restart quorvane.service\nrestart quorvane.service\n");
}

}  // namespace
}  // namespace quorvane::service
