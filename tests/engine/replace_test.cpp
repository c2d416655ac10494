// A save is read again right before the service's copy replaces it, and the running
// games are looked at again then: whatever the emulator did since the scan, and however
// it left the file's size and time, its version reaches the card or the history.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/sha256.h"
#include "engine/engine.h"
#include "engine/memory_remote.h"
#include "firmware/anbernic.h"
#include "support/test_support.h"

namespace quorvane::engine {
namespace {

using namespace std::chrono_literals;
using testing::MemoryRemote;
using testing::readTestFile;
using testing::TempDir;
using testing::writeTestFile;

// Every version is the same length, as a save of a fixed size is.
constexpr std::string_view v1 = "version 1", v2 = "version 2", v3 = "version 3", theirs = "service 4";

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st;
}

void restoreTimes(const std::string& path, const struct stat& st) {
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Writes `content` over the start of the file in place, as an emulator that keeps its
// save open does.
void writeInPlace(const std::string& path, std::string_view content) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::pwrite(fd.get(), content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
}

// A card with one game and its save, v1, and a store.
struct Device {
  Device() {
    writeTestFile(card / "Roms/GBA/Zelda.gba", "rom");
    writeTestFile(save, v1);
  }
  Engine engine() {
    // Later than every time the card holds, so that the hash cache trusts what it read.
    return Engine{.Remote = remote,
                  .Firmware = firmware::NewAnbernic({card.path()}),
                  .DataDir = card / "data",
                  .Running = [this] { return running; },
                  .Now = [] { return std::chrono::system_clock::now() + 1h; }};
  }
  void pass() {
    auto r = engine().Sync(Context());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_THAT(r->Errors, ::testing::IsEmpty());
  }
  // True when `version` is on the card or was ever stored on the service.
  bool kept(std::string_view version) {
    if (readTestFile(save) == version) return true;
    for (const auto& [path, content] : remote->uploads) {
      if (content == version) return true;
    }
    return version == theirs && remote->files.contains(p);  // stored by another device
  }

  TempDir card;
  const std::string p = "gba/Zelda.srm";
  const std::string save = card / "saves_RA/Roms/GBA/Zelda.srm";
  std::shared_ptr<MemoryRemote> remote = std::make_shared<MemoryRemote>();
  std::vector<std::string> running;
};

class Replacing : public ::testing::Test, protected Device {};

// Each writer leaves the save in a state the hash cache may take for the old one; then
// another device stores a new copy, and passes run until the two sides agree.
TEST(Writers, EachKeepsItsVersionWhenTheServiceChangesToo) {
  struct Writer {
    const char* name;
    std::function<void(Device&)> write;  // after a pass that synced v1
    std::vector<std::string_view> versions;  // what must be kept
  };
  const Writer writers[] = {
      {"plain write", [](Device& t) { writeInPlace(t.save, v2); }, {v1, v2}},
      {"write, then the time set back as it was (touch -r)",
       [](Device& t) {
         const struct stat before = statOf(t.save);
         writeInPlace(t.save, v2);
         restoreTimes(t.save, before);
       },
       {v1, v2}},
      {"write, then an old time (touch -d)",
       [](Device& t) {
         writeInPlace(t.save, v2);
         testing::setModTime(t.save, 1'600'000'000'000'000'000);
       },
       {v1, v2}},
      {"a shared mapping written twice without msync",
       [](Device& t) {
         UniqueFd fd(::open(t.save.c_str(), O_RDWR | O_CLOEXEC));
         ASSERT_TRUE(fd);
         void* at = ::mmap(nullptr, v1.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
         ASSERT_NE(at, MAP_FAILED);
         std::memcpy(at, v2.data(), v2.size());
         t.pass();  // sends v2 and caches its hash by the time the first write gave
         // The page is dirty already: this write faults no more, and the time stays.
         std::memcpy(at, v3.data(), v3.size());
         ::munmap(at, v1.size());
       },
       {v1, v2, v3}},
      {"a new file renamed over the save, size and time as before",
       [](Device& t) {
         const struct stat before = statOf(t.save);
         writeTestFile(t.save + ".new", v2);
         restoreTimes(t.save + ".new", before);
         ASSERT_EQ(::rename((t.save + ".new").c_str(), t.save.c_str()), 0);
       },
       {v1, v2}},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    Device t;
    ASSERT_NO_FATAL_FAILURE(t.pass());  // v1 sent, its hash cached
    ASSERT_EQ(t.remote->files[t.p].content, v1);
    ASSERT_NO_FATAL_FAILURE(w.write(t));
    t.remote->put(t.p, std::string(theirs), Time(std::chrono::seconds(1'500'000'000)));
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(t.pass());
    for (std::string_view version : w.versions) EXPECT_TRUE(t.kept(version)) << version << " was lost";
    EXPECT_TRUE(t.kept(theirs)) << "the other device's copy was lost";
    EXPECT_EQ(sha256Hex(readTestFile(t.save)), sha256Hex(t.remote->files[t.p].content)) << "the two sides do not agree";
  }
}

// A game started while the service's copy downloads writes its save at any moment: the
// running games are read again right before the rename, and the save waits.
TEST_F(Replacing, AGameStartedDuringTheDownloadMakesTheSaveWait) {
  ASSERT_NO_FATAL_FAILURE(pass());
  remote->put(p, std::string(theirs), Time(std::chrono::seconds(1'500'000'000)));
  Engine e = engine();
  e.Seam = [&](SeamPoint point, const std::string&) {
    if (point == SeamPoint::replacing) running = {std::string("retroarch\0-L\0core.so\0/Roms/GBA/Zelda.gba", 40)};
  };
  auto r = e.Sync(Context());
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(r->Waiting, ::testing::ElementsAre(p));
  EXPECT_THAT(r->Downloaded, ::testing::IsEmpty());
  EXPECT_EQ(readTestFile(save), v1);
  EXPECT_FALSE(testing::fileExists(save + ".quorvane"));
  running.clear();
  ASSERT_NO_FATAL_FAILURE(pass());  // the game ended: now it is written
  EXPECT_EQ(readTestFile(save), theirs);
}

// A conflict keeps both copies only when the service's copy is what its listing says:
// other bytes are neither written on the card nor sent back as the service's copy.
TEST_F(Replacing, KeepBothWritesAndSendsOnlyTheListedCopy) {
  ASSERT_NO_FATAL_FAILURE(pass());
  writeInPlace(save, v2);
  testing::setModTime(save, 1'400'000'000'000'000'000);  // older than theirs: keep both
  remote->put(p, std::string(theirs), Time(std::chrono::seconds(1'500'000'000)));
  for (const std::string& served : {std::string(), std::string("another file"), std::string("\x1f\x8b\x08\0gzip")}) {
    SCOPED_TRACE(served);
    remote->files[p].servedBody = served;
    const auto uploadsBefore = remote->uploads.size();
    auto r = engine().Sync(Context());
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->Errors.size(), 1u);
    EXPECT_THAT(r->Errors[0], ::testing::HasSubstr("download didn't match the server's hash"));
    EXPECT_THAT(r->Downloaded, ::testing::IsEmpty());
    EXPECT_EQ(readTestFile(save), v2);
    EXPECT_EQ(remote->uploads.size(), uploadsBefore) << "something was sent";
  }
  remote->files[p].servedBody.reset();
  ASSERT_NO_FATAL_FAILURE(pass());
  EXPECT_EQ(readTestFile(save), theirs);
  EXPECT_TRUE(kept(v2));
}

}  // namespace
}  // namespace quorvane::engine
