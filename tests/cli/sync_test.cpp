// Sync passes against the local service, in process and through the built executable,
// and against a WebDAV server nobody here wrote.
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client.h"
#include "base/files.h"
#include "base/sha256.h"
#include "device/config.h"
#include "device/pass.h"
#include "engine/client_remote.h"
#include "engine/state.h"
#include "firmware/anbernic.h"
#include "server/server.h"
#include "support/services.h"
#include "support/test_support.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::readTestFile;
using testing::TempDir;
using testing::writeTestFile;

server::Fault failing(std::string method, std::string pathPrefix, int status, std::string body = "", int after = 0) {
  server::Fault f;
  f.method = std::move(method);
  f.pathPrefix = std::move(pathPrefix);
  f.status = status;
  f.body = std::move(body);
  f.after = after;
  return f;
}

server::Fault delaying(std::string method, std::chrono::milliseconds delay) {
  server::Fault f;
  f.method = std::move(method);
  f.delay = delay;
  return f;
}

class WithService : public ::testing::Test {
 protected:
  void SetUp() override {
    writeTestFile(card / "Roms/GBA/Zelda.gba", "");
    writeTestFile(card / "Roms/SFC/Mario.sfc", "");
  }
  std::string save(const std::string& rel) { return card / ("saves_RA/Roms/" + rel); }
  engine::Engine engine(std::function<void(int, int)> progress = nullptr) {
    return engine::Engine{.Remote = std::make_shared<engine::ClientRemote>(api::New(service->baseURL(), key, 5s)),
                          .Firmware = firmware::NewAnbernic({card.path()}),
                          .DataDir = card / "data",
                          .Progress = std::move(progress)};
  }

  testing::LocalService service;
  const std::string& key = service.key;
  TempDir card;
};

TEST_F(WithService, NeedsPlanOnTheThirdOfFive) {
  for (const char* n : {"A", "B", "C", "D", "E"}) writeTestFile(save(std::string("GBA/") + n + ".srm"), n);
  service->injectFault(failing("PUT", "/saves/", 402, "", 2));
  std::vector<std::pair<int, int>> progress;
  auto r = engine([&](int d, int t) { progress.emplace_back(d, t); }).Sync(Context());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(api::ErrNeedsPlan));
  EXPECT_EQ(r.error().message(), "Quorvane needs a plan");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::pair(2, 5));
  auto state = engine::loadState(card / "data");
  EXPECT_EQ(state.Synced.size(), 2u);
  EXPECT_EQ(service->content("alice", "gba/B.srm").value(), "B");
  EXPECT_FALSE(service->content("alice", "gba/C.srm").has_value());
}

TEST_F(WithService, ListFailureLeavesTheStateFileAlone) {
  writeTestFile(save("GBA/Zelda.srm"), "z");
  writeTestFile(card / "data/state.json", "{}");
  service->injectFault(failing("PROPFIND", "/saves/snes", 500, "down"));
  bool progressed = false;
  auto r = engine([&](int, int) { progressed = true; }).Sync(Context());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Quorvane answered 500: down");
  EXPECT_FALSE(progressed);
  EXPECT_EQ(readTestFile(card / "data/state.json"), "{}");
}

TEST_F(WithService, CancellingStopsThePassPromptly) {
  writeTestFile(save("GBA/Zelda.srm"), "z");
  service->injectFault(delaying("PUT", 30s));
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = engine().Sync(Context(stop.get_token()));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrCanceled)) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// An upload is read from the card as it is sent: a save the emulator rewrites meanwhile
// (same size, as a fixed-size save is) must never be stored, neither torn nor whole.
// A save settled long ago is proven by its status, one written just now by its bytes.
class RewrittenWhileSent : public WithService, public ::testing::WithParamInterface<bool> {};

TEST_P(RewrittenWhileSent, IsNeverStored) {
  const std::string path = save("GBA/Zelda.srm");
  writeTestFile(path, std::string(300 * 1024, 'a'));
  if (GetParam()) testing::setModTime(path, 1'700'000'000'000'000'000);
  engine::Engine e = engine();
  e.Seam = [&](engine::SeamPoint point, const std::string& file) {
    if (point != engine::SeamPoint::uploading) return;
    // Rewrites the last half: the start of the file is already what the scan read.
    std::string now = std::string(150 * 1024, 'a') + std::string(150 * 1024, 'b');
    writeTestFile(file, now);
  };
  auto r = e.Sync(Context());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_THAT(r->Uploaded, ::testing::IsEmpty());
  EXPECT_THAT(r->Errors, ::testing::IsEmpty());
  EXPECT_TRUE(service->versions("alice", "gba/Zelda.srm").empty()) << "a body that failed its check was stored";

  // The next pass sends what the card holds now.
  auto next = engine().Sync(Context());
  ASSERT_TRUE(next.has_value());
  EXPECT_THAT(next->Uploaded, ElementsAre("gba/Zelda.srm"));
  EXPECT_EQ(service->content("alice", "gba/Zelda.srm").value(), std::string(150 * 1024, 'a') + std::string(150 * 1024, 'b'));
}

INSTANTIATE_TEST_SUITE_P(Saves, RewrittenWhileSent, ::testing::Values(true, false),
                         [](const auto& tested) { return tested.param ? "SettledLongAgo" : "WrittenJustNow"; });

TEST_F(WithService, TwoPassesRunOneAfterTheOther) {
  for (const char* n : {"A", "B", "C"}) writeTestFile(save(std::string("GBA/") + n + ".srm"), n);
  // The first listing waits, so that an unlocked second pass would list an empty store too.
  service->injectFault(delaying("PROPFIND", 700ms));
  engine::Result first, second;
  std::jthread other([&] { first = engine().Sync(Context()).value(); });
  std::this_thread::sleep_for(150ms);
  second = engine().Sync(Context()).value();
  other.join();
  EXPECT_EQ(first.Uploaded.size() + second.Uploaded.size(), 3u);
  EXPECT_EQ(service->versions("alice", "gba/A.srm").size(), 1u);
}

// The executable, run as a user runs it.
class SyncCommand : public WithService {
 protected:
  testing::ProcessResult sync(const std::string& server) {
    return testing::runProcess({QUORVANE_EXE, "sync"}, {{"QUORVANE_DATA", card / "data"},
                                                         {"QUORVANE_SERVER", server},
                                                         {"QUORVANE_FIRMWARE", "anbernic"},
                                                         {"QUORVANE_CARDS", card.path()}});
  }
  void link(const std::string& server) {
    ::setenv("QUORVANE_SERVER", server.c_str(), 1);
    ASSERT_TRUE(device::saveConfig(card / "data", device::Config{"", key, "Pocket"}).has_value());
    ::unsetenv("QUORVANE_SERVER");
  }
};

TEST_F(SyncCommand, UploadsDownloadsAndKeepsBothAgainstTheLocalService) {
  ASSERT_TRUE(makeDirs(card / "data", 0755).has_value());
  link(service->baseURL());
  writeTestFile(save("GBA/Zelda.srm"), "zelda v1");
  writeTestFile(save("SFC/Mario.srm"), "mario v1");
  // Saved a while ago, as a pass finds saves: a file younger than the card's time tick
  // is never overwritten by a download.
  testing::setModTime(save("SFC/Mario.srm"), 1'700'000'000'000'000'000);
  auto first = sync(service->baseURL());
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  EXPECT_EQ(first.out, "2 saves, 2 uploaded, 0 downloaded, 0 conflicts, 0 waiting, 0 errors\n");
  EXPECT_THAT(readTestFile(card / "data/quorvane.log"),
              HasSubstr("sync: 2 saves, up [gba/Zelda.srm snes/Mario.srm], down [], conflicts [], waiting [], errors []\n"));

  // Another device changes Zelda; this one changes Mario and, without a pass in
  // between, Zelda as well: a conflict whose both versions must reach the history.
  auto otherKey = service->issueKey("alice", "Other");
  ASSERT_TRUE(otherKey.has_value());
  auto other = api::New(service->baseURL(), *otherKey, 5s);
  ASSERT_TRUE(other.Upload(Context(), "gba/Zelda.srm", "zelda from elsewhere").has_value());
  ASSERT_TRUE(other.Upload(Context(), "snes/Mario.srm", "mario from elsewhere").has_value());
  writeTestFile(save("GBA/Zelda.srm"), "zelda here");
  testing::setModTime(save("GBA/Zelda.srm"), 1'000'000'000'000'000'000);  // an unset clock: older
  auto second = sync(service->baseURL());
  ASSERT_EQ(second.exitStatus, 0) << second.err;
  EXPECT_EQ(second.out, "2 saves, 0 uploaded, 2 downloaded, 1 conflicts, 0 waiting, 0 errors\n");
  EXPECT_EQ(readTestFile(save("GBA/Zelda.srm")), "zelda from elsewhere");
  EXPECT_EQ(readTestFile(save("SFC/Mario.srm")), "mario from elsewhere");
  EXPECT_THAT(service->history("alice", "gba/Zelda.srm").value(),
              ElementsAre("zelda v1", "zelda from elsewhere", "zelda here", "zelda from elsewhere"));
  auto state = readTestFile(card / "data/state.json");
  EXPECT_THAT(state, HasSubstr("\"gba/Zelda.srm\":\"" + sha256Hex("zelda from elsewhere") + "\""));

  // Turned off on the website: the command fails and keeps the token.
  ASSERT_TRUE(service->setSwitches("alice", server::Switches{true, false, false}).has_value());
  writeTestFile(save("GBA/Zelda.srm"), "zelda v3");
  auto off = sync(service->baseURL());
  EXPECT_EQ(off.exitStatus, 1);
  EXPECT_EQ(off.out, "");
  EXPECT_THAT(off.err, ::testing::EndsWith("\nthis device was turned off on the website\n"));
  EXPECT_THAT(readTestFile(card / "data/config.json"), HasSubstr(key));
}

// Every name QUORVANE_FIRMWARE takes, on a folder laid out as that firmware lays out its
// storage: the executable sends the save it finds and puts a save it lacks where that
// firmware's emulator reads it.
TEST_F(SyncCommand, EachFirmwareSyncsAFolderLaidOutAsItsOwn) {
  struct Case {
    const char* firmware;
    std::vector<std::string> games;  // relative to the folder
    const char* save;                // a save on the device
    const char* remote;              // its remote path
    const char* fetched;             // where a save of the second game, on the service only, goes
    const char* fetchedRemote;
  } cases[] = {
      {"anbernic", {"Roms/GBA/A1.gba", "Roms/GBA/A2.gba"}, "saves_RA/Roms/GBA/A1.srm", "gba/A1.srm",
       "saves_RA/Roms/GBA/A2.srm", "gba/A2.srm"},
      {"knulli", {"roms/megadrive/K1.md", "roms/megadrive/K2.md"}, "saves/megadrive/K1.srm", "genesis/K1.srm",
       "saves/megadrive/K2.srm", "genesis/K2.srm"},
      {"batocera", {"roms/ngpc/B1.ngc", "roms/ngpc/B2.ngc"}, "saves/ngpc/B1.srm", "neo-geo-pocket/B1.srm",
       "saves/ngpc/B2.srm", "neo-geo-pocket/B2.srm"},
      {"rocknix", {"roms/genesis/R1.md", "roms/genesis/R2.md"}, "roms/genesis/R1.srm", "genesis/R1.srm",
       "roms/genesis/R2.srm", "genesis/R2.srm"},
      {"muos", {"ROMS/GBA/M1.gba", "ROMS/GBA/M2.gba"}, "MUOS/save/file/mGBA/M1.srm", "gba/M1.srm",
       "MUOS/save/file/mGBA/M2.srm", "gba/M2.srm"},
      {"minui", {"Roms/Nintendo (FC)/N1.nes", "Roms/Nintendo (FC)/N2.nes"}, "Saves/FC/N1.nes.sav", "nes/N1.srm",
       "Saves/FC/N2.nes.sav", "nes/N2.srm"},
      {"spruce", {"Roms/GBA/S1.gba", "Roms/GBA/S2.gba"}, "Saves/saves/mGBA/S1.srm", "gba/S1.srm",
       "Saves/saves/mGBA/S2.srm", "gba/S2.srm"},
      {"retroarch", {}, "saves/Snes9x/P1.srm", "snes/P1.srm", "saves/Snes9x/P2.srm", "snes/P2.srm"},
      {"emudeck", {"Emulation/roms/gamegear/E1.gg", "Emulation/roms/gamegear/E2.gg"},
       "Emulation/saves/retroarch/saves/E1.srm", "gamegear/E1.srm", "Emulation/saves/retroarch/saves/E2.srm",
       "gamegear/E2.srm"},
  };
  auto client = api::New(service->baseURL(), key, 5s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firmware);
    const std::string root = card / c.firmware, data = card / (std::string(c.firmware) + "-data");
    for (const std::string& game : c.games) writeTestFile(root + "/" + game, "rom");
    writeTestFile(root + "/" + c.save, std::string("made on ") + c.firmware);
    if (std::string_view(c.firmware) == "retroarch") writeTestFile(root + "/retroarch.cfg", "");
    if (std::string_view(c.firmware) == "emudeck") {
      writeTestFile(root + "/.config/EmuDeck/settings.sh",
                    "romsPath=" + root + "/Emulation/roms\nsavesPath=" + root + "/Emulation/saves\n");
    }
    ASSERT_TRUE(client.Upload(Context(), c.fetchedRemote, std::string("for ") + c.firmware).has_value());
    ASSERT_TRUE(makeDirs(data, 0755).has_value());
    ::setenv("QUORVANE_SERVER", service->baseURL().c_str(), 1);
    ASSERT_TRUE(device::saveConfig(data, device::Config{"", key, c.firmware}).has_value());
    ::unsetenv("QUORVANE_SERVER");

    auto r = testing::runProcess({QUORVANE_EXE, "sync"}, {{"QUORVANE_DATA", data},
                                                           {"QUORVANE_SERVER", service->baseURL()},
                                                           {"QUORVANE_FIRMWARE", c.firmware},
                                                           {"QUORVANE_CARDS", root}});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(service->content("alice", c.remote).value_or("(none)"), std::string("made on ") + c.firmware);
    EXPECT_EQ(readTestFile(root + "/" + c.fetched), std::string("for ") + c.firmware);
  }
}

// After a power cut, a folder holds its renames in the order they were made only if each
// was flushed: a downloaded save must be on storage before the state that records it.
TEST_F(SyncCommand, EveryRenameIsFlushedBeforeTheNextFileIsWritten) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  ASSERT_TRUE(makeDirs(card / "data", 0755).has_value());
  link(service->baseURL());
  ASSERT_TRUE(api::New(service->baseURL(), key, 5s).Upload(Context(), "snes/Mario.srm", "mario from the service"));
  const std::string trace = card / "trace";
  auto r = testing::runProcess({"/usr/bin/strace", "-f", "-qq", "-o", trace, "-e",
                                "trace=openat,rename,renameat,renameat2,fsync,fcntl", QUORVANE_EXE, "sync"},
                               {{"QUORVANE_DATA", card / "data"},
                                {"QUORVANE_SERVER", service->baseURL()},
                                {"QUORVANE_FIRMWARE", "anbernic"},
                                {"QUORVANE_CARDS", card.path()},
                                {"ASAN_OPTIONS", "detect_leaks=0"}});  // the leak checker cannot run traced
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  ASSERT_EQ(readTestFile(save("SFC/Mario.srm")), "mario from the service");

  // Walk the trace: after each rename, the next thing done with a file must be the
  // flush of a descriptor opened on the renamed file's folder. Folders are opened one
  // below the other (openat of a name in an open folder) and renames are made within
  // an open folder (renameat of two names in it).
  std::map<std::string, std::string> folderOfFd;
  std::vector<std::string> renamedFolders, pending;
  for (const std::string& line : testing::splitLines(readTestFile(trace))) {
    auto quoted = [&](std::size_t from) {
      auto a = line.find('"', from), b = line.find('"', a + 1);
      return a == std::string::npos ? std::string() : line.substr(a + 1, b - a - 1);
    };
    // The first argument of the call on this line, and what the call returned.
    const auto open = line.find('(');
    const std::string firstArgument = line.substr(open + 1, line.find_first_of(",)", open) - open - 1);
    const std::string returned = line.substr(line.rfind("= ") + 2);
    // A path as the line names it: relative ones are below the folder of the first
    // argument's descriptor.
    auto inFolder = [&](const std::string& name) {
      return name.starts_with('/') || !folderOfFd.contains(firstArgument) ? name : folderOfFd[firstArgument] + "/" + name;
    };
    if (line.find("openat(") != std::string::npos && line.find("O_DIRECTORY") != std::string::npos) {
      folderOfFd[returned] = inFolder(quoted(0));
    } else if (line.find("fcntl(") != std::string::npos && line.find("F_DUPFD") != std::string::npos) {
      if (folderOfFd.contains(firstArgument)) folderOfFd[returned] = folderOfFd[firstArgument];
    } else if (line.find("rename") != std::string::npos && line.find("= 0") != std::string::npos) {
      std::string to = quoted(line.find("\", ") + 2);
      to = line.find("renameat") != std::string::npos ? inFolder(to) : to;
      EXPECT_THAT(pending, ::testing::IsEmpty()) << "renamed before the previous rename was flushed: " << line;
      pending.push_back(dirName(to));
      renamedFolders.push_back(dirName(to));
    } else if (line.find("fsync(") != std::string::npos) {
      std::string fd = line.substr(line.find("fsync(") + 6);
      fd = fd.substr(0, fd.find(')'));
      if (folderOfFd.contains(fd)) std::erase(pending, folderOfFd[fd]);
    } else if (line.find("openat(") != std::string::npos && line.find("O_CREAT") != std::string::npos) {
      EXPECT_THAT(pending, ::testing::IsEmpty()) << "a file was written before the last rename was flushed: " << line;
    }
  }
  EXPECT_THAT(pending, ::testing::IsEmpty());
  EXPECT_THAT(renamedFolders, ElementsAre(save("SFC"), card / "data"));
}

TEST_F(SyncCommand, UnsupportedFirmwareAndErrorsLine) {
  ASSERT_TRUE(makeDirs(card / "data", 0755).has_value());
  link(service->baseURL());
  auto unsupported = testing::runProcess({QUORVANE_EXE, "sync"}, {{"QUORVANE_DATA", card / "data"},
                                                                   {"QUORVANE_SERVER", service->baseURL()},
                                                                   {"QUORVANE_FIRMWARE", "none"}});
  struct stat st {};
  if (::stat("/mnt/vendor/deep/retro", &st) != 0) {
    EXPECT_EQ(unsupported.exitStatus, 1);
    EXPECT_THAT(unsupported.err, ::testing::EndsWith("\nthis firmware isn't supported yet\n"));
  }
  // One save fails (the service answers 500 to its upload): reported, exit status 0.
  writeTestFile(save("GBA/Zelda.srm"), "z");
  writeTestFile(save("SFC/Mario.srm"), "m");
  service->injectFault(failing("PUT", "/saves/gba/", 500, "oops\n"));
  auto r = sync(service->baseURL());
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "2 saves, 1 uploaded, 0 downloaded, 0 conflicts, 0 waiting, 1 errors\n");
  EXPECT_THAT(readTestFile(card / "data/quorvane.log"),
              HasSubstr("errors [gba/Zelda.srm: Quorvane answered 500: oops]\n"));
}

TEST_F(SyncCommand, TwoProcessesTakeTurns) {
  ASSERT_TRUE(makeDirs(card / "data", 0755).has_value());
  link(service->baseURL());
  for (const char* n : {"A", "B", "C", "D", "E"}) writeTestFile(save(std::string("GBA/") + n + ".srm"), n);
  service->injectFault(delaying("PROPFIND", 700ms));
  testing::ProcessResult a, b;
  std::jthread first([&] { a = sync(service->baseURL()); });
  std::this_thread::sleep_for(100ms);
  b = sync(service->baseURL());
  first.join();
  ASSERT_EQ(a.exitStatus, 0) << a.err;
  ASSERT_EQ(b.exitStatus, 0) << b.err;
  // Had the passes overlapped, both would have found the store empty and uploaded all five.
  std::vector<std::string> outs = {a.out, b.out};
  std::sort(outs.begin(), outs.end());
  EXPECT_THAT(outs, ElementsAre("5 saves, 0 uploaded, 0 downloaded, 0 conflicts, 0 waiting, 0 errors\n",
                                "5 saves, 5 uploaded, 0 downloaded, 0 conflicts, 0 waiting, 0 errors\n"));
}

TEST_F(SyncCommand, AgainstAnotherWebDavServer) {
  if (!testing::haveRclone()) GTEST_SKIP() << "rclone is not installed";
  TempDir store;
  ASSERT_TRUE(makeDirs(store / "gba", 0755).has_value());
  ASSERT_TRUE(makeDirs(store / "snes", 0755).has_value());
  writeTestFile(store / "snes/Mario.srm", "mario from the server");
  testing::RcloneWebDav rclone(store.path(), key);
  ASSERT_TRUE(rclone.ready());
  const std::string& server = rclone.baseURL();

  ASSERT_TRUE(makeDirs(card / "data", 0755).has_value());
  link(server);
  writeTestFile(save("GBA/Zelda.srm"), "zelda here");
  auto first = sync(server);
  auto second = sync(server);
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  EXPECT_EQ(first.out, "2 saves, 1 uploaded, 1 downloaded, 0 conflicts, 0 waiting, 0 errors\n");
  EXPECT_EQ(readTestFile(store / "gba/Zelda.srm"), "zelda here");
  EXPECT_EQ(readTestFile(save("SFC/Mario.srm")), "mario from the server");
  ASSERT_EQ(second.exitStatus, 0) << second.err;
  EXPECT_EQ(second.out, "2 saves, 0 uploaded, 0 downloaded, 0 conflicts, 0 waiting, 0 errors\n");
}

}  // namespace
}  // namespace quorvane
