// Whole passes over a temporary card and an in-memory store.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/sha256.h"
#include "engine/engine.h"
#include "engine/state.h"
#include "engine/memory_remote.h"
#include "api/client.h"
#include "api/listing.h"
#include "firmware/anbernic.h"
#include "firmware/systems.h"
#include "support/padded_body.h"
#include "support/test_support.h"

namespace quorvane::engine {
namespace {

using namespace std::chrono_literals;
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
    return Engine{.Remote = remote,
                  .Firmware = firmware::NewAnbernic({card.path()}),
                  .DataDir = card / "data",
                  .Now = clock,
                  .Progress = [this](int done, int total) { progress.emplace_back(done, total); }};
  }
  struct stat stateStat() {
    struct stat st {};
    ::stat((card / "data/state.json").c_str(), &st);
    return st;
  }

  TempDir card;
  std::shared_ptr<MemoryRemote> remote = std::make_shared<MemoryRemote>();
  // The last count the pass reported (saves done, saves in all); (-1, -1) when none.
  std::pair<int, int> lastShown() const { return progress.empty() ? std::pair(-1, -1) : progress.back(); }

  std::vector<std::pair<int, int>> progress;
  std::function<Time()> clock;  // the engine clock; unset: the system clock
};

TEST_F(Pass, EmptyEverywhere) {
  auto r = engine().Sync(Context());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Saves, 0);
  EXPECT_EQ(lastShown(), std::pair(0, 0));
  EXPECT_TRUE(testing::fileExists(card / "data/state.json"));
  EXPECT_THAT(remote->listed, ::testing::UnorderedElementsAre("gba", "snes"));
}

TEST_F(Pass, FirstPassThenWarmPassChangesNothing) {
  // Saves written well before the passes, which run at one fixed moment: the files
  // the pass itself writes stay too young to cache, whatever the machine's speed.
  const Time at = std::chrono::system_clock::now();
  clock = [at] { return at; };
  writeTestFile(save("GBA/Alpha.srm"), "alpha");
  writeTestFile(save("GBA/Beta.srm"), "beta");
  for (const char* name : {"GBA/Alpha.srm", "GBA/Beta.srm"}) testing::setModTime(save(name), 1'700'000'000'000'000'000);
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
  EXPECT_EQ(lastShown(), std::pair(3, 3));

  // Nothing changed anywhere: no upload, no download, and state.json stays.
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

// After passes that left everything in step, any change on either side, or of the
// state, is acted on by the next pass.
TEST_F(Pass, AfterPassesInStepEveryChangeIsActedOn) {
  const int64_t old = 1'700'000'000'000'000'000;
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> uploaded, downloaded;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [] {}, {}, {}},
      {"a save rewritten",
       [&] {
         writeTestFile(save("GBA/Alpha.srm"), "alpha 2");
         testing::setModTime(save("GBA/Alpha.srm"), old + 1'000'000'000);
       },
       {"gba/Alpha.srm"},
       {}},
      {"a save rewritten keeping its size and time",
       [&] {
         // The hash cache takes it for the old content, as ever.
         writeTestFile(save("GBA/Alpha.srm"), "alphb");
         testing::setModTime(save("GBA/Alpha.srm"), old);
       },
       {},
       {}},
      {"changed on the service", [&] { remote->put("gba/Beta.srm", "betA"); }, {}, {"gba/Beta.srm"}},
      {"added on the service", [&] { remote->put("snes/Gamma.srm", "gamma"); }, {}, {"snes/Gamma.srm"}},
      {"a save gone from the card", [&] { ::unlink(save("GBA/Beta.srm").c_str()); }, {}, {"gba/Beta.srm"}},
      {"the state reset", [&] { ResetState(card / "data"); }, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remote = std::make_shared<MemoryRemote>();
    ASSERT_EQ(::system(("rm -rf '" + card / "data" + "' '" + save("GBA") + "'/* '" + save("SFC") + "'/*").c_str()), 0);
    writeTestFile(save("GBA/Alpha.srm"), "alpha");
    writeTestFile(save("GBA/Beta.srm"), "beta");
    for (const char* name : {"GBA/Alpha.srm", "GBA/Beta.srm"}) testing::setModTime(save(name), old);
    ASSERT_TRUE(engine().Sync(Context()).has_value());  // sends both
    ASSERT_TRUE(engine().Sync(Context()).has_value());  // finds them in step

    c.change();
    auto r = engine().Sync(Context());
    ASSERT_TRUE(r.has_value());
    EXPECT_THAT(r->Uploaded, ::testing::ElementsAreArray(c.uploaded));
    EXPECT_THAT(r->Downloaded, ::testing::ElementsAreArray(c.downloaded));
    EXPECT_THAT(r->Errors, IsEmpty());
  }
}

TEST_F(Pass, ScanErrorsComeBeforeReconciliationErrors) {
  writeTestFile(save("GBA/Alpha.srm"), "alpha");
  writeTestFile(save("GBA/Beta.srm"), "beta");
  // Links are never read through, whatever they lead to: each is a line of the scan.
  ASSERT_EQ(::symlink("/nonexistent/dir", save("GBA/Dangling.srm").c_str()), 0);
  ASSERT_EQ(::mkdir(save("GBA/Folder.srm").c_str(), 0755), 0);
  writeTestFile(save("GBA/Folder.srm/inner.srm"), "");
  ASSERT_EQ(::symlink(save("GBA/Folder.srm").c_str(), save("SFC/Gamma.srm").c_str()), 0);
  remote->fault = [](const std::string& op, const std::string& path) -> std::optional<Error> {
    if (op == "upload" && path == "gba/Alpha.srm") return api::statusError(500, " boom\n");
    return std::nullopt;
  };
  auto r = engine().Sync(Context());
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->Errors.size(), 3u);
  EXPECT_EQ(r->Errors[0], "gba/Dangling.srm: \"" + save("GBA/Dangling.srm") + "\" is a symbolic link, which is not synced");
  EXPECT_EQ(r->Errors[1], "snes/Gamma.srm: \"" + save("SFC/Gamma.srm") + "\" is a symbolic link, which is not synced");
  EXPECT_EQ(r->Errors[2], "gba/Alpha.srm: Quorvane answered 500: boom");
  EXPECT_THAT(r->Uploaded, ElementsAre("gba/Beta.srm", "gba/inner.srm"));
  EXPECT_EQ(lastShown(), std::pair(r->Saves, r->Saves));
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
  // Listings run side by side, so which others were asked before the failure is timing.
  EXPECT_THAT(remote->listed, ::testing::Contains("n64"));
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
  EXPECT_EQ(lastShown(), std::pair(2, 5));
  State s = loadState(card / "data");
  EXPECT_EQ(s.Synced.size(), 2u);
  EXPECT_EQ(s.Synced["gba/A.srm"], sha256Hex("A"));
  EXPECT_EQ(s.Synced["gba/B.srm"], sha256Hex("B"));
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
  EXPECT_EQ(lastShown(), std::pair(0, 3));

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
  EXPECT_EQ(lastShown(), std::pair(0, 3));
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
    State s = loadState(card / "data");
    EXPECT_EQ(s.Synced["gba/Alpha.srm"], sha256Hex("same"));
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

// Saves spread over several systems, whose folders the walk shares out between its two
// threads: each save is judged by its own status (its size tells which save it is), so
// every pipe among them is left out, wherever it falls.
TEST_F(Pass, ManySavesAreEachJudgedByTheirOwnStatus) {
  const std::vector<std::pair<std::string, std::string>> systems{
      {"GBA", "gba"}, {"GB", "gb"}, {"FC", "nes"}, {"MD", "genesis"}};
  std::vector<std::string> regular;
  std::map<std::string, std::size_t> sizes;
  for (int i = 0; i < 600; ++i) {
    const auto& [folder, system] = systems[static_cast<std::size_t>(i) % systems.size()];
    const std::string name = fmt::format("Save {:03}.srm", i);
    if (i % 37 == 5) {
      ASSERT_EQ(::mkfifo(save(folder + "/" + name).c_str(), 0644), 0);
      continue;
    }
    writeTestFile(save(folder + "/" + name), std::string(static_cast<std::size_t>(i + 1), 'x'));
    regular.push_back(system + "/" + name);
    sizes[regular.back()] = static_cast<std::size_t>(i + 1);
  }
  std::sort(regular.begin(), regular.end());
  auto r = engine().Sync(Context());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Uploaded, regular);
  EXPECT_THAT(r->Errors, IsEmpty());
  for (const std::string& path : regular) EXPECT_EQ(remote->files[path].content.size(), sizes[path]) << path;
}

// A service whose listing answers are padded to 60 MB each (the same bytes each time),
// read by the client's own reader as they arrive, a few folders at once.
class PaddedListings : public MemoryRemote {
 public:
  quorvane::ErrorOr<api::Listing> List(const Context& ctx, const std::string& folder) override {
    auto stored = MemoryRemote::List(ctx, folder);
    if (!stored) return stored;
    std::string entries;
    for (const api::RemoteFile& f : stored->files) {
      entries += "<d:response><d:href>/saves/" + f.Path + "</d:href><d:propstat><d:prop><d:getetag>\"" + f.SHA256 +
                 "\"</d:getetag><d:getlastmodified>" + f.LastModified +
                 "</d:getlastmodified></d:prop></d:propstat></d:response>";
    }
    testing::PaddedBody body("<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">" + entries, " \n", 60u << 20,
                             "</d:multistatus>");
    auto read = api::readListing(body, folder, "/saves/" + folder, api::kMaxListingBody, "");
    for (std::size_t seen = peak.load(); body.peak() > seen && !peak.compare_exchange_weak(seen, body.peak());) {
    }
    return read;
  }
  std::atomic<std::size_t> peak = 0;  // the most heap in use seen while an answer was read
};

// However much the answers weigh, a pass holds no more than the files they list: with
// twelve folders of 60 MB answers, its heap stays within 32 MiB of where it began.
TEST_F(Pass, MemoryStaysFlatWhateverTheListingsWeigh) {
  const char* folders[] = {"GBA", "SFC", "FC", "GB", "GBC", "MD", "N64", "PS", "PCE", "SMS", "GG", "NGP"};
  auto padded = std::make_shared<PaddedListings>();
  remote = padded;
  for (const char* folder : folders) {
    writeTestFile(card / (std::string("Roms/") + folder + "/Game.rom"), "");
    writeTestFile(save(std::string(folder) + "/Game.srm"), std::string("saved in ") + folder);
    padded->put(firmware::anbernicSystem(folder).value() + "/Game.srm", std::string("saved in ") + folder);
  }
  padded->put("gba/Alpha.srm", "from the service");
  const std::size_t before = testing::heapInUse();
  auto r = engine().Sync(Context());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_THAT(r->Downloaded, ElementsAre("gba/Alpha.srm"));
  EXPECT_THAT(r->Errors, IsEmpty());
  EXPECT_EQ(r->Saves, 13);
  EXPECT_LT(padded->peak.load() - std::min(before, padded->peak.load()), std::size_t{32} << 20);
}

// A service that lists a folder out of order and names a file twice: the copy it
// listed last is the one the pass goes by, and the path is one save.
class ListingTwice : public MemoryRemote {
 public:
  quorvane::ErrorOr<api::Listing> List(const Context& ctx, const std::string& folder) override {
    auto listing = MemoryRemote::List(ctx, folder);
    if (!listing || listing->files.empty()) return listing;
    std::reverse(listing->files.begin(), listing->files.end());
    api::RemoteFile earlier = listing->files.back();
    earlier.SHA256 = sha256Hex("an older copy");
    listing->files.insert(listing->files.begin(), std::move(earlier));
    return listing;
  }
};

TEST_F(Pass, AListingOutOfOrderWithAPathTwiceGoesByTheLastListed) {
  auto twice = std::make_shared<ListingTwice>();
  remote = twice;
  writeTestFile(save("GBA/Alpha.srm"), "alpha");
  writeTestFile(save("GBA/Beta.srm"), "beta");
  twice->put("gba/Alpha.srm", "alpha");
  twice->put("gba/Gamma.srm", "gamma");
  auto r = engine().Sync(Context());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Saves, 3);
  EXPECT_THAT(r->Conflicts, IsEmpty());
  EXPECT_THAT(r->Uploaded, ElementsAre("gba/Beta.srm"));
  EXPECT_THAT(r->Downloaded, IsEmpty());  // Gamma's game is not on the card
  EXPECT_EQ(lastShown(), std::pair(3, 3));
}

TEST_F(Pass, AStaleCopyInASubFolderNeverHidesTheSave) {
  // "Arch" sorts before "Beta.srm": the stale copy is found first.
  writeTestFile(save("GBA/Arch/Beta.srm"), "stale copy");
  writeTestFile(save("GBA/Beta.srm"), "real save");
  auto r = engine().Sync(Context());
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(r->Uploaded, ElementsAre("gba/Beta.srm"));
  EXPECT_EQ(remote->files["gba/Beta.srm"].content, "real save");
  EXPECT_THAT(r->Errors, ElementsAre("gba/Beta.srm: " + save("GBA/Arch/Beta.srm") + " is not synced: " +
                                     save("GBA/Beta.srm") + " has the same name"));
}

TEST_F(Pass, NothingIsWrittenWhereThePlaceIsTakenOrTheCardIsGone) {
  // A dangling link at the save's place: the scan cannot read it, and it is not empty.
  ASSERT_EQ(::symlink("/nonexistent/x", save("GBA/Alpha.srm").c_str()), 0);
  remote->put("gba/Alpha.srm", "alpha from the service");
  // A card pulled between the scan and the download leaves its bare mount point: no
  // folder may be made there.
  remote->put("snes/Gamma.srm", "gamma from the service");
  Engine e = engine();
  e.Seam = [&](SeamPoint point, const std::string&) {
    if (point != SeamPoint::scanned) return;
    ASSERT_EQ(::system(("rm -rf '" + card / "Roms/SFC" + "' '" + save("SFC") + "'").c_str()), 0);
  };
  auto r = e.Sync(Context());
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(r->Downloaded, IsEmpty());
  struct stat st {};
  ASSERT_EQ(::lstat(save("GBA/Alpha.srm").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_FALSE(testing::fileExists(save("SFC")));
  EXPECT_EQ(remote->downloads, 0);
}

TEST_F(Pass, NamesFromTheServiceThatAreNoSavesAreNeverWritten) {
  // Each has the stem of a game on the device, so each would have a place.
  const std::string names[] = {".Alpha", "Alpha.tmp", "Alpha.quorvane", std::string("Alpha.s\0rm", 11),
                               "Alpha.s\nrm", "Alpha.\x01", "Alpha.\x7f"};
  for (const std::string& name : names) remote->put("gba/" + name, "hostile");
  auto r = engine().Sync(Context());
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(r->Downloaded, IsEmpty());
  EXPECT_THAT(r->Errors, IsEmpty());
  EXPECT_THAT(listDir(save("GBA")).value(), IsEmpty());
}

// A card mounted with a Latin-1 code page names its files in bytes that are not UTF-8.
// state.json keeps such names as they are, so the save finds what it last agreed on:
// the service's next copy is a download, not a conflict, and the card's copy is not
// uploaded again.
TEST_F(Pass, NamesThatAreNotUtf8KeepTheirSyncedState) {
  const std::string name = "Pok\xe9mon.srm";
  writeTestFile(card / "Roms/GBA/Pok\xe9mon.gba", "");
  writeTestFile(save("GBA/" + name), "caught one");
  testing::setModTime(save("GBA/" + name), 1'700'000'000'000'000'000);
  auto first = engine().Sync(Context());
  ASSERT_TRUE(first.has_value());
  EXPECT_THAT(first->Uploaded, ElementsAre("gba/" + name));

  remote->put("gba/" + name, "caught two", Time(std::chrono::seconds(1'600'000'000)));
  remote->uploads.clear();
  auto second = engine().Sync(Context());
  ASSERT_TRUE(second.has_value());
  EXPECT_THAT(second->Conflicts, IsEmpty());
  EXPECT_THAT(second->Downloaded, ElementsAre("gba/" + name));
  EXPECT_THAT(remote->uploads, IsEmpty());
  EXPECT_EQ(readTestFile(save("GBA/" + name)), "caught two");
}

// 3,000 folders nested below a system's folder (a broken card, a hostile tree) end
// neither the pass nor its process: the walk stops at a depth no firmware uses, and
// the pass says so once.
TEST_F(Pass, FoldersNestedTooDeepAreReportedOnce) {
  writeTestFile(save("GBA/Alpha.srm"), "alpha");
  ASSERT_NO_FATAL_FAILURE(testing::makeNestedFolders(save("GBA"), 3000, "Deep.srm"));
  auto r = engine().Sync(Context());
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(r->Uploaded, ElementsAre("gba/Alpha.srm"));
  ASSERT_EQ(r->Errors.size(), 1u);
  EXPECT_THAT(r->Errors[0], ::testing::StartsWith("gba: "));
  EXPECT_THAT(r->Errors[0], ::testing::HasSubstr("more than 32 folders deep"));
}

TEST_F(Pass, GamesAddedAfterStartAreSeen) {
  Engine e = engine();  // the adapter indexes its games now
  remote->put("gba/Delta.srm", "delta");
  writeTestFile(card / "Roms/GBA/Delta.gba", "");
  auto r = e.Sync(Context());
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(r->Downloaded, ElementsAre("gba/Delta.srm"));
  EXPECT_EQ(readTestFile(save("GBA/Delta.srm")), "delta");
}

TEST_F(Pass, TheEmulatorSavingDuringADownloadWins) {
  writeTestFile(save("GBA/Alpha.srm"), "v1");
  testing::setModTime(save("GBA/Alpha.srm"), 1'700'000'000'000'000'000);
  ASSERT_TRUE(engine().Sync(Context()).has_value());
  // Written on the service after the device's copy: the conflict keeps both.
  remote->put("gba/Alpha.srm", "v2 from another device", api::Time(std::chrono::seconds(1'800'000'000)));
  Engine e = engine();
  e.Seam = [&](SeamPoint point, const std::string& path) {
    if (point == SeamPoint::replacing) writeTestFile(path, "v2 saved by the emulator meanwhile");
  };
  auto r = e.Sync(Context());
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(r->Downloaded, IsEmpty());
  EXPECT_THAT(r->Errors, IsEmpty());
  EXPECT_EQ(readTestFile(save("GBA/Alpha.srm")), "v2 saved by the emulator meanwhile");
  EXPECT_FALSE(testing::fileExists(save("GBA/Alpha.srm.quorvane")));

  // The next pass finds both changed: both versions reach the service.
  testing::setModTime(save("GBA/Alpha.srm"), 1'700'000'000'000'000'000);  // older than the service's
  remote->uploads.clear();
  auto next = engine().Sync(Context());
  ASSERT_TRUE(next.has_value());
  EXPECT_THAT(next->Conflicts, ElementsAre("gba/Alpha.srm"));
  std::vector<std::string> sent;
  for (const auto& [path, content] : remote->uploads) sent.push_back(content);
  EXPECT_THAT(sent, ElementsAre("v2 saved by the emulator meanwhile", "v2 from another device"));
}

TEST_F(Pass, TheServiceIsListedWhileTheCardIsScanned) {
  writeTestFile(save("GBA/Alpha.srm"), "alpha");
  std::mutex mu;
  std::condition_variable cv;
  bool listing = false;
  remote->fault = [&](const std::string& op, const std::string&) -> std::optional<Error> {
    if (op == "list") {
      std::lock_guard lock(mu);
      listing = true;
      cv.notify_all();
    }
    return std::nullopt;
  };
  Engine e = engine();
  bool overlapped = false;
  e.Seam = [&](SeamPoint point, const std::string&) {
    if (point != SeamPoint::scanned) return;
    std::unique_lock lock(mu);
    overlapped = cv.wait_for(lock, 20s, [&] { return listing; });
  };
  auto r = e.Sync(Context());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(overlapped) << "no listing had started by the end of the scan";
  EXPECT_THAT(r->Uploaded, ElementsAre("gba/Alpha.srm"));
}

TEST_F(Pass, DefaultHooks) {
  writeTestFile(save("GBA/Alpha.srm"), "a");
  Engine e{.Remote = remote, .Firmware = firmware::NewAnbernic({card.path()}), .DataDir = card / "data"};
  auto before = std::chrono::system_clock::now();
  auto r = e.Sync(Context());
  ASSERT_TRUE(r.has_value());
  EXPECT_GE(r->At, before);
  EXPECT_LE(r->At, std::chrono::system_clock::now());
}

}  // namespace
}  // namespace quorvane::engine
