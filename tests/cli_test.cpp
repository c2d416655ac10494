/*
 * Checks the device settings, the configuration file, the built program and its launcher script,
 * from the inside out. The first tests call the library in this process and steer it through
 * environment variables, each held by a ScopedEnv for one scope. The configuration tests save and
 * load in a temporary folder under one fixed server address, since both the saved text and what a
 * load accepts depend on the current server. The rest start the executable or the launcher as a
 * child process and judge it by exit status, output and log file.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/clock.h"
#include "device/config.h"
#include "device/startup.h"
#include "support/test_support.h"

namespace quorvane::device {
namespace {

using ::testing::HasSubstr;
using testing::ProcessResult;
using testing::readTestFile;
using testing::runProcess;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeTestFile;

TEST(Server, TrailingSlashesGoAndEmptyMeansDefault) {
  {
    ScopedEnv s("QUORVANE_SERVER", "http://127.0.0.1:8080///");
    EXPECT_EQ(server(), "http://127.0.0.1:8080");
  }
  // An empty value and no value at all must lead to the same default.
  for (auto value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv s("QUORVANE_SERVER", value);
    EXPECT_EQ(server(), defaultServer);
    EXPECT_FALSE(server().ends_with("/"));
  }
}

TEST(DataDir, EnvironmentOrBesideTheExecutable) {
  {
    // Unlike server(), dataDir() hands the value back as it stands, closing slash included.
    ScopedEnv d("QUORVANE_DATA", "/some/where/");
    EXPECT_EQ(dataDir(), "/some/where/");
  }
  ScopedEnv d("QUORVANE_DATA", "");
  // The full path depends on where the test binary lies, so only its end and its being absolute
  // are checked.
  std::string dir = dataDir();
  EXPECT_TRUE(dir.ends_with("/data")) << dir;
  EXPECT_EQ(dir.front(), '/');
}

TEST(Version, DevelopmentBuildSaysDev) {
  // Holds only for a build that isn't a release; the log lines expected further down contain the
  // same "dev".
  EXPECT_FALSE(isRelease());
  EXPECT_EQ(version(), "dev");
}

// A day as the screens write it, in the device's own time zone.
TEST(Dates, TheDayInWords) {
  // Held in an optional so that it can be ended by hand: tzset() reads TZ when called, so it must
  // run after the variable is set and again after it is put back, or later tests would keep UTC.
  std::optional<ScopedEnv> tz(std::in_place, "TZ", "UTC");
  ::tzset();
  // The fixed zone matters: 14:00 UTC is already 9 December in a zone ten or more hours ahead.
  const auto day = std::chrono::sys_days(std::chrono::year(2026) / 12 / 8) + std::chrono::hours(14);
  EXPECT_EQ(dayText(device::WallTime(day)), "8 December 2026");
  // Midnight at the start of the epoch; a zone west of UTC would give 31 December 1969.
  EXPECT_EQ(dayText(device::WallTime(std::chrono::sys_days(std::chrono::year(1970) / 1 / 1))), "1 January 1970");
  tz.reset();
  ::tzset();
}

// Gives each test its own empty folder and a current server with a closing slash, which must not
// appear in what is saved or loaded.
class ConfigTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv serverEnv{"QUORVANE_SERVER", "http://127.0.0.1:9/"};
};

TEST_F(ConfigTest, SaveWritesTheExactLayoutWithTheCurrentServer) {
  ASSERT_TRUE(saveConfig(dir.path(), Config{"http://elsewhere", "key-1", "Pocket \"2\""}).has_value());
  EXPECT_EQ(readTestFile(dir / "config.json"),
            "{\n  \"server\": \"http://127.0.0.1:9\",\n  \"token\": \"key-1\",\n  \"deviceName\": \"Pocket \\\"2\\\"\"\n}");
  // The file holds the token, so only its owner may read or write it.
  EXPECT_EQ(testing::fileMode(dir / "config.json"), 0600u);
  EXPECT_FALSE(testing::fileExists(dir / "config.json.tmp"));
  Config back = loadConfig(dir.path());
  EXPECT_EQ(back.Server, "http://127.0.0.1:9");
  EXPECT_EQ(back.Token, "key-1");
  EXPECT_EQ(back.DeviceName, "Pocket \"2\"");
}

TEST_F(ConfigTest, DroppingTheTokenKeepsEveryMember) {
  // An empty token is still written as a member, and linked() takes it to mean no link.
  ASSERT_TRUE(saveConfig(dir.path(), Config{"", "", "Pocket"}).has_value());
  EXPECT_EQ(readTestFile(dir / "config.json"),
            "{\n  \"server\": \"http://127.0.0.1:9\",\n  \"token\": \"\",\n  \"deviceName\": \"Pocket\"\n}");
  EXPECT_FALSE(linked(loadConfig(dir.path())));
}

TEST_F(ConfigTest, LoadToleratesEveryBadFile) {
  // A file without a server member is accepted for the current server, while one that names
  // another server loses everything, the device name too. A member of the wrong type costs only
  // itself: token 5 is dropped and the name "D" stays. Text that isn't a JSON object gives an
  // empty Config.
  struct Case {
    const char* name;
    // No value means that no file is written at all.
    std::optional<std::string> content;
    Config want;
  } cases[] = {
      {"missing", std::nullopt, {}},
      {"empty server matches", R"({"token":"k","deviceName":"D"})", {"", "k", "D"}},
      {"same server", R"({"server":"http://127.0.0.1:9","token":"k"})", {"http://127.0.0.1:9", "k", ""}},
      {"other server", R"({"server":"https://old.example","token":"k","deviceName":"D"})", {}},
      {"broken json", R"({"token":"k",)", {}},
      {"not an object", R"(["k"])", {}},
      {"wrong types", R"({"token":5,"deviceName":"D","extra":true})", {"", "", "D"}},
      {"binary", std::string("\0\xff\xfe", 3), {}},
  };
  for (const auto& c : cases) {
    TempDir d;
    if (c.content) writeTestFile(d / "config.json", *c.content);
    Config got = loadConfig(d.path());
    EXPECT_EQ(got.Server, c.want.Server) << c.name;
    EXPECT_EQ(got.Token, c.want.Token) << c.name;
    EXPECT_EQ(got.DeviceName, c.want.DeviceName) << c.name;
  }
}

// A pipe at the name would stall the daemon and the app for good, a huge file would take
// the memory the emulator needs: neither is read, and the device counts as not linked.
TEST_F(ConfigTest, OnlyARegularFileOfAPlausibleSizeIsRead) {
  struct Case {
    const char* name;
    // Returns void because the ASSERT macros inside the lambdas need a function without a result.
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"a pipe", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a sparse file of 2 GiB",
       [](const std::string& path) {
         // The file starts with a valid token, and truncate() then stretches it to 2147483648
         // bytes without filling the disk. The shift is done in 64 bits because 2 << 30 doesn't
         // fit a 32-bit int.
         writeTestFile(path, R"({"token":"k"})");
         ASSERT_EQ(::truncate(path.c_str(), int64_t{2} << 30), 0);
       }},
      {"a link to a linked configuration",
       [](const std::string& path) {
         // The target alone would load as linked, so an unlinked result shows that the link wasn't
         // followed.
         writeTestFile(path + ".real", R"({"token":"k"})");
         ASSERT_EQ(::symlink((path + ".real").c_str(), path.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    // A failed ASSERT leaves only the lambda; this wrapper makes it end the test as well.
    ASSERT_NO_FATAL_FAILURE(c.make(d / "config.json"));
    // Opening a pipe for reading waits for a writer, and none comes here, hence the time limit.
    EXPECT_TRUE(testing::endsWithin(std::chrono::seconds(10), [&] { return !linked(loadConfig(d.path())); }));
  }
}

TEST_F(ConfigTest, SaveIntoMissingFolderFailsAndLeavesNothing) {
  auto status = saveConfig(dir / "missing", Config{"", "k", ""});
  ASSERT_FALSE(status.has_value());
  // The error names the temporary file, the first thing a save has to create.
  EXPECT_THAT(status.error().message(), HasSubstr("config.json.tmp"));
}

TEST_F(ConfigTest, WritersAtTheSameMomentNeverUnlinkTheDevice) {
  // The app and the daemon may save at the same moment while either reads. Each reader
  // must find one writer's whole file, and each write must succeed.
  ASSERT_TRUE(saveConfig(dir.path(), Config{"", "key-a", "A"}).has_value());
  std::atomic<bool> done = false;
  std::atomic<int> failedSaves = 0, unlinkedReads = 0, reads = 0;
  // Two of these make 600 saves in all. Failures are counted and judged once at the end.
  auto writer = [&](std::string token) {
    for (int i = 0; i < 300; ++i) {
      if (!saveConfig(dir.path(), Config{"", token, "name"}).has_value()) ++failedSaves;
    }
  };
  std::jthread reader([&] {
    while (!done) {
      Config cfg = loadConfig(dir.path());
      ++reads;
      // A missing, empty or half-written file would load with an empty token and be counted here.
      if (cfg.Token != "key-a" && cfg.Token != "key-b") ++unlinkedReads;
    }
  });
  {
    // Both writers are joined at the end of this block, so the reader runs for as long as they
    // write.
    std::jthread a(writer, "key-a"), b(writer, "key-b");
  }
  // Must come before the join: the reader watches only this flag and would otherwise loop for
  // ever. The counts are final once it has been joined.
  done = true;
  reader.join();
  EXPECT_EQ(failedSaves, 0);
  EXPECT_EQ(unlinkedReads, 0) << "of " << reads << " reads";
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename(), "config.json");
  }
}

TEST_F(ConfigTest, NameThatIsNotUtf8IsStillSaved) {
  ASSERT_TRUE(saveConfig(dir.path(), Config{"", "k", "bad\xff"}).has_value());
  // The stray byte ff comes back as U+FFFD, the replacement character, which is ef bf bd in UTF-8.
  EXPECT_EQ(loadConfig(dir.path()).DeviceName, "bad\xef\xbf\xbd");
}

TEST(SetupLog, RotatesOnlyFilesOverOneMebibyte) {
  // 1048576 bytes is the largest log that is kept; 1048577 is the first that is rotated.
  for (std::size_t size : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1}) {
    TempDir dir;
    writeTestFile(dir / "data/quorvane.log", std::string(size, 'x'));
    ProcessResult r = runProcess({QUORVANE_EXE, "version"}, {{"QUORVANE_DATA", dir / "data"}});
    ASSERT_EQ(r.exitStatus, 0);
    std::string log = readTestFile(dir / "data/quorvane.log");
    if (size == std::size_t{1} << 20) {
      EXPECT_FALSE(testing::fileExists(dir / "data/quorvane.log.1"));
      // At the limit the old text stays and the start line is appended to it.
      EXPECT_EQ(log.substr(0, size), std::string(size, 'x'));
      EXPECT_GT(log.size(), size);
    } else {
      // Over the limit the whole old log moves to quorvane.log.1, and the new one holds just this
      // run's start line.
      EXPECT_EQ(readTestFile(dir / "data/quorvane.log.1"), std::string(size, 'x'));
      EXPECT_THAT(log, ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} quorvane dev version\n"));
    }
  }
}

// The executable as a user runs it.
class Executable : public ::testing::Test {
 protected:
  // emplace() leaves a key that is already there alone, so a value passed by a test wins over the
  // defaults added here.
  ProcessResult run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), QUORVANE_EXE);
    env.emplace("QUORVANE_DATA", dir / "data");
    env.emplace("QUORVANE_SERVER", "http://127.0.0.1:9");
    env.emplace("QUORVANE_FIRMWARE", std::nullopt);
    env.emplace("QUORVANE_CARDS", dir / "cards");
    return runProcess(args, env);
  }
  // Reads the log in the default data folder, so it doesn't fit a run that was given another
  // QUORVANE_DATA.
  std::string log() { return readTestFile(dir / "data/quorvane.log"); }

  TempDir dir;
  // A regular expression for a time such as "2026/12/08 14:00:00 ", closing space included.
  const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
};

TEST_F(Executable, VersionPrintsDevAndLogsItsStart) {
  ProcessResult r = run({"version"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "dev\n");
  EXPECT_THAT(r.err, ::testing::MatchesRegex(stamp + "quorvane dev version\n"));
  // The start line goes to standard error and to the log alike. The folder and the log checked
  // below are created by this run.
  EXPECT_EQ(log(), r.err);
  EXPECT_EQ(testing::fileMode(dir / "data"), 0755u);
  EXPECT_EQ(testing::fileMode(dir / "data/quorvane.log"), 0644u);
}

TEST_F(Executable, UnknownCommandIsQuotedAndFails) {
  ProcessResult r = run({"Sync", "extra"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  // The parentheses are escaped because this text becomes part of a regular expression.
  const std::string message = R"(unknown command "Sync" \(use: daemon, sync, version\))";
  // The error appears twice on standard error: as a stamped log line, then plain for the user.
  EXPECT_THAT(r.err, ::testing::MatchesRegex(stamp + "quorvane dev Sync extra\n" + stamp + message + "\n" + message +
                                             "\n"));
  ProcessResult odd = run({"a\"b\\\n"});
  EXPECT_EQ(odd.exitStatus, 1);
  // Quote, backslash and newline are escaped, so the message stays on one line.
  EXPECT_THAT(odd.err, HasSubstr(R"(unknown command "a\"b\\\n" (use: daemon, sync, version))"));
}

TEST_F(Executable, SyncOnAnUnlinkedDeviceSaysSo) {
  // Even on a firmware that is not supported, the missing link is reported first.
  ProcessResult r = run({"sync", "now"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ::testing::EndsWith("\nnot linked: open the app to link this device\n"));
  EXPECT_THAT(log(), ::testing::MatchesRegex(stamp + "quorvane dev sync now\n" + stamp +
                                             "not linked: open the app to link this device\n"));
}

TEST_F(Executable, SyncAndDaemonSayWhatIsWrongWithTheDataFolder) {
  writeTestFile(dir / "not-a-folder", "a file");
  for (const char* command : {"sync", "daemon"}) {
    ProcessResult r = run({command}, {{"QUORVANE_DATA", dir / "not-a-folder"}, {"QUORVANE_FIRMWARE", "anbernic"}});
    EXPECT_EQ(r.exitStatus, 1) << command;
    EXPECT_THAT(r.err, ::testing::EndsWith("\nthe data folder \"" + dir / "not-a-folder" + "\" is a file, not a folder\n"))
        << command;
    // No configuration can be read from such a path, so a check of the link made first would hide
    // the real cause.
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("not linked"))) << command;
  }
}

TEST_F(Executable, DaemonOnUnsupportedFirmwareFailsToStart) {
  struct stat st {};
  if (::stat("/mnt/vendor/deep/retro", &st) == 0) GTEST_SKIP() << "this machine has the firmware marker";
  ProcessResult r = run({"daemon"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_THAT(r.err, ::testing::EndsWith("\nthis firmware isn't supported yet\n"));
}

TEST_F(Executable, NoArgumentAndEmptyArgumentBothMeanTheApp) {
  // The app, on an X server that is not there: it says why it cannot show itself.
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{""}}) {
    // Naming x11 keeps SDL from falling back to another video driver that might work on this
    // machine.
    ProcessResult r = run(args, {{"DISPLAY", ":quorvane-no-such-display"}, {"SDL_VIDEODRIVER", "x11"},
                                 {"LSAN_OPTIONS", "suppressions=" QUORVANE_SOURCE_DIR "/tests/ui/sdl_leaks.supp:print_suppressions=0"}});
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    EXPECT_THAT(r.err, ::testing::EndsWith("\nSDL_Init: x11 not available\n"));
    // With no command the start line ends in a space. The log is searched rather than matched
    // whole, as the second round adds to the first one's.
    EXPECT_THAT(log(), ::testing::ContainsRegex(stamp + "quorvane dev \n"));
  }
}

// The card's launcher hands on the program's own commands only: a menu that passes the
// script its own path (or a file it was opened with) still opens the app.
TEST(Launcher, PassesOnlyTheProgramsCommands) {
  TempDir card, release;
  const std::string apps = card / "Roms/APPS";
  // The program as the launcher finds it: says what it was given, one argument a line.
  const std::string program = release / "program";
  // The count comes first so that one empty argument ("1" and a blank line) differs from none
  // ("0").
  writeTestFile(program, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\"\n");
  ::chmod(program.c_str(), 0755);
  // The stock firmware's bundle as the release makes it, unzipped onto the card.
  ProcessResult made = runProcess({QUORVANE_SOURCE_DIR "/scripts/release/bundles.sh", release / "out", program, program});
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  ProcessResult unzipped = runProcess({"/usr/bin/unzip", "-q", release / "out/quorvane-handheld-arm64.zip", "-d", card.path()});
  ASSERT_EQ(unzipped.exitStatus, 0) << unzipped.err;
  // Only the first argument decides, and its case counts: "sync extra" is cut to "sync", while a
  // path followed by "sync" hands on nothing.
  struct Case {
    std::vector<std::string> args;
    std::string given;  // the argument count, then each argument
  } cases[] = {
      {{}, "0\n"},
      {{"sync"}, "1\nsync\n"},
      {{"daemon"}, "1\ndaemon\n"},
      {{"version"}, "1\nversion\n"},
      {{"sync", "extra"}, "1\nsync\n"},
      {{apps + "/Quorvane.sh"}, "0\n"},
      {{"/mnt/mmc/Roms/APPS/Quorvane.sh", "sync"}, "0\n"},
      {{""}, "0\n"},
      {{"--help"}, "0\n"},
      {{"SYNC"}, "0\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"/bin/sh", apps + "/Quorvane.sh"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult r = runProcess(argv, {}, "/");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, c.given) << (c.args.empty() ? "(none)" : c.args.front());
  }
}

}  // namespace
}  // namespace quorvane::device
