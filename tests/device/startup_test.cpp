// The service's address, where the data folder is, the version, and the log's rotation at
// start.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/startup.h"
#include "support/test_support.h"

namespace quorvane::device {
namespace {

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
  // An empty value and no value at all must give the same result.
  for (auto value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv s("QUORVANE_SERVER", value);
    EXPECT_EQ(server(), defaultServer);
    EXPECT_FALSE(server().ends_with("/"));
  }
}

TEST(DataDir, EnvironmentOrBesideTheExecutable) {
  {
    ScopedEnv d("QUORVANE_DATA", "/some/where/");
    // Unlike the server's address, the folder is returned exactly as set, trailing slash included.
    EXPECT_EQ(dataDir(), "/some/where/");
  }
  // An empty value falls back to the folder beside the executable, and the result must be
  // absolute.
  ScopedEnv d("QUORVANE_DATA", "");
  std::string dir = dataDir();
  EXPECT_TRUE(dir.ends_with("/data")) << dir;
  EXPECT_EQ(dir.front(), '/');
}

TEST(Version, DevelopmentBuildSaysDev) {
  EXPECT_FALSE(isRelease());
  EXPECT_EQ(version(), "dev");
}

TEST(SetupLog, RotatesOnlyFilesOverOneMebibyte) {
  // The sizes are 1,048,576 and 1,048,577 bytes: a log of exactly the limit stays, and one byte
  // more rotates it.
  for (std::size_t size : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1}) {
    TempDir dir;
    writeTestFile(dir / "data/quorvane.log", std::string(size, 'x'));
    // Rotation happens as the program starts, so the real executable is run, with its data folder
    // pointed at the temporary one.
    ProcessResult r = runProcess({QUORVANE_EXE, "version"}, {{"QUORVANE_DATA", dir / "data"}});
    ASSERT_EQ(r.exitStatus, 0);
    std::string log = readTestFile(dir / "data/quorvane.log");
    if (size == std::size_t{1} << 20) {
      EXPECT_FALSE(testing::fileExists(dir / "data/quorvane.log.1"));
      // Below the limit's edge the start line is appended and the old bytes stay in front of it.
      EXPECT_EQ(log.substr(0, size), std::string(size, 'x'));
      EXPECT_GT(log.size(), size);
    } else {
      // The old log moves whole to the .1 name. The pattern must match the entire new log, so it
      // holds the start line and nothing else.
      EXPECT_EQ(readTestFile(dir / "data/quorvane.log.1"), std::string(size, 'x'));
      EXPECT_THAT(log, ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} quorvane dev version\n"));
    }
  }
}

}  // namespace
}  // namespace quorvane::device
