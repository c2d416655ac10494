// The device's config.json: its exact layout, bad files, and writers at the same moment.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/config.h"
#include "support/test_support.h"

namespace quorvane::device {
namespace {

using ::testing::HasSubstr;
using testing::readTestFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeTestFile;

class ConfigTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv serverEnv{"QUORVANE_SERVER", "http://127.0.0.1:9/"};
};

TEST_F(ConfigTest, SaveWritesTheExactLayoutWithTheCurrentServer) {
  // The Server given here is not what gets written: the file and the later load both show the
  // environment's server. The quotes in the name check escaping on the way out and back.
  ASSERT_TRUE(saveConfig(dir.path(), Config{"http://elsewhere", "key-1", "Pocket \"2\""}).has_value());
  EXPECT_EQ(readTestFile(dir / "config.json"),
            "{\n  \"server\": \"http://127.0.0.1:9\",\n  \"token\": \"key-1\",\n  \"deviceName\": \"Pocket \\\"2\\\"\"\n}");
  // The file holds the device's token, so only its owner may read or write it.
  EXPECT_EQ(testing::fileMode(dir / "config.json"), 0600u);
  EXPECT_FALSE(testing::fileExists(dir / "config.json.tmp"));
  Config back = loadConfig(dir.path());
  EXPECT_EQ(back.Server, "http://127.0.0.1:9");
  EXPECT_EQ(back.Token, "key-1");
  EXPECT_EQ(back.DeviceName, "Pocket \"2\"");
}

TEST_F(ConfigTest, DroppingTheTokenKeepsEveryMember) {
  ASSERT_TRUE(saveConfig(dir.path(), Config{"", "", "Pocket"}).has_value());
  EXPECT_EQ(readTestFile(dir / "config.json"),
            "{\n  \"server\": \"http://127.0.0.1:9\",\n  \"token\": \"\",\n  \"deviceName\": \"Pocket\"\n}");
  // An empty token is what makes a device not linked; the server and the name stay in the file.
  EXPECT_FALSE(linked(loadConfig(dir.path())));
}

// What can be used is kept member by member: a number as token reads as empty while the name
// beside it survives, and an unknown member is ignored. A file naming another server is dropped
// whole, name included, but one naming no server is accepted.
TEST_F(ConfigTest, LoadToleratesEveryBadFile) {
  struct Case {
    const char* name;
    // No value means that no file is written at all, which differs from an empty file.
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
    // Returns nothing because the ASSERT macros inside leave their function with a plain return.
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"a pipe", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a sparse file of 2 GiB",
       [](const std::string& path) {
         writeTestFile(path, R"({"token":"k"})");
         // Extends the file to 2,147,483,648 bytes without writing them. The 64-bit operand
         // matters, as 2 << 30 does not fit a 32-bit int.
         ASSERT_EQ(::truncate(path.c_str(), int64_t{2} << 30), 0);
       }},
      {"a link to a linked configuration",
       [](const std::string& path) {
         // The target would load as linked, so following the link would fail the check.
         writeTestFile(path + ".real", R"({"token":"k"})");
         ASSERT_EQ(::symlink((path + ".real").c_str(), path.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    // A setup that failed must stop the test here: with no file in place the device is not linked
    // either, and the check below would pass for the wrong reason.
    ASSERT_NO_FATAL_FAILURE(c.make(d / "config.json"));
    EXPECT_TRUE(testing::endsWithin(std::chrono::seconds(10), [&] { return !linked(loadConfig(d.path())); }));
  }
}

TEST_F(ConfigTest, SaveIntoMissingFolderFailsAndLeavesNothing) {
  auto status = saveConfig(dir / "missing", Config{"", "k", ""});
  ASSERT_FALSE(status.has_value());
  // The error names the temporary file because the new content goes there first, not to
  // config.json itself.
  EXPECT_THAT(status.error().message(), HasSubstr("config.json.tmp"));
}

TEST_F(ConfigTest, WritersAtTheSameMomentNeverUnlinkTheDevice) {
  // The app and the daemon may save at the same moment while either reads. Each reader
  // must find one writer's whole file, and each write must succeed.
  ASSERT_TRUE(saveConfig(dir.path(), Config{"", "key-a", "A"}).has_value());
  std::atomic<bool> done = false;
  std::atomic<int> failedSaves = 0, unlinkedReads = 0, reads = 0;
  auto writer = [&](std::string token) {
    for (int i = 0; i < 300; ++i) {
      if (!saveConfig(dir.path(), Config{"", token, "name"}).has_value()) ++failedSaves;
    }
  };
  std::jthread reader([&] {
    while (!done) {
      Config cfg = loadConfig(dir.path());
      ++reads;
      // A missing or torn file loads with an empty token, so it is counted here. The save before
      // the threads start means even the first read has a file to find.
      if (cfg.Token != "key-a" && cfg.Token != "key-b") ++unlinkedReads;
    }
  });
  {
    // Both writers are joined at the end of this block, after 600 saves in all, so the reader runs
    // for as long as they do.
    std::jthread a(writer, "key-a"), b(writer, "key-b");
  }
  done = true;
  // Must follow the store to done, or it would never return, and come before the checks, so that
  // the counts are final.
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
  // The byte FF cannot stand in UTF-8, so it comes back as the replacement character U+FFFD, three
  // bytes long; the rest of the name is unchanged.
  EXPECT_EQ(loadConfig(dir.path()).DeviceName, "bad\xef\xbf\xbd");
}

}  // namespace
}  // namespace quorvane::device
