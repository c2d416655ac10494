// The reconciliation rules, one table row per case of the rule table, and the failure
// of each step of each action.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/sha256.h"
#include "engine/pass.h"
#include "engine/memory_remote.h"
#include "firmware/anbernic.h"
#include "support/test_support.h"

namespace quorvane::engine {
namespace {

using namespace std::chrono_literals;
using testing::MemoryRemote;
using testing::TempDir;

// 2026-06-01 12:00:00 UTC, when the service's copy was last written.
const Time remoteTime = Time(std::chrono::sys_days(std::chrono::year(2026) / 6 / 1).time_since_epoch()) + 12h;

Time inYear(int year) { return Time(std::chrono::sys_days(std::chrono::year(year) / 7 / 1).time_since_epoch()); }

enum class Fault {
  none,
  downloadFails,      // GET answers an error
  bodyFails,          // the body breaks off while being read
  uploadFails,        // the first PUT answers an error
  secondUploadFails,  // the second PUT answers an error
  bodyDiffers,        // GET serves other bytes than the listing's hash
  writeFails,         // the device cannot write the file
  localGone,          // the device's file vanished after the scan
  changedSinceScan,   // the emulator rewrote the device's file after the scan
  oversizeNoHash,     // GET serves 64 MiB + 1 byte and the listing gives no hash
  listedOversize,     // the listing gives a size over 64 MiB
  grewPastLimit,      // the device's file grew past 64 MiB after the scan
  savedBeforeReplace, // the emulator writes the save while the download is being put in place
};

// The device file's time against the service's (which keeps whole seconds).
enum class LocalTime { newer, same, sameSecond, older };

struct Row {
  const char* name;
  std::optional<std::string> device;   // content on the device (nullopt: absent)
  std::optional<std::string> service;  // content on the service (nullopt: absent)
  std::optional<std::string> last;     // content both had when last in step (nullopt: never)
  bool place = true;                   // a game for the save is on the device
  bool running = false;
  int year = 2026;
  LocalTime localTime = LocalTime::older;
  Fault fault = Fault::none;
  // Expectations.
  std::vector<std::string> lists;      // names of the lists holding the save, in order
  std::optional<std::string> synced;   // content whose hash is recorded; nullopt: unchanged
  std::optional<std::string> deviceAfter;
  std::optional<std::string> serviceAfter;
  std::vector<std::string> uploaded;   // contents uploaded, in order
  const char* error = nullptr;         // part of the error message, when the save fails
};

// Shown by the test runner in place of the row's bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const std::string D = "device copy", S = "service copy", L = "last agreed copy";

// clang-format off
const Row rows[] = {
  // The rule table.
  {"equal", D, D, std::nullopt, true, false, 2026, LocalTime::older, Fault::none, {}, D, D, D, {}},
  {"device only", D, std::nullopt, L, true, false, 2026, LocalTime::older, Fault::none, {"Uploaded"}, D, D, D, {D}},
  {"service only, no place", std::nullopt, S, std::nullopt, false, false, 2026, LocalTime::older, Fault::none, {}, std::nullopt, std::nullopt, S, {}},
  {"service only, no place, running", std::nullopt, S, std::nullopt, false, true, 2026, LocalTime::older, Fault::none, {}, std::nullopt, std::nullopt, S, {}},
  {"service only, running", std::nullopt, S, std::nullopt, true, true, 2026, LocalTime::older, Fault::none, {"Waiting"}, std::nullopt, std::nullopt, S, {}},
  {"service only", std::nullopt, S, std::nullopt, true, false, 2026, LocalTime::older, Fault::none, {"Downloaded"}, S, S, S, {}},
  {"service changed, running", L, S, L, true, true, 2026, LocalTime::older, Fault::none, {"Waiting"}, std::nullopt, L, S, {}},
  {"service changed", L, S, L, true, false, 2026, LocalTime::older, Fault::none, {"Downloaded"}, S, S, S, {}},
  {"device changed", D, L, L, true, false, 2026, LocalTime::older, Fault::none, {"Uploaded"}, D, D, D, {D}},
  {"conflict, device newer", D, S, L, true, false, 2026, LocalTime::newer, Fault::none, {"Conflicts", "Uploaded"}, D, D, D, {D}},
  {"conflict, running", D, S, L, true, true, 2026, LocalTime::older, Fault::none, {"Conflicts", "Uploaded"}, D, D, D, {D}},
  {"conflict, keep both", D, S, L, true, false, 2026, LocalTime::older, Fault::none, {"Conflicts", "Downloaded"}, S, S, S, {D, S}},
  {"conflict, never in step", D, S, std::nullopt, true, false, 2026, LocalTime::older, Fault::none, {"Conflicts", "Downloaded"}, S, S, S, {D, S}},
  {"conflict, same time", D, S, L, true, false, 2026, LocalTime::same, Fault::none, {"Conflicts", "Downloaded"}, S, S, S, {D, S}},
  {"conflict, same second", D, S, L, true, false, 2026, LocalTime::sameSecond, Fault::none, {"Conflicts", "Downloaded"}, S, S, S, {D, S}},
  {"conflict, unset clock", D, S, L, true, false, 2025, LocalTime::newer, Fault::none, {"Conflicts", "Downloaded"}, S, S, S, {D, S}},
  // Failing steps: the save fails, Synced stays, nothing half-done.
  {"upload fails", D, std::nullopt, L, true, false, 2026, LocalTime::older, Fault::uploadFails, {}, std::nullopt, D, std::nullopt, {}, "upload refused"},
  {"upload, file gone", D, std::nullopt, L, true, false, 2026, LocalTime::older, Fault::localGone, {}, std::nullopt, std::nullopt, std::nullopt, {}, "No such file"},
  {"upload, file changed", D, std::nullopt, L, true, false, 2026, LocalTime::older, Fault::changedSinceScan, {}, std::nullopt, "rewritten", std::nullopt, {}},
  {"download fails", std::nullopt, S, std::nullopt, true, false, 2026, LocalTime::older, Fault::downloadFails, {}, std::nullopt, std::nullopt, S, {}, "download refused"},
  {"download body breaks", L, S, L, true, false, 2026, LocalTime::older, Fault::bodyFails, {}, std::nullopt, L, S, {}, "connection reset"},
  {"download hash differs", L, S, L, true, false, 2026, LocalTime::older, Fault::bodyDiffers, {}, std::nullopt, L, S, {}, "download didn't match the server's hash"},
  {"download write fails", std::nullopt, S, std::nullopt, true, false, 2026, LocalTime::older, Fault::writeFails, {}, std::nullopt, std::nullopt, S, {}, "File exists"},
  {"download over a changed file", L, S, L, true, false, 2026, LocalTime::older, Fault::changedSinceScan, {}, std::nullopt, "rewritten", S, {}},
  {"download without hash, oversize", std::nullopt, S, std::nullopt, true, false, 2026, LocalTime::older, Fault::oversizeNoHash, {}, std::nullopt, std::nullopt, S, {}, "larger than 64 MiB"},
  {"keep both, download fails", D, S, L, true, false, 2026, LocalTime::older, Fault::downloadFails, {"Conflicts"}, std::nullopt, D, S, {}, "download refused"},
  {"keep both, device file gone", D, S, L, true, false, 2026, LocalTime::older, Fault::localGone, {"Conflicts"}, std::nullopt, std::nullopt, S, {}},
  {"keep both, first upload fails", D, S, L, true, false, 2026, LocalTime::older, Fault::uploadFails, {"Conflicts"}, std::nullopt, D, S, {}, "upload refused"},
  {"keep both, second upload fails", D, S, L, true, false, 2026, LocalTime::older, Fault::secondUploadFails, {"Conflicts"}, std::nullopt, D, D, {D}, "upload refused"},
  {"keep both, write fails", D, S, L, true, false, 2026, LocalTime::older, Fault::writeFails, {"Conflicts"}, std::nullopt, D, S, {}, "File exists"},
  {"keep both, file changed", D, S, L, true, false, 2026, LocalTime::older, Fault::changedSinceScan, {"Conflicts"}, std::nullopt, "rewritten", S, {}},
  {"keep both, oversize", D, S, L, true, false, 2026, LocalTime::older, Fault::oversizeNoHash, {"Conflicts"}, std::nullopt, D, S, {}, "larger than 64 MiB"},
  {"keep both, listed oversize", D, S, L, true, false, 2026, LocalTime::older, Fault::listedOversize, {"Conflicts"}, std::nullopt, D, S, {}, "larger than 64 MiB"},
  {"keep both, file grew past the limit", D, S, L, true, false, 2026, LocalTime::older, Fault::grewPastLimit, {"Conflicts"}, std::nullopt, std::nullopt, S, {}},
  {"keep both, saved before replace", D, S, L, true, false, 2026, LocalTime::older, Fault::savedBeforeReplace, {"Conflicts"}, std::nullopt, "emulator", S, {D, S}},
  // The emulator and the card race the pass.
  {"upload, file grew past the limit", D, std::nullopt, L, true, false, 2026, LocalTime::older, Fault::grewPastLimit, {}, std::nullopt, std::nullopt, std::nullopt, {}, "grew larger than 64 MiB"},
  {"service only, listed oversize", std::nullopt, S, std::nullopt, true, false, 2026, LocalTime::older, Fault::listedOversize, {}, std::nullopt, std::nullopt, S, {}, "larger than 64 MiB"},
  {"service only, saved before replace", std::nullopt, S, std::nullopt, true, false, 2026, LocalTime::older, Fault::savedBeforeReplace, {}, std::nullopt, "emulator", S, {}},
  {"service changed, saved before replace", L, S, L, true, false, 2026, LocalTime::older, Fault::savedBeforeReplace, {}, std::nullopt, "emulator", S, {}},
  {"device only, empty listed hash", D, S, std::nullopt, true, false, 2026, LocalTime::older, Fault::none, {"Uploaded"}, D, D, D, {D}},
};
// clang-format on

std::vector<std::string> listsHolding(const engine::Result& r, const std::string& p) {
  std::vector<std::string> names;
  auto add = [&](const char* name, const std::vector<std::string>& list) {
    if (std::find(list.begin(), list.end(), p) != list.end()) names.push_back(name);
  };
  add("Uploaded", r.Uploaded);
  add("Downloaded", r.Downloaded);
  add("Conflicts", r.Conflicts);
  add("Waiting", r.Waiting);
  std::sort(names.begin(), names.end());
  return names;
}

class Rules : public ::testing::TestWithParam<Row> {};

TEST_P(Rules, Row) {
  const Row& row = GetParam();
  TempDir card;
  testing::writeTestFile(card / "Roms/GBA/RPG/Zelda.gba", "rom");
  const std::string p = row.place ? "gba/Zelda.srm" : "gba/Nogame.srm";
  const std::string localPath = card / (row.place ? "saves_RA/Roms/GBA/RPG/Zelda.srm" : "saves_RA/Roms/GBA/Nogame.srm");
  const bool oversize = row.fault == Fault::oversizeNoHash;

  auto remote = std::make_shared<MemoryRemote>();
  Engine engine{.Remote = remote,
                .Firmware = firmware::NewAnbernic({card.path()}),
                .DataDir = card / "data",
                .Now = [&] { return inYear(row.year); }};
  if (row.fault == Fault::savedBeforeReplace) {
    engine.Seam = [&](SeamPoint point, const std::string& path) {
      if (point != SeamPoint::replacing) return;
      EXPECT_EQ(testing::readTestFile(path + ".quorvane"), *row.service);  // flushed, not yet in place
      testing::writeTestFile(path, "emulator");
    };
  }
  const auto layout = engine.Firmware->Look();
  State state;
  engine::Result result;
  const Context ctx;
  Pass pass(engine, ctx, *layout, state, result);
  if (row.last) state.Synced[p] = sha256Hex(*row.last);
  const State before = state;

  std::optional<localSave> local;
  if (row.device) {
    testing::writeTestFile(localPath, *row.device);
    Time modTime = remoteTime + (row.localTime == LocalTime::newer       ? 1h
                                 : row.localTime == LocalTime::same       ? 0ms
                                 : row.localTime == LocalTime::sameSecond ? 300ms
                                                                          : -1h);
    testing::setModTime(localPath, modTime.time_since_epoch() / 1ns);
    auto scanned = pass.scanSave({localPath, p, card.path()});  // as the pass does, filling the cache
    ASSERT_TRUE(scanned.has_value() && scanned->has_value());
    local = **scanned;
  }
  std::optional<api::RemoteFile> listed;
  if (row.service) {
    std::string served = oversize ? std::string(static_cast<std::size_t>(maxSaveSize) + 1, 's') : *row.service;
    std::string listedHash = std::string(row.name) == "device only, empty listed hash" || oversize ? "" : sha256Hex(*row.service);
    remote->files[p] = MemoryRemote::Stored{*row.service, remoteTime, listedHash, served};
    if (row.fault == Fault::bodyDiffers) remote->files[p].servedBody = *row.service + " (damaged)";
    const int64_t listedSize = row.fault == Fault::listedOversize ? maxSaveSize + 1 : static_cast<int64_t>(row.service->size());
    listed = api::RemoteFile{p, listedSize, listedHash, testing::httpDate(remoteTime)};
  }

  int uploadsSeen = 0;
  remote->fault = [&](const std::string& op, const std::string&) -> std::optional<Error> {
    if (op == "download" && row.fault == Fault::downloadFails) return Error("download refused");
    if (op == "upload") {
      ++uploadsSeen;
      if ((row.fault == Fault::uploadFails && uploadsSeen == 1) ||
          (row.fault == Fault::secondUploadFails && uploadsSeen == 2)) {
        return Error("upload refused");
      }
    }
    return std::nullopt;
  };
  if (row.fault == Fault::bodyFails) remote->bodyFault = Error("connection reset");
  if (row.fault == Fault::writeFails) testing::writeTestFile(localPath + ".quorvane/blocker", "");
  if (row.fault == Fault::localGone) ::unlink(localPath.c_str());
  if (row.fault == Fault::changedSinceScan) {
    testing::writeTestFile(localPath, "rewritten");
    testing::setModTime(localPath, (remoteTime + 2h).time_since_epoch() / 1ns);
  }
  if (row.fault == Fault::grewPastLimit) {
    testing::writeTestFile(localPath, std::string(static_cast<std::size_t>(maxSaveSize) + 1, 'g'));
  }

  std::vector<std::string> running;
  if (row.running) running.push_back(std::string("/usr/bin/emulator\0/mnt/mmc/Roms/GBA/RPG/zelda.gba", 49));
  auto status = pass.syncOne(p, local ? &*local : nullptr, listed ? &*listed : nullptr, running);

  if (row.error) {
    ASSERT_FALSE(status.has_value());
    EXPECT_THAT(status.error().message(), ::testing::HasSubstr(row.error));
  } else {
    ASSERT_TRUE(status.has_value()) << status.error().message();
  }
  std::vector<std::string> wantLists = row.lists;
  std::sort(wantLists.begin(), wantLists.end());
  EXPECT_EQ(listsHolding(result, p), wantLists);
  if (row.synced) {
    EXPECT_EQ(state.Synced[p], sha256Hex(*row.synced));
  } else {
    EXPECT_EQ(state.Synced, before.Synced);
  }
  if (row.fault == Fault::grewPastLimit) {
    EXPECT_EQ(testing::readTestFile(localPath).size(), static_cast<std::size_t>(maxSaveSize) + 1);
  } else if (row.deviceAfter) {
    EXPECT_EQ(testing::readTestFile(localPath), *row.deviceAfter);
  } else {
    EXPECT_FALSE(testing::fileExists(localPath));
  }
  EXPECT_FALSE(testing::fileExists(localPath + ".quorvane") && row.fault != Fault::writeFails);
  if (row.serviceAfter) {
    ASSERT_TRUE(remote->files.contains(p));
    EXPECT_EQ(remote->files[p].content, *row.serviceAfter);
  } else {
    EXPECT_FALSE(remote->files.contains(p));
  }
  std::vector<std::string> uploaded;
  for (const auto& [path, content] : remote->uploads) uploaded.push_back(content);
  EXPECT_EQ(uploaded, row.uploaded);
  if (row.fault == Fault::listedOversize) {
    EXPECT_EQ(remote->downloads, 0);  // refused before the request
  }
  // A save found changed while it was sent may have kept its size and time: its cached
  // hash is dropped, so that the next pass reads it rather than trust the cache.
  if (row.fault == Fault::changedSinceScan && std::string(row.name).starts_with("upload")) {
    EXPECT_FALSE(state.Hashes.contains(localPath));
  }
  // A file the pass wrote is too young for its size and time to stand for its content:
  // the cache holds nothing for it, so the next pass reads it and sees any rewrite.
  if (std::find(result.Downloaded.begin(), result.Downloaded.end(), p) != result.Downloaded.end()) {
    EXPECT_FALSE(state.Hashes.contains(localPath));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Rules, ::testing::ValuesIn(rows), [](const auto& row) {
  std::string name;
  for (char c : std::string(row.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

// A FAT32 card keeps times to 2 seconds: an emulator that rewrites a save of fixed size
// within the tick of the scan that hashed it leaves size and time as they were. Such a
// hash is never cached, and the save is never overwritten on its strength.
TEST(RacilyClean, ARewriteWithinTheTickIsNeverOverwritten) {
  TempDir card;
  testing::writeTestFile(card / "Roms/GBA/Zelda.gba", "rom");
  const std::string p = "gba/Zelda.srm", path = card / "saves_RA/Roms/GBA/Zelda.srm";
  const Time written = remoteTime;
  Time clock = written + 1s;  // the scan runs within the tick of the emulator's write
  auto remote = std::make_shared<MemoryRemote>();
  remote->put(p, "service!", remoteTime);
  Engine engine{.Remote = remote,
                .Firmware = firmware::NewAnbernic({card.path()}),
                .DataDir = card / "data",
                .Now = [&] { return clock; }};
  const auto layout = engine.Firmware->Look();
  const Context ctx;

  enum When { never, afterScan, whileReplacing };
  struct Case {
    const char* name;
    Time checkAt;  // the clock once the scan is done
    When rewrite;  // when the emulator rewrites the save (same size; the card keeps the time)
    const char* deviceAfter;
  } cases[] = {
      {"rewritten after the scan, checked within the tick", written + 2s, afterScan, "bbbbbbbb"},
      {"rewritten after the scan, checked after the tick", written + 10s, afterScan, "bbbbbbbb"},
      {"rewritten while replacing, checked after the tick", written + 10s, whileReplacing, "bbbbbbbb"},
      {"not rewritten, checked within the tick", written + 2s, never, "aaaaaaaa"},
      {"not rewritten, checked after the tick", written + 10s, never, "service!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock = written + 1s;
    testing::writeTestFile(path, "aaaaaaaa");
    testing::setModTime(path, written.time_since_epoch() / 1ns);
    State state;
    engine::Result result;
    Pass pass(engine, ctx, *layout, state, result);
    state.Synced[p] = sha256Hex("aaaaaaaa");  // in step before the service's copy changed
    auto scanned = pass.scanSave({path, p, card.path()});
    ASSERT_TRUE(scanned.has_value() && scanned->has_value());
    EXPECT_FALSE(state.Hashes.contains(path));  // too young to cache
    auto rewrite = [&] {
      testing::writeTestFile(path, "bbbbbbbb");
      testing::setModTime(path, written.time_since_epoch() / 1ns);
    };
    clock = c.checkAt;
    if (c.rewrite == afterScan) rewrite();
    engine.Seam = [&](SeamPoint point, const std::string&) {
      if (point == SeamPoint::replacing && c.rewrite == whileReplacing) rewrite();
    };
    const api::RemoteFile listed = remote->List(Context(), "gba")->files[0];
    ASSERT_TRUE(pass.syncOne(p, &**scanned, &listed, {}));
    EXPECT_EQ(testing::readTestFile(path), c.deviceAfter);
    EXPECT_FALSE(testing::fileExists(path + ".quorvane"));

    // A later pass, after the tick, reads the file again and caches its hash.
    if (std::string(c.deviceAfter) == "service!") continue;  // written just now: young again
    State later;
    engine::Result laterResult;
    Pass laterPass(engine, ctx, *layout, later, laterResult);
    clock = written + 10s;
    auto rescanned = laterPass.scanSave({path, p, card.path()});
    ASSERT_TRUE(rescanned.has_value() && rescanned->has_value());
    EXPECT_EQ((*rescanned)->hash, sha256Hex(c.deviceAfter));
    EXPECT_TRUE(later.Hashes.contains(path));
  }
}

// Command lines as launchers start games: arguments separated by NUL.
std::string commandLine(std::initializer_list<std::string_view> args) {
  std::string line;
  for (std::string_view a : args) {
    if (!line.empty()) line += '\0';
    line += a;
  }
  return line;
}

TEST(IsRunning, FindsTheGameWhereverALauncherPutsIt) {
  const std::string retroarch = commandLine({"/usr/bin/retroarch", "-L", "/cores/gba.so", "/mnt/mmc/Roms/GBA/Zelda.gba"});
  struct Case {
    const char* name;
    std::string line;
    const char* save;
    bool running;
  } cases[] = {
      {"the ROM as an argument", retroarch, "gba/zelda.srm", true},
      {"another extension of the save", retroarch, "gba/Zelda.state", true},
      {"a save with two extensions", retroarch, "gba/Zelda.state.auto", true},
      {"another system's folder", retroarch, "snes/ZELDA.srm", true},
      {"any argument names it", retroarch, "gba/gba.srm", true},
      {"inside one longer argument",
       commandLine({"sh", "-c", "/usr/bin/retroarch -L core.so \"/mnt/mmc/Roms/GBA/Zelda.gba\" -c /cfg/retro.cfg"}),
       "gba/Zelda.srm", true},
      {"a member of an archive", commandLine({"minarch.elf", "core.so", "/mnt/sdcard/Roms/GBA/Pack.zip#Zelda.gba"}),
       "gba/Zelda.srm", true},
      {"the archive itself", commandLine({"minarch.elf", "core.so", "/mnt/sdcard/Roms/GBA/Zelda.zip#rom.gba"}),
       "gba/Zelda.srm", true},
      {"an option's value", commandLine({"emu", "--rom=/roms/Zelda.gba"}), "gba/Zelda.srm", true},
      {"a ROM without extension", commandLine({"emu", "/roms/Zelda"}), "gba/Zelda.srm", true},
      {"accented, other case", commandLine({"emu", "/games/\xc3\x89" "CLAIR.gba/"}), "gba/\xc3\xa9" "clair.srm", true},
      {"a longer name", retroarch, "gba/Zelda2.srm", false},
      {"a name that ends in the stem", commandLine({"emu", "/roms/TheZelda.gba"}), "gba/Zelda.srm", false},
      {"an accented letter before the stem", commandLine({"emu", "/roms/\xc3\xa9Zelda.gba"}), "gba/Zelda.srm", false},
      {"a stem followed by more name", commandLine({"emu", "/roms/Zelda II.gba"}), "gba/Zelda.srm", false},
      {"an empty stem", retroarch, "gba/.srm", false},

      // The shell's quoting, where a launcher builds a command line for a shell that stays
      // while the game runs.
      // ArkOS (christianhaitian/arkos, 12252020/es_systems.cfg): "sudo perfmax; ...
      // retroarch -L <core> %ROM%; sudo perfnorm", %ROM% escaped with backslashes
      // (christianhaitian/EmulationStation-fcamod, es-core/src/utils/FileSystemUtil.cpp
      // getEscapedPath) and run by system() (es-core/src/platform.cpp runSystemCommand).
      {"backslash escapes in a shell's command",
       commandLine({"sh", "-c",
                    "sudo perfmax; /usr/local/bin/retroarch -L /home/ark/.config/retroarch/cores/"
                    "mednafen_wswan_libretro.so /roms/wonderswancolor/Judgement\\ Silversword\\ \\(Japan\\).wsc; "
                    "sudo perfnorm"}),
       "wonderswan/Judgement Silversword (Japan).srm", true},
      {"an escaped longer name", commandLine({"sh", "-c", "retroarch /roms/gba/Zelda\\ II.gba"}), "gba/Zelda.srm", false},
      {"printf %q's $'...' with octal bytes",
       commandLine({"sh", "-c", "exec retroarch $'/roms/gba/Pok\\303\\251mon\\tEmerald.gba'"}),
       "gba/Pok\xc3\xa9mon\tEmerald.srm", true},
      {"$'...' with hexadecimal bytes and an escaped quote",
       commandLine({"sh", "-c", "exec retroarch $'/roms/gb/Kirby\\'s \\x44ream Land.gb'"}), "gb/Kirby's Dream Land.srm",
       true},
      {"single quotes with an escaped apostrophe",
       commandLine({"sh", "-c", "exec retroarch '/roms/gb/Kirby'\\''s Dream Land.gb' -c /cfg"}), "gb/Kirby's Dream Land.srm",
       true},
      {"double quotes with backslash escapes",
       commandLine({"sh", "-c", "retroarch \"/roms/snes/Cash \\$ \\\"Crash\\\".sfc\""}), "snes/Cash $ \"Crash\".srm", true},
      {"quotes that join two words into a longer name", commandLine({"sh", "-c", "retroarch /roms/gba/'Zelda'II.gba"}),
       "gba/Zelda.srm", false},

      // A URI with percent-escapes.
      {"a file:// URI", commandLine({"emu", "file:///mnt/sdcard/Roms/GB/Kirby%27s%20Dream%20Land.gb"}),
       "gb/Kirby's Dream Land.srm", true},
      {"a quoted URI inside a longer argument",
       commandLine({"sh", "-c", "xdg-open 'file:///home/u/ROMs/Pok%C3%A9mon%20Emerald.gba' --fullscreen"}),
       "gba/Pok\xc3\xa9mon Emerald.srm", true},
      {"a URI of a longer name", commandLine({"emu", "file:///roms/Zelda%20II.gba"}), "gba/Zelda.srm", false},
      {"a URI beside a percent that is no escape",
       commandLine({"sh", "-c", "emu --controllers=%CONTROLLERSCONFIG% file:///roms/gb/Kirby%27s%20Dream%20Land.gb"}),
       "gb/Kirby's Dream Land.srm", true},

      // One disc of a game on several discs, whose save the firmware names after the
      // playlist: No-Intro and Redump "(Disc 1)", TOSEC "(Disk 1 of 2)", others "(CD1)".
      {"a disc of the playlist's game", commandLine({"emu", "/roms/psx/Final Fantasy VII (USA) (Disc 2).chd"}),
       "psx/Final Fantasy VII (USA).srm", true},
      {"a disc tag before a revision", commandLine({"emu", "/roms/psx/Lunar (USA) (Disc 1) (Rev 1).cue"}),
       "psx/Lunar (USA) (Rev 1).srm", true},
      {"a playlist named without the region", commandLine({"emu", "/roms/psx/Final Fantasy VII (USA) (Disc 1).chd"}),
       "psx/Final Fantasy VII.srm", true},
      {"a TOSEC disk",
       commandLine({"emu", "/roms/amiga/Monkey Island (1990)(Lucasfilm)(Disk 1 of 4).adf"}),
       "amiga/Monkey Island (1990)(Lucasfilm).srm", true},
      {"a CD number", commandLine({"emu", "/roms/segacd/Snatcher [CD2].cue"}), "segacd/Snatcher.srm", true},
      {"a disc letter", commandLine({"emu", "/roms/psx/Resident Evil 2 (Disc B).chd"}), "psx/Resident Evil 2.srm", true},
      {"a disc in an escaped shell command",
       commandLine({"sh", "-c", "retroarch /roms/psx/Final\\ Fantasy\\ VII\\ \\(USA\\)\\ \\(Disc\\ 3\\).chd"}),
       "psx/Final Fantasy VII (USA).srm", true},
      {"a disc of a longer name", commandLine({"emu", "/roms/psx/Final Fantasy VIII (USA) (Disc 1).chd"}),
       "psx/Final Fantasy VII (USA).srm", false},
      {"a disc of a name with more words", commandLine({"emu", "/roms/psx/Zelda II (Disc 1).cue"}), "psx/Zelda.srm",
       false},
      {"tags without a disc", commandLine({"emu", "/roms/psx/Zelda (USA).cue"}), "psx/Zelda.srm", false},
      {"a system's tag is no disc", commandLine({"emu", "/roms/cdi/Zelda (CDi).chd"}), "cdi/Zelda.srm", false},
      {"a disc in the folder the playlist is named after",
       commandLine({"emu", "/roms/psx/Policenauts (English)/Policenauts (Japan) (Disc 1).cue"}),
       "psx/Policenauts (English).srm", true},
      {"a folder of a longer name", commandLine({"emu", "/roms/psx/Policenauts Pilot Disk/Policenauts Pilot Disk.cue"}),
       "psx/Policenauts.srm", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isRunning({c.line}, c.save), c.running) << c.name;
  EXPECT_FALSE(isRunning({}, "gba/zelda.srm"));
}

TEST(ClockSane, YearBoundary) {
  EXPECT_FALSE(clockSane(inYear(2025)));
  EXPECT_TRUE(clockSane(inYear(2026)));
  EXPECT_FALSE(clockSane(Time{}));
}

}  // namespace
}  // namespace quorvane::engine
