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
#include "base/text.h"
#include "engine/engine.h"
#include "engine/state_json.h"
#include "firmware/anbernic.h"
#include "support/test_support.h"

namespace quorvane::engine {
namespace {

using namespace std::chrono_literals;
using testing::readTestFile;
using testing::TempDir;
using testing::writeTestFile;

Engine engineIn(const std::string& dir) { return Engine{nullptr, nullptr, dir, nullptr, nullptr, nullptr}; }

TEST(State, DamagedFilesGiveWhatCanBeRead) {
  const std::string good = sum("x");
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
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.content) writeTestFile(dir / "state.json", *c.content);
    State s = engineIn(dir.path()).loadState();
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
         writeTestFile(path + ".real", R"({"synced":{"gba/a.srm":")" + sum("x") + R"("},"hashes":{}})");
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
    Engine e = engineIn(dir.path());
    EXPECT_TRUE(testing::endsWithin(std::chrono::seconds(10), [&] {
      State s = e.loadState();
      return s.Synced.empty() && s.Hashes.empty();
    }));
  }
}

TEST(State, RoundTripsThroughStateJson) {
  TempDir dir;
  Engine e = engineIn(dir.path());
  State s;
  s.Synced["gba/Star Quest (USA).srm"] = sum("a");
  s.Synced["snes/\xc3\xa9t\xc3\xa9.srm"] = sum("b");
  s.Hashes["/mnt/mmc/saves_RA/Roms/GBA/x \"q\".srm"] = cachedHash{42, 1'780'000'000'123'456'789, sum("a")};
  e.saveState(s);
  EXPECT_EQ(e.loadState(), s);
  EXPECT_FALSE(testing::fileExists(dir / "state.json.quorvane"));
  ResetState(dir.path());
  EXPECT_FALSE(testing::fileExists(dir / "state.json"));
  ResetState(dir.path());  // nothing to remove: no complaint
}

TEST(HashCache, ReadsOnlyWhenSizeOrTimeChange) {
  TempDir dir;
  Engine e = engineIn(dir.path());
  State s;
  const std::string path = dir / "a.srm";
  auto hashNow = [&]() {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return e.hash(s, path, st);
  };
  writeTestFile(path, "one!");
  testing::setModTime(path, 1'000'000'000'000'000'000);
  auto first = hashNow();
  EXPECT_EQ(first.value(), sum("one!"));
  EXPECT_EQ(s.Hashes[path], (cachedHash{4, 1'000'000'000'000'000'000, sum("one!")}));

  // Content changed but size and time restored: the cache answers, the file is not read.
  writeTestFile(path, "two!");
  testing::setModTime(path, 1'000'000'000'000'000'000);
  EXPECT_EQ(hashNow().value(), sum("one!"));

  // Same size, time one nanosecond later: read again.
  testing::setModTime(path, 1'000'000'000'000'000'001);
  EXPECT_EQ(hashNow().value(), sum("two!"));

  // Stale entry and an unreadable file: the error, and the old entry stays.
  const cachedHash before = s.Hashes[path];
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  st.st_size += 1;
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_FALSE(e.hash(s, path, st).has_value());
  EXPECT_EQ(s.Hashes[path], before);
}

// A scan looks its saves up from a cursor, the entry after the last one found: that is
// only where the lookup starts. Another file's entry of the same size and time is never
// taken for this one's.
TEST(HashCache, ACursorIsOnlyWhereTheLookupStarts) {
  TempDir dir;
  Engine e = engineIn(dir.path());
  State s;
  const std::string a = dir / "a.srm", b = dir / "b.srm", c = dir / "c.srm";
  std::map<std::string, struct stat> status;
  for (const auto& [path, content] : {std::pair{a, "one!"}, std::pair{b, "two!"}, std::pair{c, "six!"}}) {
    writeTestFile(path, content);
    testing::setModTime(path, 1'000'000'000'000'000'000);
    ASSERT_EQ(::stat(path.c_str(), &status[path]), 0);
    ASSERT_TRUE(e.hash(s, path, status[path]).has_value());  // cached: size and time alike
  }
  ASSERT_EQ(::unlink(b.c_str()), 0);
  ASSERT_EQ(::unlink(c.c_str()), 0);  // from here on only the cache can answer

  HashCursor cursor = s.Hashes.begin();
  EXPECT_EQ(e.hash(s, a, status[a], true, &cursor).value(), sum("one!"));
  EXPECT_EQ(cursor, s.Hashes.find(b));
  // b was not looked for (gone from the card, say): the cursor at its entry is passed by.
  EXPECT_EQ(e.hash(s, c, status[c], true, &cursor).value(), sum("six!"));
  EXPECT_EQ(cursor, s.Hashes.end());
  // Out of order: found all the same.
  EXPECT_EQ(e.hash(s, b, status[b], true, &cursor).value(), sum("two!"));
  EXPECT_EQ(cursor, s.Hashes.find(c));
}

TEST(State, ASyncedCursorIsOnlyWhereTheLookupStarts) {
  State s;
  s.Synced = {{"gb/a.sav", "1"}, {"gb/b.sav", "2"}, {"gb/d.sav", "4"}};
  SyncedCursor cursor = s.Synced.begin();
  s.recordSynced("gb/a.sav", "1", &cursor);
  EXPECT_FALSE(s.changed);
  EXPECT_EQ(cursor, s.Synced.find("gb/b.sav"));
  // Not at the cursor (b passed by), then not there at all: both land where they belong.
  s.recordSynced("gb/d.sav", "4", &cursor);
  EXPECT_FALSE(s.changed);
  EXPECT_EQ(cursor, s.Synced.end());
  s.recordSynced("gb/c.sav", "3", &cursor);
  EXPECT_TRUE(s.changed);
  EXPECT_EQ(cursor, s.Synced.find("gb/d.sav"));
  s.changed = false;
  s.recordSynced("gb/d.sav", "5", &cursor);
  EXPECT_TRUE(s.changed);
  EXPECT_EQ(s.Synced, (std::map<std::string, std::string>{
                          {"gb/a.sav", "1"}, {"gb/b.sav", "2"}, {"gb/c.sav", "3"}, {"gb/d.sav", "5"}}));
}

// How state.json was written by a general JSON library: the hand-written encoder must
// write the same bytes, so that files stay as they were.
std::string encodeThroughATree(const State& state) {
  using nlohmann::json;
  json doc = json::object();
  json& synced = doc["synced"] = json::object();
  for (const auto& [remote, hash] : state.Synced) synced[remote] = hash;
  json& hashes = doc["hashes"] = json::object();
  for (const auto& [local, c] : state.Hashes) {
    hashes[local] = json{{"size", c.Size}, {"modTime", c.ModTime}, {"sha256", c.SHA256}};
  }
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

// How state.json was read through a general JSON library: the reference for the reader.
State readThroughATree(const std::string& text) {
  using nlohmann::json;
  State state;
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return state;
  if (auto synced = doc.find("synced"); synced != doc.end() && synced->is_object()) {
    for (const auto& [remote, hash] : synced->items()) {
      if (hash.is_string()) state.Synced.emplace(remote, hash.get<std::string>());
    }
  }
  if (auto hashes = doc.find("hashes"); hashes != doc.end() && hashes->is_object()) {
    for (const auto& [local, j] : hashes->items()) {
      auto size = j.find("size");
      auto mod = j.find("modTime");
      auto sha = j.find("sha256");
      if (!j.is_object() || size == j.end() || !size->is_number_integer() || mod == j.end() ||
          !mod->is_number_integer() || sha == j.end() || !sha->is_string()) {
        continue;
      }
      state.Hashes.emplace(local, cachedHash{size->get<int64_t>(), mod->get<int64_t>(), sha->get<std::string>()});
    }
  }
  return state;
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

bool utf8(std::string_view s) {
  while (!s.empty()) {
    auto rune = decodeUtf8(s);
    if (!rune) return false;
    s.remove_prefix(rune->len);
  }
  return true;
}

bool allUtf8(const State& s) {
  for (const auto& [remote, hash] : s.Synced) {
    if (!utf8(remote) || !utf8(hash)) return false;
  }
  for (const auto& [local, c] : s.Hashes) {
    if (!utf8(local) || !utf8(c.SHA256)) return false;
  }
  return true;
}

TEST(StateJson, WritesWhatTheFileAlwaysHeldAndReadsItBack) {
  std::mt19937_64 rng(20261215);
  for (int round = 0; round < 400; ++round) {
    State s;
    for (int n = std::uniform_int_distribution(0, 12)(rng); n > 0; --n) s.Synced[randomName(rng)] = randomName(rng);
    for (int n = std::uniform_int_distribution(0, 12)(rng); n > 0; --n) {
      s.Hashes[randomName(rng)] = cachedHash{std::uniform_int_distribution<int64_t>(INT64_MIN, INT64_MAX)(rng),
                                             std::uniform_int_distribution<int64_t>(INT64_MIN, INT64_MAX)(rng),
                                             randomName(rng)};
    }
    const std::string old = encodeThroughATree(s);
    // Names that are UTF-8 are written as they always were; all names read back as the
    // same bytes, also those a card with another code page gives.
    if (allUtf8(s)) ASSERT_EQ(encodeState(s), old) << "round " << round;
    ASSERT_EQ(parseState(encodeState(s)), s) << encodeState(s);
    // The file reads back as the old reader read it, also when cut short anywhere or
    // damaged.
    ASSERT_EQ(parseState(old), readThroughATree(old)) << "round " << round;
    std::string damaged = old.substr(0, std::uniform_int_distribution<std::size_t>(0, old.size())(rng));
    ASSERT_EQ(parseState(damaged), readThroughATree(damaged)) << damaged;
    damaged = old;
    const std::string_view marks = "{}[]\":,x0-";
    damaged[std::uniform_int_distribution<std::size_t>(0, old.size() - 1)(rng)] = marks[round % marks.size()];
    ASSERT_EQ(parseState(damaged), readThroughATree(damaged)) << damaged;
  }
  State plain;
  plain.Synced["gba/Star Quest (USA).srm"] = sum("a");
  plain.Hashes["/mnt/mmc/saves_RA/Roms/GBA/\xc3\xa9t\xc3\xa9 \"1\".srm"] = cachedHash{8192, 1'780'000'000'123'456'789, sum("a")};
  EXPECT_EQ(parseState(encodeState(plain)), plain);
}

class WriteFile : public ::testing::Test {
 protected:
  void expectOldContentAndNoSaveLeftover() {
    EXPECT_EQ(readTestFile(target), "old");
    // Whatever is left behind is never taken for a save.
    auto saves = firmware::NewAnbernic({card.path()})->Saves();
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
  auto saves = firmware::NewAnbernic({card.path()})->Saves().value().saves;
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

TEST_F(WriteFile, ChecksJustBeforeTheRename) {
  // The check sees the new content flushed beside the target; refusing leaves no trace.
  bool asked = false;
  auto refused = writeFile(target, "new", Place::existing, [&] {
    asked = true;
    EXPECT_EQ(readTestFile(target + ".quorvane"), "new");
    return false;
  });
  EXPECT_TRUE(asked);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(ErrNotReplaced));
  EXPECT_FALSE(testing::fileExists(target + ".quorvane"));
  expectOldContentAndNoSaveLeftover();

  // A place that must be empty and is not: nothing replaced.
  auto taken = writeFile(target, "new", Place::empty, [] { return true; });
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().is(ErrNotReplaced));
  EXPECT_FALSE(testing::fileExists(target + ".quorvane"));
  expectOldContentAndNoSaveLeftover();
  // A dangling link counts as taken too.
  const std::string link = card / "saves_RA/Roms/GBA/link.srm";
  ASSERT_EQ(::symlink("/nonexistent", link.c_str()), 0);
  EXPECT_FALSE(writeFile(link, "new", Place::empty).has_value());
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(Lock, SecondPassWaitsForTheFirstInOneProcess) {
  TempDir dir;
  Engine e = engineIn(dir / "data");
  auto first = e.lock();
  ASSERT_TRUE(first.has_value());
  std::atomic<bool> acquired = false;
  std::jthread second([&] {
    auto l = e.lock();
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
  Engine e = engineIn(dir.path());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto held = e.lock();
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
  auto mine = e.lock();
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
  EXPECT_FALSE(engineIn(dir / "file/data").lock().has_value());
}

}  // namespace
}  // namespace quorvane::engine
