// device::runPass, the one way every role runs a pass, against the in-process local
// service: its log lines, the sign-out of a device turned off on the website, and the
// wait for another process's pass.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/store.h"
#include "support/services.h"
#include "base/files.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "device/config.h"
#include "device/pass.h"
#include "firmware/anbernic.h"
#include "support/test_support.h"

namespace quorvane::device {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::readTestFile;
using testing::TempDir;
using testing::writeTestFile;

// A linked handheld with one game and its save, over a service of its own, its log
// going to a file of the test's.
struct Handheld {
  Handheld() {
    writeTestFile(card / "Roms/GBA/Zelda.gba", "");
    writeTestFile(card / "saves_RA/Roms/GBA/Zelda.srm", "zelda v1");
    EXPECT_TRUE(makeDirs(data, 0755).has_value());
    EXPECT_TRUE(saveConfig(data, linked).has_value());
    auto fd = openFile(card / "test.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
    EXPECT_TRUE(fd.has_value());
    if (fd) attachLogFile(std::move(*fd));
  }
  ~Handheld() { attachLogFile(UniqueFd()); }
  std::string log() const { return readTestFile(card / "test.log"); }

  testing::LocalService svc;
  testing::ScopedEnv server{"QUORVANE_SERVER", svc->baseURL()};
  TempDir card;
  std::string data = card / "data";
  Config linked{"", svc.key, "Pocket"};
  std::shared_ptr<firmware::Firmware> fw = firmware::NewAnbernic({card.path()});
};

// The pass lock held by another process, as the daemon's pass holds it while the app
// syncs. That process lets go when told, or after ten seconds by itself, so that a pass
// that waits without saying so is seen to, instead of hanging the test.
class OtherProcessPass {
 public:
  explicit OtherProcessPass(const std::string& dataDir) {
    const std::string path = dataDir + "/sync.lock";
    int ready[2], go[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls here: the test's other threads may hold the allocator's lock.
      ::close(go[1]);  // else the end of the parent's copy would not be seen
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      char held = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &held, 1);
      struct pollfd told {go[0], POLLIN, 0};
      (void)::poll(&told, 1, 10'000);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    letGo_ = UniqueFd(go[1]);
    char held = 'n';
    held_ = ::read(ready[0], &held, 1) == 1 && held == 'y';
    ::close(ready[0]);
  }
  ~OtherProcessPass() {
    letGo();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }
  // The other pass ends: its process exits, and the lock goes with it.
  void letGo() { letGo_.reset(); }

 private:
  pid_t pid_ = -1;
  UniqueFd letGo_;
  bool held_ = false;
};

constexpr std::string_view sentLine = " sync: 1 saves, up [gba/Zelda.srm], down [], conflicts [], waiting [], errors []\n";
constexpr std::string_view quietLine = " sync: 1 saves, up [], down [], conflicts [], waiting [], errors []\n";

TEST(RunPass, EachOutcomeAndWhatItLeaves) {
  struct Case {
    std::string name;
    PassOptions options = {};
    // Before the pass: a pass that already sent the save, a service that refuses the
    // device, a config.json that cannot be replaced.
    bool sentBefore = false;
    bool turnedOff = false;
    bool configBlocked = false;
    // Another process's pass holds the lock; when this pass says it waits, that pass
    // ends, or (cancel) the caller leaves instead.
    bool otherPass = false;
    bool cancel = false;
    // Expected.
    const Error* fails = nullptr;  // none: a completed pass
    bool tokenKept = true;
    std::vector<std::string_view> logged = {}, notLogged = {};
  } cases[] = {
      {.name = "a pass that sends a save", .logged = {sentLine}},
      {.name = "a pass with nothing to do", .sentBefore = true, .logged = {quietLine}},
      {.name = "the daemon's pass that sends a save", .options = {.logQuietPass = false}, .logged = {sentLine}},
      {.name = "the daemon's pass with nothing to do",
       .options = {.logQuietPass = false},
       .sentBefore = true,
       .notLogged = {" sync: "}},
      {.name = "turned off: the token goes, the name stays",
       .turnedOff = true,
       .fails = &api::ErrTurnedOff,
       .tokenKept = false,
       .logged = {" signed out on the website\n"},
       .notLogged = {" sync: ", "signing out"}},
      {.name = "turned off, for a caller that keeps the configuration",
       .options = {.signOutWhenTurnedOff = false},
       .turnedOff = true,
       .fails = &api::ErrTurnedOff,
       .notLogged = {"signed out", "signing out"}},
      {.name = "turned off, and config.json cannot be replaced",
       .turnedOff = true,
       .configBlocked = true,
       .fails = &api::ErrTurnedOff,
       .logged = {" signed out on the website\n", " signing out: "}},
      {.name = "waiting for another process's pass", .otherPass = true, .logged = {sentLine}},
      {.name = "cancelled while waiting for another process's pass",
       .otherPass = true,
       .cancel = true,
       .fails = &ErrCanceled,
       .notLogged = {" sync: "}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handheld h;
    if (c.sentBefore) {
      ASSERT_TRUE(runPass(Context(), h.data, h.linked, h.fw).has_value());
    }
    writeTestFile(h.card / "test.log", "");
    if (c.turnedOff) {
      ASSERT_TRUE(h.svc->setSwitches("alice", {.turnedOff = true}).has_value());
    }
    if (c.configBlocked) {
      ASSERT_EQ(::unlink((h.data + "/config.json").c_str()), 0);
      writeTestFile(h.data + "/config.json/in the way", "");
    }
    std::optional<OtherProcessPass> other;
    if (c.otherPass) {
      other.emplace(h.data);
      ASSERT_TRUE(other->held());
    }
    const int listingsBefore = h.svc->requestCount("PROPFIND");

    std::stop_source leave;
    int waits = 0;
    c.options.waitingForOtherPass = [&] {
      ++waits;
      if (c.cancel) {
        leave.request_stop();
      } else if (other) {
        other->letGo();
      }
    };
    // Only the app's context can end; the others wait on the lock itself.
    const Context ctx = c.cancel ? Context(leave.get_token()) : Context();
    auto outcome = runPass(ctx, h.data, h.linked, h.fw, c.options);

    if (c.fails) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_TRUE(outcome.error().is(*c.fails)) << outcome.error().message();
    } else {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
      EXPECT_EQ(outcome->Uploaded.size(), c.sentBefore ? 0u : 1u);
    }
    EXPECT_EQ(waits, c.otherPass ? 1 : 0);
    if (c.cancel) {
      EXPECT_EQ(h.svc->requestCount("PROPFIND"), listingsBefore) << "the cancelled pass listed something";
    }
    if (c.configBlocked) {
      EXPECT_TRUE(isDirectory(h.data + "/config.json"));
    } else {
      Config after = loadConfig(h.data);
      EXPECT_EQ(after.Token, c.tokenKept ? h.svc.key : "");
      EXPECT_EQ(after.DeviceName, "Pocket");
    }
    const std::string text = h.log();
    for (std::string_view line : c.logged) EXPECT_THAT(text, HasSubstr(std::string(line)));
    for (std::string_view line : c.notLogged) EXPECT_THAT(text, Not(HasSubstr(std::string(line))));
  }
}

}  // namespace
}  // namespace quorvane::device
