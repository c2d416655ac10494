// Whole passes over a temporary card and an in-memory store.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "engine/engine.h"
#include "engine/memory_remote.h"
#include "firmware/anbernic.h"
#include "support/test_support.h"

namespace quorvane::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::MemoryRemote;
using testing::readTestFile;
using testing::TempDir;
using testing::writeTestFile;

class Pass : public ::testing::Test {
 protected:
  void SetUp() override {
    writeTestFile(card / "Roms/GBA/Alpha.gba", "");
    writeTestFile(card / "Roms/GBA/Beta.gba", "");
    writeTestFile(card / "Roms/SFC/Gamma.sfc", "");
    ASSERT_TRUE(makeDirs(save("GBA"), 0755).has_value());
    ASSERT_TRUE(makeDirs(save("SFC"), 0755).has_value());
  }
  std::string save(const std::string& rel) { return card / ("saves_RA/Roms/" + rel); }
  Engine engine() {
    return Engine{remote, firmware::NewAnbernic({card.path()}), card / "data", nullptr, nullptr,
                  [this](int done, int total) { progress.emplace_back(done, total); }};
  }
  struct stat stateStat() {
    struct stat st {};
    ::stat((card / "data/state.json").c_str(), &st);
    return st;
  }

  TempDir card;
  std::shared_ptr<MemoryRemote> remote = std::make_shared<MemoryRemote>();
  std::vector<std::pair<int, int>> progress;
};

TEST_F(Pass, EmptyEverywhere) {
  auto r = engine().Sync(Context());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Saves, 0);
  EXPECT_THAT(progress, ElementsAre(std::pair(0, 0)));
  EXPECT_TRUE(testing::fileExists(card / "data/state.json"));
  EXPECT_THAT(remote->listed, ElementsAre("gba", "snes"));
}

TEST_F(Pass, FirstPassThenWarmPassChangesNothing) {
  writeTestFile(save("GBA/Alpha.srm"), "alpha");
  writeTestFile(save("GBA/Beta.srm"), "beta");
  remote->put("gba/Beta.srm", "beta");
  remote->put("snes/Gamma.srm", "gamma");
  remote->put("n64/Other.srm", "never listed: no game or save of that system here");
  auto r = engine().Sync(Context());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Saves, 3);
  EXPECT_THAT(r->Uploaded, ElementsAre("gba/Alpha.srm"));
  EXPECT_THAT(r->Downloaded, ElementsAre("snes/Gamma.srm"));
  EXPECT_THAT(r->Conflicts, IsEmpty());
  EXPECT_EQ(readTestFile(save("SFC/Gamma.srm")), "gamma");
  EXPECT_THAT(progress, ElementsAre(std::pair(0, 3), std::pair(1, 3), std::pair(2, 3), std::pair(3, 3)));

  // Nothing changed anywhere: no upload, no download, no read, and state.json stays.
  struct stat before = stateStat();
  remote->uploads.clear();
  auto warm = engine().Sync(Context());
  ASSERT_TRUE(warm.has_value());
  EXPECT_EQ(warm->Saves, 3);
  EXPECT_THAT(warm->Uploaded, IsEmpty());
  EXPECT_THAT(warm->Downloaded, IsEmpty());
  EXPECT_EQ(remote->downloads, 1);
  struct stat after = stateStat();
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(modTimeNanos(after), modTimeNanos(before));
}

TEST_F(Pass, ScanErrorsComeBeforeReconciliationErrors) {
  writeTestFile(save("GBA/Alpha.srm"), "alpha");
  writeTestFile(save("GBA/Beta.srm"), "beta");
  ASSERT_EQ(::symlink("/nonexistent/dir", save("GBA/Dangling.srm").c_str()), 0);  // status fails: left out silently
  ASSERT_EQ(::mkdir(save("GBA/Folder.srm").c_str(), 0755), 0);
  writeTestFile(save("GBA/Folder.srm/inner.srm"), "");
  ASSERT_EQ(::symlink(save("GBA/Folder.srm").c_str(), save("SFC/Gamma.srm").c_str()), 0);  // reading fails
  remote->fault = [](const std::string& op, const std::string& path) -> std::optional<Error> {
    if (op == "upload" && path == "gba/Alpha.srm") return api::statusError(500, " boom\n");
    return std::nullopt;
  };
  auto r = engine().Sync(Context());
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->Errors.size(), 2u);
  EXPECT_THAT(r->Errors[0], ::testing::StartsWith("snes/Gamma.srm: read "));
  EXPECT_EQ(r->Errors[1], "gba/Alpha.srm: Quorvane answered 500: boom");
  EXPECT_THAT(r->Uploaded, ElementsAre("gba/Beta.srm", "gba/inner.srm"));
  EXPECT_EQ(progress.back(), std::pair(r->Saves, r->Saves));
}

TEST_F(Pass, ListFailureEndsThePassAndKeepsTheState) {
  writeTestFile(save("GBA/Alpha.srm"), "alpha");
  writeTestFile(card / "Roms/N64/Delta.n64", "");
  writeTestFile(card / "data/state.json", R"({"synced":{},"hashes":{}})");
  remote->fault = [](const std::string& op, const std::string& folder) -> std::optional<Error> {
    if (op == "list" && folder == "n64") return api::statusError(503, "busy");
    return std::nullopt;
  };
  auto r = engine().Sync(Context());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Quorvane answered 503: busy");
  EXPECT_THAT(remote->listed, ElementsAre("gba", "n64"));
  EXPECT_THAT(progress, IsEmpty());
  EXPECT_EQ(readTestFile(card / "data/state.json"), R"({"synced":{},"hashes":{}})");
}

TEST_F(Pass, NeedsPlanOnTheThirdOfFiveStopsWithTheFirstTwoRecorded) {
  for (const char* name : {"A", "B", "C", "D", "E"}) writeTestFile(save(std::string("GBA/") + name + ".srm"), name);
  int uploads = 0;
  remote->fault = [&](const std::string& op, const std::string&) -> std::optional<Error> {
    if (op == "upload" && ++uploads == 3) return wrap("uploading", api::ErrNeedsPlan);
    return std::nullopt;
  };
  auto r = engine().Sync(Context());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(api::ErrNeedsPlan));
  EXPECT_THAT(progress, ElementsAre(std::pair(0, 5), std::pair(1, 5), std::pair(2, 5)));
  State s = engine().loadState();
  EXPECT_EQ(s.Synced.size(), 2u);
  EXPECT_EQ(s.Synced["gba/A.srm"], sum("A"));
  EXPECT_EQ(s.Synced["gba/B.srm"], sum("B"));
}

TEST_F(Pass, TurnedOffAndCancellationEndThePass) {
  for (const char* name : {"A", "B", "C"}) writeTestFile(save(std::string("GBA/") + name + ".srm"), name);
  remote->fault = [](const std::string& op, const std::string&) -> std::optional<Error> {
    if (op == "upload") return api::ErrTurnedOff;
    return std::nullopt;
  };
  auto off = engine().Sync(Context());
  ASSERT_FALSE(off.has_value());
  EXPECT_TRUE(off.error().is(api::ErrTurnedOff));
  EXPECT_EQ(progress.size(), 1u);

  // A cancelled pass stops at the first save whatever that save's error is.
  progress.clear();
  std::stop_source stop;
  remote->fault = [&](const std::string& op, const std::string&) -> std::optional<Error> {
    if (op == "upload") {
      stop.request_stop();
      return Error("connection aborted");
    }
    return std::nullopt;
  };
  auto cancelled = engine().Sync(Context(stop.get_token()));
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message(), "connection aborted");
  EXPECT_EQ(progress.size(), 1u);
}

TEST_F(Pass, LostStateNeverLosesASave) {
  // Equal copies are recorded again; different ones are conflicts that keep both.
  writeTestFile(save("GBA/Alpha.srm"), "same");
  writeTestFile(save("GBA/Beta.srm"), "device");
  testing::setModTime(save("GBA/Beta.srm"), 1'000'000'000'000'000'000);  // 2001: older than the service's
  remote->put("gba/Alpha.srm", "same");
  remote->put("gba/Beta.srm", "service", api::Time(std::chrono::hours(24 * 365 * 56)));
  for (const char* damaged : {"", "{\"synced\": {\"gba/Alpha.srm\": ", "[1, 2]", "\x00\xff garbage"}) {
    writeTestFile(card / "data/state.json", damaged);
    remote->uploads.clear();
    auto r = engine().Sync(Context());
    ASSERT_TRUE(r.has_value());
    EXPECT_THAT(r->Conflicts, ElementsAre("gba/Beta.srm")) << damaged;
    ASSERT_EQ(remote->uploads.size(), 2u);
    EXPECT_EQ(remote->uploads[0].second, "device");
    EXPECT_EQ(remote->uploads[1].second, "service");
    EXPECT_EQ(readTestFile(save("GBA/Beta.srm")), "service");
    State s = engine().loadState();
    EXPECT_EQ(s.Synced["gba/Alpha.srm"], sum("same"));
    // Put the device back as it was for the next damaged file.
    writeTestFile(save("GBA/Beta.srm"), "device");
    testing::setModTime(save("GBA/Beta.srm"), 1'000'000'000'000'000'000);
    remote->put("gba/Beta.srm", "service", api::Time(std::chrono::hours(24 * 365 * 56)));
  }
}

TEST_F(Pass, SizeLimitAndSpecialFiles) {
  writeTestFile(save("GBA/Alpha.srm"), std::string(static_cast<std::size_t>(maxSaveSize), 'a'));
  writeTestFile(save("GBA/Beta.srm"), std::string(static_cast<std::size_t>(maxSaveSize) + 1, 'b'));
  ASSERT_EQ(::mkfifo(save("SFC/Gamma.srm").c_str(), 0644), 0);
  auto r = engine().Sync(Context());
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(r->Uploaded, ElementsAre("gba/Alpha.srm"));
  EXPECT_THAT(r->Errors, IsEmpty());
  EXPECT_EQ(r->Saves, 1);
  // The left-out file is not overwritten by a service copy of the same name.
  remote->put("gba/Beta.srm", "small service copy");
  auto again = engine().Sync(Context());
  ASSERT_TRUE(again.has_value());
  EXPECT_THAT(again->Downloaded, IsEmpty());
  struct stat st {};
  ASSERT_EQ(::stat(save("GBA/Beta.srm").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, maxSaveSize + 1);
}

TEST_F(Pass, DefaultHooks) {
  writeTestFile(save("GBA/Alpha.srm"), "a");
  Engine e{remote, firmware::NewAnbernic({card.path()}), card / "data", nullptr, nullptr, nullptr};
  EXPECT_THAT(e.running(), IsEmpty());
  auto before = std::chrono::system_clock::now();
  auto r = e.Sync(Context());
  ASSERT_TRUE(r.has_value());
  EXPECT_GE(r->At, before);
  EXPECT_LE(r->At, std::chrono::system_clock::now());
}

}  // namespace
}  // namespace quorvane::engine
