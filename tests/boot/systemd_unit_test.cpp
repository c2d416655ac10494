#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "boot/systemd_unit.h"
#include "support/systemd_dump.h"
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

using Env = std::map<std::string, std::string>;

// Counts the entries of /proc/self/fd. The iterator's own descriptor is among them, so the number
// means something only when compared with another count taken the same way.
int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Members are built in order before the constructor body runs: PATH is composed from the folder
// declared above it, and the body then fills that folder. They go in reverse, so PATH is put back
// before the folders disappear. The second folder takes the place of systemd's unit folder, so
// nothing is written into the system's own.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    // The file needs its executable mode as well as its content, since lookPath passes over a file
    // that cannot be executed.
    writeTestFile(bin / "systemctl", testing::systemctlStandIn);
    ::chmod((bin / "systemctl").c_str(), 0755);
    std::filesystem::create_directories(units.path());
  }

  // Gives one line per systemctl command since the file was last removed. No file reads as "", so
  // a test can compare with "" to show that systemctl was not run.
  std::string calls() const { return fileExists(bin / "calls") ? readTestFile(bin / "calls") : ""; }
  void failOn(const std::string& command, std::string_view output) { writeTestFile(bin / ("fail-" + command), output); }
  std::string unitFile() const { return units / "quorvane.service"; }

  TempDir bin;
  TempDir units;
  ScopedEnv path{"PATH", bin.path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
};

// The expected unit is head, After= line, middle, Environment= lines, tail. DefaultDependencies=no
// takes away what systemd would add to a service by itself, which is why the sysinit.target and
// shutdown.target lines are spelled out. It also keeps a target that wants this unit from being
// ordered after it.
constexpr std::string_view unitHead =
    "[Unit]\n"
    "Description=Quorvane: syncs game saves\n"
    "DefaultDependencies=no\n"
    "Requires=sysinit.target\n";
// systemd turns $$ into a single $, so the shell sees "$1" and expands it itself. The word sh
// fills $0 and the program's path becomes $1, so the shell handles the path as data and does not
// parse it as script. With exec the daemon takes over the shell's process, which leaves systemd
// watching the daemon itself.
constexpr std::string_view unitMiddle =
    "Conflicts=shutdown.target\n"
    "Before=shutdown.target\n"
    "\n"
    "[Service]\n"
    "ExecStart=/bin/sh -c 'until [ -x \"$$1\" ]; do sleep 5; done; exec \"$$1\" daemon' sh "
    "\"/mnt/mmc/Quorvane App/quorvane\"\n";
constexpr std::string_view unitTail =
    "Restart=always\n"
    "RestartSec=30\n"
    "OOMScoreAdjust=500\n"
    "Nice=10\n"
    "IOSchedulingClass=idle\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

UnitSpec spec(std::string exe, Env env = {}, std::vector<std::string> mountsFor = {}) {
  return UnitSpec{.exe = std::move(exe), .env = std::move(env), .mountsFor = std::move(mountsFor)};
}

// The second case shows the mount names: "/" becomes "-", a space becomes \x20, and mnt.mount,
// shared by both paths, appears once. In the third the variables are given as SERVER then DATA but
// come out as DATA then SERVER, since std::map iterates in key order. Without variables a blank
// line stands in their place.
TEST(UnitText, ExactTextWithItsMountsAndEnvironmentLines) {
  const std::string exe = "/mnt/mmc/Quorvane App/quorvane";
  struct Case {
    Env env;
    std::vector<std::string> mountsFor;
    std::string after;             // the ordering line
    std::string environmentLines;  // what stands between ExecStart and Restart
  } cases[] = {
      {{}, {}, "After=sysinit.target basic.target network-online.target local-fs.target\n", "\n"},
      {{{"QUORVANE_CARDS", "/mnt/sd card/a b"}},
       {"/mnt/mmc/Quorvane App", "/mnt/sd card/a b"},
       "After=sysinit.target basic.target network-online.target local-fs.target mnt.mount mnt-mmc.mount "
       "mnt-mmc-Quorvane\\x20App.mount mnt-sd\\x20card.mount mnt-sd\\x20card-a\\x20b.mount\n",
       "Environment=\"QUORVANE_CARDS=/mnt/sd card/a b\"\n"},
      {{{"QUORVANE_SERVER", "http://127.0.0.1:8080"}, {"QUORVANE_DATA", "/mnt/mmc/data"}},
       {"/mnt/mmc"},
       "After=sysinit.target basic.target network-online.target local-fs.target mnt.mount mnt-mmc.mount\n",
       "Environment=\"QUORVANE_DATA=/mnt/mmc/data\"\nEnvironment=\"QUORVANE_SERVER=http://127.0.0.1:8080\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unitText(spec(exe, c.env, c.mountsFor)),
              std::string(unitHead) + c.after + std::string(unitMiddle) + c.environmentLines + std::string(unitTail))
        << c.env.size() << " variables";
  }
}

// Uses systemd-escape as the reference, so the expected names are not written down twice.
TEST(UnitText, MountUnitsAreNamedAsSystemdNamesThem) {
  auto escape = lookPath("systemd-escape");
  if (!escape) GTEST_SKIP() << "systemd is not installed (scripts/setup.sh installs it)";
  // The samples cover repeated and trailing slashes, leading dots, bytes beyond ASCII and
  // characters that need escaping. A real "-" must be escaped because a plain one stands for "/":
  // "/mnt/My Apps/a-b" becomes mnt-My\x20Apps-a\x2db.
  const std::string paths[] = {
      "/mnt/mmc",       "/mnt//sdcard/",     "/mnt/My Apps/a-b", "/mnt/.hidden/x", "/.dot",
      "/mnt/Pokémon",   "/mnt/100%/$x\\y", "/mnt/tab\there",   "/mnt/a:b_c.d",   "/mnt/-dash",
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    auto escaped = testing::runProcess({*escape, "--path", path});
    ASSERT_EQ(escaped.exitStatus, 0) << escaped.err;
    // systemd-escape ends its output with a newline, which the function does not return.
    EXPECT_EQ(systemdEscapePath(path) + "\n", escaped.out);
  }
  EXPECT_EQ(systemdEscapePath("/"), "-");
  // Every folder on the way, each once; "/" and paths systemd would not take, none.
  EXPECT_EQ(mountUnitsFor({"/mnt/mmc/Roms/APPS/quorvane", "/mnt/mmc/Roms/APPS/quorvane/data", "/mnt/sdcard", "/", "rel",
                           "/mnt/../etc", "/mnt/./x"}),
            (std::vector<std::string>{"mnt.mount", "mnt-mmc.mount", "mnt-mmc-Roms.mount", "mnt-mmc-Roms-APPS.mount",
                                      "mnt-mmc-Roms-APPS-quorvane.mount", "mnt-mmc-Roms-APPS-quorvane-data.mount",
                                      "mnt-sdcard.mount"}));
  // A name longer than systemd's limit orders nothing rather than something else.
  const std::string deep = "/mnt/" + std::string(300, 'x');
  // The full name would take 4 + 300 + 6 = 310 characters, above the 255 systemd accepts. Its
  // parent folder still gets its unit.
  EXPECT_EQ(mountUnitsFor({deep}), std::vector<std::string>{"mnt.mount"});
}

// Two things must hold for a unit to count as installed: the file matches the spec, and systemctl
// is-enabled succeeds. The steps below break one or the other.
TEST_F(ServiceTest, InstalledWhenTheUnitIsThisOneAndSystemdHasItEnabled) {
  const UnitSpec mine = spec("/opt/q/quorvane", {{"QUORVANE_DATA", "/data"}}, {"/opt/q"});
  EXPECT_FALSE(installedIn(units.path(), mine)) << "no unit yet";
  EXPECT_EQ(calls(), "") << "no unit file: systemd need not be asked";

  ASSERT_TRUE(installIn(units.path(), mine).has_value());
  EXPECT_TRUE(installedIn(units.path(), mine));
  // Each of these differs from `mine` in a single field (program, environment, mounts), so a
  // change in any one of the three makes the installed unit count as a different one.
  for (const UnitSpec& other : {spec("/opt/q/quorvane2", mine.env, mine.mountsFor), spec(mine.exe, {}, mine.mountsFor),
                                spec(mine.exe, mine.env, {"/opt/q", "/mnt/sdcard"})}) {
    EXPECT_FALSE(installedIn(units.path(), other)) << unitText(other);
  }
  // These paths need quoting or escaping in the unit, and the check must still recognise what the
  // installation wrote. The last one stays installed, and the checks below on
  // "/opt/100%/$x/quorvane" rely on that.
  for (std::string exe : {"/opt/My Apps/quorvane", "/opt/it's \"q\"/quorvane", "/opt/100%/$x/quorvane"}) {
    ASSERT_TRUE(installIn(units.path(), spec(exe, mine.env)).has_value());
    EXPECT_TRUE(installedIn(units.path(), spec(exe, mine.env))) << exe;
  }

  // Written but never enabled: the app was left while it installed the unit.
  std::filesystem::remove(bin / "enabled");
  // Drops the calls made by the installations above, so that the next comparison sees the single
  // is-enabled query.
  std::filesystem::remove(bin / "calls");
  EXPECT_FALSE(installedIn(units.path(), spec("/opt/100%/$x/quorvane", mine.env)));
  EXPECT_EQ(calls(), "is-enabled quorvane.service\n");
  failOn("is-enabled", "");
  EXPECT_FALSE(installedIn(units.path(), spec("/opt/100%/$x/quorvane", mine.env))) << "systemctl failing";

  // A unit of an earlier form, which waited for the card in ExecStartPre and so held up
  // the boot, is written again.
  std::filesystem::remove(bin / "fail-is-enabled");
  // With the marker back systemctl would report the unit as enabled, so the refusal below has to
  // come from the file's text.
  writeTestFile(bin / "enabled", "");
  writeTestFile(unitFile(),
                "[Service]\nExecStartPre=/bin/sh -c 'until [ -x \"$$1\" ]; do sleep 5; done' sh \"/opt/q/quorvane\"\n"
                "ExecStart=\"/opt/q/quorvane\" daemon\nTimeoutStartSec=infinity\n");
  EXPECT_FALSE(installedIn(units.path(), spec("/opt/q/quorvane")));

  std::filesystem::remove(unitFile());
  std::filesystem::create_directory(unitFile());
  EXPECT_FALSE(installedIn(units.path(), spec("/opt/q/quorvane"))) << "a folder in place of the file";
}

TEST_F(ServiceTest, UnreadableUnitIsNotInstalled) {
  writeTestFile(unitFile(), unitText(spec("/opt/q/quorvane")));
  ::chmod(unitFile().c_str(), 0600);
  ::chmod(units.path().c_str(), 0755);
  // The modes separate finding the file from reading it: 0755 on the folder lets a user other than
  // the owner stat the unit, while 0600 keeps its content from that user.
  EXPECT_TRUE(testing::runUnprivileged([&] {
    struct stat st {};
    bool visible = ::stat(unitFile().c_str(), &st) == 0;  // so that only reading is refused
    return visible && !installedIn(units.path(), spec("/opt/q/quorvane"));
  }));
}

TEST_F(ServiceTest, InstallWritesTheUnitAndRunsBothCommandsEveryTime) {
  // Taken before the first installation and compared at the end, so a descriptor left behind by
  // either installation or by the query shows up.
  int descriptorsBefore = openDescriptors();
  ASSERT_TRUE(installIn(units.path(), spec("/opt/q/old", {{"QUORVANE_DATA", "/data"}})).has_value());
  EXPECT_EQ(readTestFile(unitFile()), unitText(spec("/opt/q/old", {{"QUORVANE_DATA", "/data"}})));
  EXPECT_EQ(fileMode(unitFile()), 0644);
  EXPECT_EQ(calls(), "daemon-reload\nenable --now quorvane.service\n");

  // Installing over an existing unit replaces its whole text, including the variable the old spec
  // had. The calls file is not cleared in this test, so the expected log grows from two lines to
  // four, and to five after the query.
  ASSERT_TRUE(installIn(units.path(), spec("/opt/q/new")).has_value());
  EXPECT_EQ(readTestFile(unitFile()), unitText(spec("/opt/q/new")));
  EXPECT_EQ(calls(),
            "daemon-reload\nenable --now quorvane.service\n"
            "daemon-reload\nenable --now quorvane.service\n");
  EXPECT_TRUE(installedIn(units.path(), spec("/opt/q/new")));
  EXPECT_EQ(calls(),
            "daemon-reload\nenable --now quorvane.service\n"
            "daemon-reload\nenable --now quorvane.service\nis-enabled quorvane.service\n");
  EXPECT_FALSE(fileExists(unitFile() + ".tmp"));
  EXPECT_EQ(openDescriptors(), descriptorsBefore) << "a pipe or a file was left open";
}

TEST_F(ServiceTest, FailingCommandReportsItsStatusAndOutput) {
  // A pipe on Linux holds 64 KiB by default. A child that writes more blocks until someone reads,
  // so waiting for its exit first would leave both sides stuck.
  const std::string big(100'000, 'x');  // more than a pipe holds, so reading must not wait for the exit
  struct Case {
    std::string failing;
    std::string printed;
    // Built from the command's first word, the exit status and what the command printed, with the
    // output kept whole even at 100,000 characters.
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
    // Every case starts without calls, marker or unit. Removing a file that does not exist is no
    // error here, which the first round depends on.
    std::filesystem::remove(bin / "calls");
    std::filesystem::remove(bin / "enabled");
    std::filesystem::remove(unitFile());
    failOn(c.failing, c.printed);
    auto installed = installIn(units.path(), spec("/opt/q/quorvane"));
    // Must go before the next case: a leftover fail-daemon-reload would stop the "enable" cases at
    // the reload, before they reach the command they are about.
    std::filesystem::remove(bin / ("fail-" + c.failing));

    ASSERT_FALSE(installed.has_value()) << c.failing;
    EXPECT_EQ(installed.error().message(), c.message);
    EXPECT_EQ(calls(), c.calls) << "a failed reload must not be followed by enable";
    EXPECT_FALSE(fileExists(unitFile())) << "a unit systemd never took must not read as installed";
    EXPECT_FALSE(installedIn(units.path(), spec("/opt/q/quorvane")));
  }
  // The next try, with systemctl working again, installs it.
  ASSERT_TRUE(installIn(units.path(), spec("/opt/q/quorvane")).has_value());
  EXPECT_TRUE(installedIn(units.path(), spec("/opt/q/quorvane")));
}

// The target folder does not exist and is not created, so writing the unit fails. The empty call
// log shows that writing comes before the first systemctl command.
TEST_F(ServiceTest, UnwritableUnitRunsNoSystemctl) {
  auto installed = installIn(units / "missing", spec("/opt/q/quorvane"));
  ASSERT_FALSE(installed.has_value());
  EXPECT_THAT(installed.error().message(), HasSubstr("missing/quorvane.service"));
  EXPECT_EQ(calls(), "");
}

// Names are refused when empty, when they begin with a digit, or when they hold a space or a
// newline; a newline in the last one would start a line of its own beginning with User=. Newlines
// in values and paths are accepted, as the test with hostile paths shows. Strings with a NUL are
// given their length (17 and 4), since a plain literal would end at the NUL.
TEST_F(ServiceTest, WhatSystemdCannotCarryIsRefused) {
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
    auto installed = installIn(units.path(), spec(c.exe, c.env));
    ASSERT_FALSE(installed.has_value()) << c.exe;
    EXPECT_THAT(installed.error().message(), HasSubstr("cannot be written into a unit"));
  }
  // Nothing is cleaned up between the cases, so this one look after the loop covers them all.
  EXPECT_FALSE(fileExists(unitFile()));
  EXPECT_EQ(calls(), "");
}

// ---- systemd's own reading of the unit (support/systemd_dump.h) ------------------------

// The program and arguments that the daemon finally runs with: the shell that waits
// for its first argument and then execs it stands for that program.
std::vector<std::string> finalCommand(const std::vector<std::string>& argv) {
  // The script is compared with a single $, since systemd has already reduced $$ by the time it
  // prints the command. The fifth argument is the program's path, so {"/bin/sh", "-c", script,
  // "sh", "/x/quorvane"} gives {"/x/quorvane", "daemon"}.
  if (argv.size() == 5 && argv[0] == "/bin/sh" && argv[1] == "-c" &&
      argv[2] == "until [ -x \"$1\" ]; do sleep 5; done; exec \"$1\" daemon" && argv[3] == "sh") {
    return {argv[4], "daemon"};
  }
  // A command of another shape is returned unchanged, so a failed comparison prints what systemd
  // really read.
  return argv;
}

// The lines of the dump's part for `unit`.
std::vector<std::string> dumpOf(const std::string& dump, const std::string& unit) {
  std::vector<std::string> lines = testing::splitLines(dump);
  auto begin = std::find(lines.begin(), lines.end(), "\t-> Unit " + unit + ":");
  // A unit missing from the dump gives an empty list, just like a unit without lines. Checks that
  // something is absent therefore need a separate check that the unit is there.
  if (begin == lines.end()) return {};
  // The part ends at the next unit's heading. For the last unit it runs to the end of the dump.
  auto end = std::find_if(begin + 1, lines.end(), [](const std::string& l) { return l.starts_with("\t-> Unit "); });
  return {begin + 1, end};
}

// The units `unit` has a dependency of `kind` on ("After", "Wants", ...), as the dump
// lists them ("\t\tAfter: mnt.mount (origin-file)").
std::vector<std::string> dependencies(const std::string& dump, const std::string& unit, const std::string& kind) {
  std::vector<std::string> out;
  for (const std::string& line : dumpOf(dump, unit)) {
    const std::string prefix = "\t\t" + kind + ": ";
    if (!line.starts_with(prefix)) continue;
    std::string name = line.substr(prefix.size());
    // Cuts at the first space, which drops the origin in parentheses. Unit names carry a space as
    // \x20, so the cut does not split a name.
    out.push_back(name.substr(0, name.find(' ')));
  }
  return out;
}

// One setting of `unit` as the dump shows it ("\t\tType: simple" gives "simple").
std::string setting(const std::string& dump, const std::string& unit, const std::string& name) {
  for (const std::string& line : dumpOf(dump, unit)) {
    // The 4 stands for two tabs, the colon and the space: for "Type" the value starts at 4 + 4 =
    // 8.
    if (line.starts_with("\t\t" + name + ": ")) return line.substr(name.size() + 4);
  }
  return "";
}

// systemd --test as nobody over `folder` and the system's own units.
testing::ProcessResult systemdTest(const std::string& systemd, const std::string& folder, const std::string& unit) {
  std::vector<std::string> test = {systemd, "--test", "--system", "--unit=" + unit, "--no-pager", "--log-target=null"};
  // systemd declines its test mode when run as root, so root goes through setpriv, which drops to
  // an unprivileged user and then runs the rest of the command line.
  if (::geteuid() == 0) test.insert(test.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  // The trailing ":" leaves an empty last element, which tells systemd to go on to its usual unit
  // folders. Without it, targets such as sysinit.target would not be found.
  return testing::runProcess(test, {{"SYSTEMD_UNIT_PATH", folder + ":"}});
}

TEST_F(ServiceTest, SystemdReadsHostilePathsAndValuesBackExactly) {
  auto analyze = lookPath("systemd-analyze");
  auto systemd = testing::systemdProgram();
  if (!analyze || !systemd) GTEST_SKIP() << "systemd is not installed (scripts/setup.sh installs it)";
  const bool root = ::geteuid() == 0;
  if (root && ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing to run systemd --test";

  // When the tests run as root, systemd reads these folders as another user, so both are opened to
  // mode 0755.
  TempDir cards;
  ::chmod(cards.path().c_str(), 0755);
  ::chmod(units.path().c_str(), 0755);
  // Each name holds characters that mean something to the unit format, to systemd's % and $
  // expansion or to the shell. The one with a newline would add an ExecStartPre= line if it were
  // written raw, which the check for an empty startPre would catch.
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
    // One folder name contains a newline; the first line is enough to identify the case.
    SCOPED_TRACE(testing::splitLines(exe).front());
    writeTestFile(exe, "#!/bin/sh\n");
    ::chmod(exe.c_str(), 0755);
    Env env = {
        {"QUORVANE_CARDS", "/mnt/sd card/a b:/mnt/%h %% $HOME"},
        {"QUORVANE_SERVER", "http://h:8080/?a=${X}&b=%20\\"},
        {"QUORVANE_FIRMWARE", "it's \"anbernic\"\ttab\nline"},
    };
    // A path may hold a byte that is not UTF-8, but an environment value may not, so that folder
    // runs with three variables and the others with four.
    if (folder.find('\xff') == std::string::npos) env["QUORVANE_DATA"] = cards / (folder + "/data");

    std::filesystem::remove(bin / "calls");
    const UnitSpec unit = spec(exe, env, {dirName(exe)});
    ASSERT_TRUE(installIn(units.path(), unit).has_value());
    EXPECT_TRUE(installedIn(units.path(), unit));
    EXPECT_EQ(calls(), "daemon-reload\nenable --now quorvane.service\nis-enabled quorvane.service\n");

    // A complaint need not change the exit status, so the output must be empty as well.
    auto verified = testing::runProcess({*analyze, "verify", unitFile()});
    EXPECT_EQ(verified.exitStatus, 0);
    EXPECT_EQ(verified.out + verified.err, "") << "systemd-analyze complained";

    std::vector<std::string> test = {*systemd, "--test", "--system", "--unit=quorvane.service", "--no-pager",
                                     "--log-target=null"};
    if (root) test.insert(test.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    auto dumped = testing::runProcess(test, {{"SYSTEMD_UNIT_PATH", units.path() + ":"}});
    ASSERT_EQ(dumped.exitStatus, 0) << dumped.err;
    testing::ParsedUnit parsed = testing::parseDump(dumped.out, "quorvane.service");
    EXPECT_EQ(parsed.startPre, std::vector<std::string>{});
    EXPECT_EQ(finalCommand(parsed.start), (std::vector<std::string>{exe, "daemon"}));
    // Compares the whole map, so a variable that is lost, added or altered on the way fails the
    // test.
    EXPECT_EQ(parsed.environment, env);
    // Every mount unit of the folder is an ordering systemd took, by the same name.
    std::vector<std::string> after = dependencies(dumped.out, "quorvane.service", "After");
    for (const std::string& mount : mountUnitsFor(unit.mountsFor)) EXPECT_THAT(after, ::testing::Contains(mount));
  }
}

// The boot reaches multi-user.target whatever the cards do: the target pulls the daemon
// in without waiting for it, and the daemon, which waits for the cards' mounts, waits
// for its executable in its own process, never in a start step with no time-out.
TEST_F(ServiceTest, TheBootNeverWaitsForTheDaemonNorTheDaemonForeverForItsCard) {
  auto analyze = lookPath("systemd-analyze");
  auto systemd = testing::systemdProgram();
  if (!analyze || !systemd) GTEST_SKIP() << "systemd is not installed (scripts/setup.sh installs it)";
  if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing to run systemd --test";

  // A card in fstab that may never come: its mount waits for a device that is absent.
  writeTestFile(units / "mnt-cards.mount",
                "[Mount]\nWhat=/dev/disk/by-label/QUORVANE-NO-SUCH-CARD\nWhere=/mnt/cards\nOptions=nofail\n");
  const UnitSpec unit = spec("/mnt/cards/Roms/APPS/quorvane/quorvane", {}, {"/mnt/cards/Roms/APPS/quorvane", "/mnt/cards"});
  ASSERT_TRUE(installIn(units.path(), unit).has_value());
  // What "systemctl enable" does for WantedBy=multi-user.target.
  std::filesystem::create_directories(units / "multi-user.target.wants");
  // The link's target is resolved from the folder that holds the link, so "../" leads back to the
  // unit.
  std::filesystem::create_symlink("../quorvane.service", units / "multi-user.target.wants/quorvane.service");
  // Lets the unprivileged user that systemd may run as read the folder.
  std::filesystem::permissions(units.path(), std::filesystem::perms::all, std::filesystem::perm_options::add);

  auto verified = testing::runProcess({*analyze, "verify", unitFile()});
  EXPECT_EQ(verified.exitStatus, 0);
  EXPECT_EQ(verified.out + verified.err, "") << "systemd-analyze complained";

  // Starts from the target and not from the service, so that the dump shows whether the target
  // pulls the service in.
  auto dumped = systemdTest(*systemd, units.path(), "multi-user.target");
  ASSERT_EQ(dumped.exitStatus, 0) << dumped.err;
  const std::string& d = dumped.out;
  // Without this the checks below for something absent would pass on an empty part.
  ASSERT_FALSE(dumpOf(d, "quorvane.service").empty()) << "the unit is not in systemd's dump";
  EXPECT_THAT(dependencies(d, "multi-user.target", "Wants"), ::testing::Contains("quorvane.service"));
  EXPECT_THAT(dependencies(d, "multi-user.target", "After"), ::testing::Not(::testing::Contains("quorvane.service")))
      << "the target would wait for the daemon, and so for the card";
  // The daemon is started after the card's mount (and so stopped before it is
  // unmounted), without requiring it: a card that fails to mount stops nothing.
  EXPECT_THAT(dependencies(d, "quorvane.service", "After"), ::testing::Contains("mnt-cards.mount"));
  EXPECT_THAT(dependencies(d, "quorvane.service", "Requires"), ::testing::Not(::testing::Contains("mnt-cards.mount")));
  EXPECT_THAT(dependencies(d, "quorvane.service", "Before"), ::testing::Contains("shutdown.target"));
  EXPECT_THAT(dependencies(d, "quorvane.service", "After"), ::testing::Contains("basic.target"));
  // Started once forked: the wait for the executable is the daemon's own.
  EXPECT_EQ(setting(d, "quorvane.service", "Type"), "simple");
  EXPECT_THAT(dumpOf(d, "quorvane.service"), ::testing::Not(::testing::Contains("\t\t-> ExecStartPre:")))
      << "a start step that waits holds the unit in starting";
  EXPECT_NE(setting(d, "quorvane.service", "TimeoutStartSec"), "infinity");
  // Next to an emulator, the kernel ends the daemon's pass first.
  EXPECT_EQ(setting(d, "quorvane.service", "OOMScoreAdjust"), "500");
}

TEST_F(ServiceTest, MissingSystemctlFailsTheReload) {
  TempDir empty;
  // Replaces PATH as a whole, so a systemctl installed on the machine is not found either.
  ScopedEnv noSystemctl("PATH", empty.path());
  auto installed = installIn(units.path(), spec("/opt/q/quorvane"));
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().message(), "systemctl daemon-reload: \"systemctl\" not found on the search path: ");
}

// Adds the conditions one at a time: first systemctl without systemd's runtime folder, then both,
// then the folder without systemctl, and last both of them for an unprivileged user.
TEST_F(ServiceTest, SupportedNeedsRootSystemctlAndSystemdRunning) {
  TempDir root;
  std::filesystem::permissions(root.path(), std::filesystem::perms::all, std::filesystem::perm_options::add);
  EXPECT_FALSE(supportedUnder(root.path())) << "systemctl alone: systemd is not the service manager";
  std::filesystem::create_directories(root / "run/systemd/system");
  // The expected value follows the user running the tests, so the check holds with and without
  // root.
  EXPECT_EQ(supportedUnder(root.path()), ::geteuid() == 0);
  {
    TempDir empty;
    ScopedEnv noSystemctl("PATH", empty.path());
    EXPECT_FALSE(supportedUnder(root.path()));
  }
  ::chmod(bin.path().c_str(), 0755);
  // Finding systemctl first shows that the refusal comes from the user's rights and not from a
  // command out of reach.
  EXPECT_TRUE(testing::runUnprivileged([&] { return lookPath("systemctl").has_value() && !supportedUnder(root.path()); }));
}

TEST(LookPath, SkipsWhatIsNotAnExecutableFileAndEveryRelativeFolder) {
  TempDir a, b, c, here;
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
  // The current folder belongs to the whole process, so it is kept here and set back at the end
  // for the tests that follow.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(here.path());
  {
    // An empty element, "." and "rel" would lead to the planted executables. The absolute folders
    // hold a directory and a file without execute permission, so the search must end with nothing.
    ScopedEnv path("PATH", ":rel:" + a.path() + "::" + b.path() + ":.:");
    EXPECT_EQ(lookPath("tool"), std::nullopt);
  }
  {
    // With a fitting file in the last folder, the search must go on past the unfit entries before
    // it and return the full path.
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
  EXPECT_EQ(calls(), "restart quorvane.service\nrestart quorvane.service\n");
}

}  // namespace
}  // namespace quorvane::boot
