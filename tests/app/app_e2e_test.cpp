// The real quorvane, as a person uses it: under Xvfb with Debian's SDL2 in a 640x480
// window, against the local service. The QR code on the screenshot is read with
// zbarimg, the code is confirmed through /link as a phone would, the texts on the
// screen are read with tesseract, keys are pressed with xdotool. Every distinct frame
// is kept under the build folder (test-artifacts/app/<test>/).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/http.h"
#include "support/services.h"
#include "app/app_support.h"
#include "base/files.h"
#include "base/sha256.h"
#include "device/config.h"
#include "engine/engine.h"
#include "support/xvfb.h"
#include "update/update.h"

extern char** environ;

namespace quorvane::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::fileExists;
using testing::findProgram;
using testing::readTestFile;
using testing::TempDir;
using testing::writeTestFile;
using namespace std::chrono_literals;

using Env = std::map<std::string, std::optional<std::string>>;

// The executable running in a child process with the test's environment changed by
// `env`; its standard output and error go to files. Killed if still running at the end.
class AppProcess {
 public:
  AppProcess(const std::string& exe, const Env& env, const std::string& outDir) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
      if (value) {
        vars[name] = *value;
      } else {
        vars.erase(name);
      }
    }
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : vars) envStrings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string out = outDir + "/stdout", err = outDir + "/stderr";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
      ::execve(exe.c_str(), argv, envp.data());
      ::_exit(127);
    }
  }
  ~AppProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Still running (an ended child is left to waitExit).
  bool running() const {
    siginfo_t info{};
    return pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }
  // The raw wait status once it ended within `limit`; none while it still runs.
  std::optional<int> waitExit(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return status;
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  pid_t pid_ = -1;
};

// The text of a picture as tesseract reads it, twice: one threshold for the whole
// picture (the default) loses the heading beside the pairing screen's white QR code on
// about one code in thirty, and a threshold per region (adaptive Otsu) loses the dim
// lines of the dark status screens. A text either reading holds is on the screen.
std::string ocr(const std::string& png) {
  std::string text;
  for (const char* method : {"0", "1"}) {
    auto r = testing::runProcess(
        {findProgram("tesseract"), png, "-", "-c", std::string("thresholding_method=") + method});
    if (r.exitStatus == 0) text += r.out + "\n";
  }
  return text;
}

// What the QR code in a picture holds; none when zbarimg finds no code.
std::optional<std::string> qrText(const std::string& png) {
  auto r = testing::runProcess({findProgram("zbarimg"), "-q", "--raw", png});
  if (r.exitStatus != 0) return std::nullopt;
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r.out;
}

std::string currentTestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

class AppUnderXvfb : public ::testing::Test {
 protected:
  explicit AppUnderXvfb(testing::Tls tls = testing::Tls::Off) : svc(tls) {}

  void SetUp() override {
    for (const char* tool : {"Xvfb", "xdotool", "zbarimg", "tesseract"}) {
      if (findProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed (scripts/setup.sh installs it)";
    }
    xvfb.emplace(findProgram("Xvfb"), "", 640, 480);
    ASSERT_FALSE(xvfb->display().empty()) << "Xvfb did not start";
    artifacts = std::string(QUORVANE_ARTIFACTS_DIR) + "/" + currentTestName();
    std::filesystem::remove_all(artifacts);
    std::filesystem::create_directories(artifacts);
    writeTestFile(card / "Roms/GBA/Zelda.gba", "game");
    writeTestFile(card / "Roms/SFC/Mario.sfc", "game");
    writeTestFile(card / "saves_RA/Roms/GBA/Zelda.srm", "zelda: dungeon 1");
    writeTestFile(card / "saves_RA/Roms/SFC/Mario.srm", "mario: world 1");
    ASSERT_TRUE(makeDirs(data, 0755).has_value());
    ASSERT_TRUE(makeDirs(home / "empty-path", 0755).has_value());
    ASSERT_TRUE(svc->addAccount("alice", "correct horse").has_value());
  }

  // The app's environment: a window of the screen's size on our X server (full screen
  // at the desktop's size needs a window manager), no systemctl on its search path (the
  // tests never install a unit on this machine), a sample card.
  Env appEnv() {
    Env env{{"DISPLAY", xvfb->display()},
            {"SDL_VIDEODRIVER", "x11"},
            {"QUORVANE_WINDOW", "640x480"},
            {"QUORVANE_SCREENSHOT", shot},
            {"QUORVANE_DATA", data},
            {"QUORVANE_SERVER", svc->baseURL()},
            {"QUORVANE_FIRMWARE", "anbernic"},
            {"QUORVANE_CARDS", card.path()},
            {"PATH", home / "empty-path"},
            {"LSAN_OPTIONS", "suppressions=" + std::string(QUORVANE_SOURCE_DIR) + "/tests/ui/sdl_leaks.supp:print_suppressions=0"}};
    if (!svc.caFile.empty()) env[api::kExtraTrustVariable] = svc.caFile;
    return env;
  }

  void start(const std::string& exe = QUORVANE_EXE) { app.emplace(exe, appEnv(), home.path()); }

  // Waits until a frame on which `ready` holds has been written, keeping every distinct
  // frame seen as an artifact. Returns the kept file of that frame.
  std::optional<std::string> waitForFrame(const std::string& label, const std::function<bool(const std::string&)>& ready,
                                          std::chrono::seconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto bytes = readFile(shot);
      if (bytes && *bytes != lastFrame) {
        lastFrame = *bytes;
        std::string kept = fmt::format("{}/{:02}-{}.png", artifacts, ++frameNumber, label);
        writeTestFile(kept, *bytes);
        if (ready(kept)) return kept;
      }
      std::this_thread::sleep_for(30ms);
    }
    return std::nullopt;
  }
  std::optional<std::string> waitForText(const std::string& label, const std::vector<std::string>& texts,
                                         const std::vector<std::string>& absent = {}) {
    return waitForFrame(label, [&](const std::string& png) {
      std::string text = ocr(png);
      for (const auto& t : texts) {
        if (text.find(t) == std::string::npos) return false;
      }
      for (const auto& t : absent) {
        if (text.find(t) != std::string::npos) return false;
      }
      return true;
    });
  }
  std::optional<std::string> waitForQr(const std::string& label, const std::string& differentFrom = "") {
    std::optional<std::string> found;
    waitForFrame(label, [&](const std::string& png) {
      found = qrText(png);
      return found.has_value() && *found != differentFrom;
    });
    return found;
  }
  void press(const std::string& key) {
    auto sent = testing::runProcess({findProgram("xdotool"), "key", key}, {{"DISPLAY", xvfb->display()}});
    ASSERT_EQ(sent.exitStatus, 0) << sent.err;
  }
  std::string log() { return readFile(data + "/quorvane.log").value_or(""); }
  bool waitForLog(const std::string& text, std::chrono::seconds limit = 60s) {
    return testing::eventually([&] { return log().find(text) != std::string::npos; }, limit, 30ms);
  }
  // The pass waits this long for its first listing, so that "Syncing…" stays on the
  // screen long enough to be read.
  void slowNextListing() {
    svc->injectFault({.method = "PROPFIND", .pathPrefix = "/saves/", .delay = 2500ms});
  }
  int exitCode(std::optional<int> status) {
    EXPECT_TRUE(status.has_value()) << "still running";
    if (!status) return -1;
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  testing::LocalService svc;
  TempDir home, card;
  const std::string data = home / "data";
  const std::string shot = home / "frame.png";
  std::optional<testing::Xvfb> xvfb;
  std::optional<AppProcess> app;
  std::string artifacts;
  std::string lastFrame;
  int frameNumber = 0;
};

TEST_F(AppUnderXvfb, LinkWithThePhoneWatchTheSyncSyncAgainAndLeave) {
  slowNextListing();
  start();
  // The pairing screen: its QR code leads to the confirm form with the code filled in.
  auto address = waitForQr("pairing");
  ASSERT_TRUE(address.has_value()) << readTestFile(home / "stderr");
  ASSERT_THAT(*address, StartsWith(svc->baseURL() + "/link?code="));
  const std::string code = address->substr(address->find("code=") + 5);
  EXPECT_THAT(ocr(fmt::format("{}/{:02}-pairing.png", artifacts, frameNumber)), HasSubstr("Link this handheld"));

  static const api::HttpClient phone(10s);
  api::HttpRequest page;
  page.method = "GET";
  page.url = *address;
  auto form = phone.send(Context(), std::move(page));
  ASSERT_TRUE(form.has_value()) << form.error().message();
  EXPECT_EQ(form->status, 200);
  EXPECT_THAT(api::readAtMost(*form->body, 1 << 20).value_or(""), HasSubstr("value=\"" + code + "\""));
  api::HttpRequest confirm;
  confirm.method = "POST";
  confirm.url = svc->baseURL() + "/link";
  confirm.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  const std::string fields = "code=" + code + "&name=Demo+handheld&account=alice&password=correct+horse";
  confirm.body = fields;
  auto confirmed = phone.send(Context(), std::move(confirm));
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().message();
  ASSERT_EQ(confirmed->status, 200);

  ASSERT_TRUE(waitForText("syncing", {"Syncing", "Demo handheld"}));
  ASSERT_TRUE(waitForText("up-to-date", {"Up to date", "2 saves: 2 sent"}));
  EXPECT_THAT(log(), HasSubstr("linked as \"Demo handheld\"\n"));
  EXPECT_THAT(log(), HasSubstr("sync: 2 saves, up [gba/Zelda.srm snes/Mario.srm], down [], conflicts [], waiting [], errors []"));
  EXPECT_EQ(svc->content("alice", "gba/Zelda.srm").value_or(""), "zelda: dungeon 1");
  {
    testing::ScopedEnv server("QUORVANE_SERVER", svc->baseURL());
    device::Config linked = device::loadConfig(data);
    EXPECT_FALSE(linked.Token.empty());
    EXPECT_EQ(linked.DeviceName, "Demo handheld");
  }

  slowNextListing();
  press("Return");
  ASSERT_TRUE(waitForText("syncing-again", {"Syncing"}));
  ASSERT_TRUE(waitForText("up-to-date-again", {"Up to date", "2 saves"}, {"sent"}));
  EXPECT_THAT(log(), HasSubstr("sync: 2 saves, up [], down [], conflicts [], waiting [], errors []"));

  press("Escape");
  EXPECT_EQ(exitCode(app->waitExit(10s)), 0);
}

TEST_F(AppUnderXvfb, BackEndsTheAppWhileAnotherProcessHoldsThePass) {
  auto key = svc->issueKey("alice", "Pocket");
  ASSERT_TRUE(key.has_value());
  {
    testing::ScopedEnv server("QUORVANE_SERVER", svc->baseURL());
    ASSERT_TRUE(device::saveConfig(data, device::Config{"", *key, "Pocket"}).has_value());
  }
  testing::HeldPassLock other(data);
  ASSERT_TRUE(other.locked());
  start();
  // The screen says what the pass waits for.
  ASSERT_TRUE(waitForText("waiting-for-background-sync", {"Syncing", "Pocket", "Waiting for the background sync"}));
  press("Escape");
  // The pass still waits for the lock, which is never let go here.
  EXPECT_EQ(exitCode(app->waitExit(10s)), 0);
  EXPECT_EQ(svc->requestCount("PROPFIND"), 0);
}

TEST_F(AppUnderXvfb, SigtermEndsItCleanly) {
  start();
  ASSERT_TRUE(waitForQr("pairing").has_value()) << readTestFile(home / "stderr");
  ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
  EXPECT_EQ(exitCode(app->waitExit(10s)), 0);
  EXPECT_FALSE(fileExists(data + "/config.json"));
}

TEST_F(AppUnderXvfb, WithoutAScreenItSaysSoAndFails) {
  // The library this build's executable would load: under an emulator
  // (scripts/test_arm64.sh) it is found below QEMU_LD_PREFIX.
  const char* prefix = std::getenv("QEMU_LD_PREFIX");
#if defined(__aarch64__)
  const std::string multiarch = "aarch64-linux-gnu";
#else
  const std::string multiarch = "x86_64-linux-gnu";
#endif
  std::error_code noSdl;
  const std::string sdl =
      std::filesystem::canonical(std::string(prefix ? prefix : "") + "/usr/lib/" + multiarch + "/libSDL2-2.0.so.0", noSdl)
          .string();
  const std::string unshare = findProgram("unshare");
  bool canHideSdl = !noSdl && !unshare.empty() && testing::runProcess({unshare, "-m", "true"}).exitStatus == 0;
  struct Case {
    std::string name;
    Env env;
    std::vector<std::string> argv;
    std::string message;
  } cases[] = {
      {"no display", {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"SDL_VIDEODRIVER", std::nullopt}}, {},
       "SDL_Init: no screen to show the app on (SDL found only its \"offscreen\" video driver)"},
      {"a display that cannot open", {{"DISPLAY", ":4242"}, {"SDL_VIDEODRIVER", "x11"}}, {}, "SDL_Init: "},
      {"a window size that is none", {{"QUORVANE_WINDOW", "abc"}}, {},
       "QUORVANE_WINDOW \"abc\" is not a window size such as 640x480"},
      {"no SDL library",
       {},
       {unshare, "-m", "/bin/sh", "-c", "mount --bind /dev/null \"$1\" && exec \"$2\"", "sh", sdl, QUORVANE_EXE},
       "loading SDL2: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "no SDL library" && !canHideSdl) continue;
    Env env = appEnv();
    for (const auto& [name, value] : c.env) env[name] = value;
    env["PATH"] = std::getenv("PATH");
    auto argv = c.argv.empty() ? std::vector<std::string>{QUORVANE_EXE} : c.argv;
    auto r = testing::runProcess(argv, env);
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    auto lines = testing::splitLines(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), StartsWith(c.message));
    EXPECT_THAT(r.err, Not(HasSubstr("AddressSanitizer")));
    EXPECT_THAT(r.err, Not(HasSubstr("runtime error")));
  }
  if (!canHideSdl) GTEST_SKIP() << "no mount namespace here to hide SDL2 in";
}

class ReleaseAppUnderXvfb : public AppUnderXvfb {
 protected:
  ReleaseAppUnderXvfb() : AppUnderXvfb(testing::Tls::On) {}
};

TEST_F(ReleaseAppUnderXvfb, AnUpdateFoundWhileThePairingCodeShowsRestartsIntoItAtOnce) {
  if (update::architecture.empty()) GTEST_SKIP() << "no releases for this processor";
  const std::string exe = home / "bin/quorvane";
  const std::string original = readTestFile(QUORVANE_RELEASE_EXE);
  writeTestFile(exe, original);
  ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  const std::string newer = original + "\n-- release 2 --\n";
  const std::string newHash = sha256Hex(newer);
  ASSERT_TRUE(svc->writeReleaseFile("v2/quorvane", newer).has_value());
  ASSERT_TRUE(svc->writeReleaseFile("latest.json", fmt::format(R"({{"{}": {{"sha256": "{}", "size": {}, "path": "v2/quorvane"}}}})",
                                                               update::architecture, newHash, newer.size()))
                  .has_value());
  // The manifest comes late, so that the pairing code shows first.
  svc->injectFault({.method = "GET", .pathPrefix = "/downloads/quorvane-handheld/latest.json", .delay = 3s});
  start(exe);
  auto first = waitForQr("pairing");
  ASSERT_TRUE(first.has_value()) << readTestFile(home / "stderr");
  EXPECT_THAT(log(), Not(HasSubstr("updated; restarting")));

  // The same process comes back as the new program and shows a new pairing.
  ASSERT_TRUE(waitForLog("quorvane " + newHash.substr(0, 12) + " \n")) << log();
  EXPECT_THAT(log(), HasSubstr(" updated; restarting\n"));
  EXPECT_TRUE(app->running());
  auto second = waitForQr("pairing-after-update", *first);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);
  EXPECT_EQ(sha256Hex(readTestFile(exe)), newHash);

  press("Escape");
  EXPECT_EQ(exitCode(app->waitExit(10s)), 0);
}

}  // namespace
}  // namespace quorvane::app
