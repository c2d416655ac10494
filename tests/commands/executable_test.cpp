// The executable as a user runs it, and the card's launcher in front of it.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace quorvane {
namespace {

using ::testing::HasSubstr;
using testing::ProcessResult;
using testing::readTestFile;
using testing::runProcess;
using testing::TempDir;
using testing::writeTestFile;

// The executable as a user runs it.
class Executable : public ::testing::Test {
 protected:
  ProcessResult run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), QUORVANE_EXE);
    env.emplace("QUORVANE_DATA", dir / "data");
    env.emplace("QUORVANE_SERVER", "http://127.0.0.1:9");
    env.emplace("QUORVANE_FIRMWARE", std::nullopt);
    env.emplace("QUORVANE_CARDS", dir / "cards");
    return runProcess(args, env);
  }
  std::string log() { return readTestFile(dir / "data/quorvane.log"); }

  TempDir dir;
  const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
};

TEST_F(Executable, VersionPrintsDevAndLogsItsStart) {
  ProcessResult r = run({"version"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "dev\n");
  EXPECT_THAT(r.err, ::testing::MatchesRegex(stamp + "quorvane dev version\n"));
  EXPECT_EQ(log(), r.err);
  EXPECT_EQ(testing::fileMode(dir / "data"), 0755u);
  EXPECT_EQ(testing::fileMode(dir / "data/quorvane.log"), 0644u);
}

TEST_F(Executable, UnknownCommandIsQuotedAndFails) {
  ProcessResult r = run({"Sync", "extra"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  const std::string message = R"(unknown command "Sync" \(use: daemon, sync, version\))";
  EXPECT_THAT(r.err, ::testing::MatchesRegex(stamp + "quorvane dev Sync extra\n" + stamp + message + "\n" + message +
                                             "\n"));
  ProcessResult odd = run({"a\"b\\\n"});
  EXPECT_EQ(odd.exitStatus, 1);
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
    ProcessResult r = run(args, {{"DISPLAY", ":quorvane-no-such-display"}, {"SDL_VIDEODRIVER", "x11"},
                                 {"LSAN_OPTIONS", "suppressions=" QUORVANE_SOURCE_DIR "/tests/ui/sdl_leaks.supp:print_suppressions=0"}});
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    EXPECT_THAT(r.err, ::testing::EndsWith("\nSDL_Init: x11 not available\n"));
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
  writeTestFile(program, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\"\n");
  ::chmod(program.c_str(), 0755);
  // The stock firmware's bundle as the release makes it, unzipped onto the card.
  ProcessResult made = runProcess({QUORVANE_SOURCE_DIR "/scripts/release/bundles.sh", release / "out", program, program});
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  ProcessResult unzipped = runProcess({"/usr/bin/unzip", "-q", release / "out/quorvane-handheld-arm64.zip", "-d", card.path()});
  ASSERT_EQ(unzipped.exitStatus, 0) << unzipped.err;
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
}  // namespace quorvane
