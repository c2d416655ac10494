// The engine's foundations: state.json, the hash cache, atomic writes, the pass lock.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/sha256.h"
#include "engine/pass.h"
#include "engine/state.h"
#include "engine/state_json.h"
#include "firmware/anbernic.h"
#include "support/test_support.h"

namespace quorvane::engine {
namespace {

using namespace std::chrono_literals;
using testing::readTestFile;
using testing::TempDir;
using testing::writeTestFile;

// A pass over an empty card, for the hash cache alone.
struct HashingPass {
  explicit HashingPass(const std::string& card) : fw(firmware::NewAnbernic({card})), layout(fw->Look()) {}
  Engine engine;
  Context ctx;
  std::shared_ptr<firmware::Firmware> fw;
  std::unique_ptr<firmware::Layout> layout;
  State state;
  engine::Result result;
  Pass pass{engine, ctx, *layout, state, result};
};

TEST(State, DamagedFilesGiveWhatCanBeRead) {
  const std::string good = sha256Hex("x");
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::size_t synced, hashes;
  } cases[] = {
      {"missing", std::nullopt, 0, 0},
      {"empty", "", 0, 0},
      {"empty object", "{}", 0, 0},
      {"truncated", R"({"synced":{"gba/a.srm":")" + good, 0, 0},
      {"wrong shape", R"(["synced"])", 0, 0},
      {"wrong member types", R"({"synced":[1],"hashes":"x"})", 0, 0},
      {"partial", R"({"synced":{"gba/a.srm":")" + good + R"(","gba/b.srm":5},"hashes":{"/c/a.srm":{"size":1,"modTime":2,"sha256":")" + good +
                      R"("},"/c/b.srm":{"size":"1","modTime":2,"sha256":"x"}}})",
       1, 1},
      // A member given twice counts as its last occurrence, whatever its shape.
      {"synced given twice", R"({"synced":{"gba/a.srm":")" + good + R"("},"synced":{"gba/b.srm":")" + good +
                                 R"(","gba/c.srm":")" + good + R"("}})",
       2, 0},
      {"a save given twice, last of another shape", R"({"synced":{"gba/a.srm":")" + good + R"(","gba/a.srm":{"x":1}}})", 0, 0},
      {"an entry's member given twice", R"({"hashes":{"/c/a.srm":{"size":"1","modTime":2,"sha256":")" + good +
                                            R"(","size":1},"/c/b.srm":{"size":1,"modTime":2,"sha256":")" + good +
                                            R"(","modTime":2.5}}})",
       0, 1},
      {"numbers a whole 64-bit count cannot hold", R"({"hashes":{"/c/a.srm":{"size":18446744073709551615,"modTime":2,"sha256":")" +
                                                     good + R"("},"/c/b.srm":{"size":1,"modTime":[2],"sha256":")" + good +
                                                     R"("}}})",
       0, 0},
      {"other members and nesting around", R"({"version":{"synced":{"gba/x.srm":"y"}},"synced":{"gba/a.srm":")" + good +
                                             R"("},"hashes":{"/c/a.srm":{"size":1,"extra":{"size":"no"},"modTime":2,"sha256":")" +
                                             good + R"("}}})",
       1, 1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.content) writeTestFile(dir / "state.json", *c.content);
    State s = loadState(dir.path());
    EXPECT_EQ(s.Synced.size(), c.synced) << c.name;
    EXPECT_EQ(s.Hashes.size(), c.hashes) << c.name;
  }
}

// What can be at the name besides a file: nothing of it is read, the pass does not
// wait on it, and it starts from an empty state (which the pass's write replaces).
TEST(State, OnlyARegularFileOfAPlausibleSizeIsRead) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"a pipe", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a link to a good file",
       [](const std::string& path) {
         writeTestFile(path + ".real", R"({"synced":{"gba/a.srm":")" + sha256Hex("x") + R"("},"hashes":{}})");
         ASSERT_EQ(::symlink((path + ".real").c_str(), path.c_str()), 0);
       }},
      {"a sparse file of 2 GiB",
       [](const std::string& path) {
         UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
         ASSERT_EQ(::ftruncate(fd.get(), int64_t{2} << 30), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(c.make(dir / "state.json"));
    EXPECT_TRUE(testing::endsWithin(std::chrono::seconds(10), [&] {
      State s = loadState(dir.path());
      return s.Synced.empty() && s.Hashes.empty();
    }));
  }
}

TEST(State, RoundTripsThroughStateJson) {
  TempDir dir;
  State s;
  s.Synced["gba/Star Quest (USA).srm"] = sha256Hex("a");
  s.Synced["snes/\xc3\xa9t\xc3\xa9.srm"] = sha256Hex("b");
  s.Hashes["/mnt/mmc/saves_RA/Roms/GBA/x \"q\".srm"] = cachedHash{42, 1'780'000'000'123'456'789, sha256Hex("a")};
  saveState(dir.path(), s);
  EXPECT_EQ(loadState(dir.path()), s);
  EXPECT_FALSE(testing::fileExists(dir / "state.json.quorvane"));
  ResetState(dir.path());
  EXPECT_FALSE(testing::fileExists(dir / "state.json"));
  ResetState(dir.path());  // nothing to remove: no complaint
}

TEST(HashCache, ReadsOnlyWhenSizeOrTimeChange) {
  TempDir dir;
  HashingPass p(dir.path());
  State& s = p.state;
  const std::string path = dir / "a.srm";
  auto hashNow = [&]() {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return p.pass.hash(path, st);
  };
  writeTestFile(path, "one!");
  testing::setModTime(path, 1'000'000'000'000'000'000);
  auto first = hashNow();
  EXPECT_EQ(first.value(), sha256Hex("one!"));
  EXPECT_EQ(s.Hashes[path], (cachedHash{4, 1'000'000'000'000'000'000, sha256Hex("one!")}));

  // Content changed but size and time restored: the cache answers, the file is not read.
  writeTestFile(path, "two!");
  testing::setModTime(path, 1'000'000'000'000'000'000);
  EXPECT_EQ(hashNow().value(), sha256Hex("one!"));

  // Same size, time one nanosecond later: read again.
  testing::setModTime(path, 1'000'000'000'000'000'001);
  EXPECT_EQ(hashNow().value(), sha256Hex("two!"));

  // Stale entry and an unreadable file: the error, and the old entry stays.
  const cachedHash before = s.Hashes[path];
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  st.st_size += 1;
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_FALSE(p.pass.hash(path, st).has_value());
  EXPECT_EQ(s.Hashes[path], before);
}

// state.json as this program has always written it: members in byte order, escapes as
// JSON requires, other characters as they are, one line.
const std::string todaysFile =
    R"({"hashes":{"/mnt/mmc/saves_RA/Roms/GBA/\u00011\t\"q\" \\ é.srm":{"modTime":1780000000123456789,)"
    R"("sha256":"ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb","size":8192},)"
    R"("/mnt/mmc/saves_RA/Roms/SFC/Mario.srm":{"modTime":-5,"sha256":"x","size":0}},)"
    R"("synced":{"gba/Star Quest (USA).srm":"ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb",)"
    R"("snes/Mario.srm":"3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d"}})";

TEST(StateJson, ReadsTodaysFilesAndWritesThemAlike) {
  State want;
  want.Hashes["/mnt/mmc/saves_RA/Roms/GBA/\x01" "1\t\"q\" \\ \xc3\xa9.srm"] =
      cachedHash{8192, 1'780'000'000'123'456'789, sha256Hex("a")};
  want.Hashes["/mnt/mmc/saves_RA/Roms/SFC/Mario.srm"] = cachedHash{0, -5, "x"};
  want.Synced["gba/Star Quest (USA).srm"] = sha256Hex("a");
  want.Synced["snes/Mario.srm"] = sha256Hex("b");
  EXPECT_EQ(parseState(todaysFile), want);
  EXPECT_EQ(encodeState(want), todaysFile);
}

// Random names built from pieces a card or a service may hand over: plain and accented
// text, quotes, backslashes, control characters, and broken or cut UTF-8.
std::string randomName(std::mt19937_64& rng) {
  static const std::string pieces[] = {
      "gba/", "Zelda", ".srm", " (USA)", "\"", "\\", "\n", "\t", "\x01", "\x1f", "\x7f", "\xc3\xa9",
      "\xe2\x80\xa6", "\xf0\x9f\x8e\xae", "\xc3", "\xe2\x80", "\xf0\x9f", "\x80", "\xbf", "\xc0\xaf",
      "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe0\x80\xaf", "\xff", "\xfe", "/", "\b\f\r",
  };
  std::string name;
  for (int n = std::uniform_int_distribution(0, 6)(rng); n > 0; --n) {
    name += pieces[std::uniform_int_distribution<std::size_t>(0, std::size(pieces) - 1)(rng)];
  }
  return name;
}

// Every name reads back as the same bytes, also those a card with another code page
// gives (not UTF-8), and the file stays JSON whatever the names hold.
TEST(StateJson, EveryNameReadsBackAsItsBytes) {
  std::mt19937_64 rng(20261215);
  for (int round = 0; round < 400; ++round) {
    State s;
    for (int n = std::uniform_int_distribution(0, 12)(rng); n > 0; --n) s.Synced[randomName(rng)] = randomName(rng);
    for (int n = std::uniform_int_distribution(0, 12)(rng); n > 0; --n) {
      s.Hashes[randomName(rng)] = cachedHash{std::uniform_int_distribution<int64_t>(INT64_MIN, INT64_MAX)(rng),
                                             std::uniform_int_distribution<int64_t>(INT64_MIN, INT64_MAX)(rng),
                                             randomName(rng)};
    }
    const std::string text = encodeState(s);
    ASSERT_FALSE(nlohmann::json::parse(text, nullptr, false).is_discarded()) << text;
    ASSERT_EQ(parseState(text), s) << text;
  }
}

class WriteFile : public ::testing::Test {
 protected:
  void expectOldContentAndNoSaveLeftover() {
    EXPECT_EQ(readTestFile(target), "old");
    // Whatever is left behind is never taken for a save.
    auto saves = firmware::NewAnbernic({card.path()})->Look()->Saves();
    ASSERT_TRUE(saves.has_value());
    ASSERT_EQ(saves->saves.size(), 1u);
    EXPECT_EQ(saves->saves[0].Local, target);
  }

  TempDir card;
  std::string target = card / "saves_RA/Roms/GBA/x.srm";
  void SetUp() override {
    writeTestFile(card / "Roms/GBA/x.gba", "");
    writeTestFile(target, "old");
  }
};

TEST_F(WriteFile, ReplacesAndCreatesFolders) {
  ASSERT_TRUE(writeFile(target, "new").has_value());
  EXPECT_EQ(readTestFile(target), "new");
  ASSERT_TRUE(writeFile(card / "saves_RA/Roms/GBA/new/deeper/y.srm", "y").has_value());
  EXPECT_EQ(testing::fileMode(card / "saves_RA/Roms/GBA/new/deeper"), 0755u);
  // A leftover temporary file from an interrupted write is truncated and reused.
  writeTestFile(target + ".quorvane", "a much longer leftover from an earlier crash");
  ASSERT_TRUE(writeFile(target, "v3").has_value());
  EXPECT_EQ(readTestFile(target), "v3");
  EXPECT_FALSE(testing::fileExists(target + ".quorvane"));
}

TEST_F(WriteFile, FolderCannotBeCreated) {
  writeTestFile(card / "blocked", "");
  EXPECT_FALSE(writeFile(card / "blocked/x.srm", "new").has_value());
  expectOldContentAndNoSaveLeftover();
}

TEST_F(WriteFile, TemporaryFileCannotBeOpened) {
  ASSERT_EQ(::mkdir((target + ".quorvane").c_str(), 0755), 0);
  EXPECT_FALSE(writeFile(target, "new").has_value());
  EXPECT_EQ(readTestFile(target), "old");
}

TEST_F(WriteFile, WriteFailsPartWay) {
  // A file-size limit makes write(2) fail with EFBIG part-way through.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit small = saved;
  small.rlim_cur = 1024;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto status = writeFile(target, std::string(4096, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().message(), ::testing::HasSubstr("File too large"));
  EXPECT_FALSE(testing::fileExists(target + ".quorvane"));
  expectOldContentAndNoSaveLeftover();
}

TEST_F(WriteFile, RenameFails) {
  // A target that became a non-empty folder cannot be replaced by a file.
  ASSERT_EQ(::unlink(target.c_str()), 0);
  writeTestFile(target + "/inside", "");
  auto status = writeFile(target, "new");
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().message(), ::testing::HasSubstr("rename"));
  EXPECT_FALSE(testing::fileExists(target + ".quorvane"));  // nothing left behind to list:
  auto saves = firmware::NewAnbernic({card.path()})->Look()->Saves().value().saves;
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].Remote, "gba/inside");
}

TEST_F(WriteFile, NeverWritesThroughWhatIsAtTheTemporaryName) {
  // A link there must not carry the content elsewhere: the file it names stays as it was.
  TempDir elsewhere;
  writeTestFile(elsewhere / "precious", "precious");
  ASSERT_EQ(::symlink((elsewhere / "precious").c_str(), (target + ".quorvane").c_str()), 0);
  ASSERT_TRUE(writeFile(target, "new").has_value());
  EXPECT_EQ(readTestFile(target), "new");
  EXPECT_EQ(readTestFile(elsewhere / "precious"), "precious");

  // A pipe there must not block the write (and the pass lock with it) for good: run it
  // in a child that is killed if it hangs.
  ASSERT_EQ(::mkfifo((target + ".quorvane").c_str(), 0644), 0);
  pid_t child = ::fork();
  if (child == 0) ::_exit(writeFile(target, std::string(1 << 20, 'p')).has_value() ? 0 : 1);
  int status = -1;
  for (int i = 0; i < 200 && ::waitpid(child, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
  if (::waitpid(child, &status, WNOHANG) == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "writeFile blocked on a pipe at the temporary name";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readTestFile(target), std::string(1 << 20, 'p'));
  EXPECT_FALSE(testing::fileExists(target + ".quorvane"));
}

TEST(Lock, SecondPassWaitsForTheFirstInOneProcess) {
  TempDir dir;
  auto first = lock(dir / "data");
  ASSERT_TRUE(first.has_value());
  std::atomic<bool> acquired = false;
  std::jthread second([&] {
    auto l = lock(dir / "data");
    acquired = l.has_value();
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(acquired);
  first->release();
  second.join();
  EXPECT_TRUE(acquired);
  EXPECT_EQ(readTestFile(dir / "data/sync.lock"), "");
}

TEST(Lock, SecondPassWaitsForTheFirstAcrossProcesses) {
  TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto held = lock(dir.path());
    char c = held ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    ::usleep(300'000);
    // Record that the child still held the lock at this moment, then let go.
    int fd = ::open((dir / "child-done").c_str(), O_CREAT | O_WRONLY, 0644);
    ::close(fd);
    held->release();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto mine = lock(dir.path());
  ASSERT_TRUE(mine.has_value());
  EXPECT_TRUE(testing::fileExists(dir / "child-done")) << "the lock was granted while the other process held it";
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(Lock, DataFolderThatCannotBeMadeFails) {
  TempDir dir;
  writeTestFile(dir / "file", "");
  EXPECT_FALSE(lock(dir / "file/data").has_value());
}

}  // namespace
}  // namespace quorvane::engine
