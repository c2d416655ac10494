// The app's background notes, with a stand-in systemctl and each firmware's own way of
// starting the daemon.
#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/flow_fixture.h"
#include "app/linking.h"
#include "firmware/muos.h"
#include "update/executable.h"

namespace quorvane::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::fileExists;
using testing::readTestFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeTestFile;
using namespace std::chrono_literals;

class Background : public AppFlow {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a background service needs root";
    // systemd as the service manager, as far as the app can tell.
    std::filesystem::create_directories(systemRoot / "run/systemd/system");
  }
  Hooks realHooks() {
    Hooks h = hooks();
    h.supported = [this] { return boot::supportedUnder(systemRoot.path()); };
    h.installed = [this](const boot::UnitSpec& u) { return boot::installedIn(systemctl.units.path(), u); };
    h.install = [this](const boot::UnitSpec& u) { return boot::installIn(systemctl.units.path(), u); };
    h.restartService = boot::Restart;
    return h;
  }
  std::string unit() const { return systemctl.units / "quorvane.service"; }
  boot::UnitSpec thisUnit() const { return backgroundUnit(update::executablePath().value()); }

  testing::StandInSystemctl systemctl;
  TempDir systemRoot;
  // The stand-in first; the rest for the tools its script uses.
  ScopedEnv path{"PATH", systemctl.bin.path() + ":/usr/bin:/bin"};
  ScopedEnv dataEnv{"QUORVANE_DATA", data};
  ScopedEnv cardsEnv{"QUORVANE_CARDS", ""};
};

TEST_F(Background, TheThreeNotesAndTheRetryAtTheNextStart) {
  {
    TempDir empty;
    ScopedEnv noSystemctl("PATH", empty.path());
    EXPECT_EQ(prepareBackground(realHooks()), noteUnsupported);
    EXPECT_FALSE(fileExists(unit()));
  }
  // Installed for this executable, with the variables the app runs with.
  ScopedEnv ca("QUORVANE_EXTRA_CA", home / "lan-ca.pem");
  EXPECT_EQ(prepareBackground(realHooks()), noteInstalled);
  EXPECT_EQ(systemctl.calls(), "daemon-reload\nenable --now quorvane.service\n");
  std::string text = readTestFile(unit());
  EXPECT_THAT(text, HasSubstr("Environment=\"QUORVANE_SERVER=" + svc->baseURL() + "\""));
  EXPECT_THAT(text, HasSubstr("Environment=\"QUORVANE_DATA=" + data + "\""));
  EXPECT_THAT(text, HasSubstr("Environment=\"QUORVANE_EXTRA_CA=" + home / "lan-ca.pem" + "\""))
      << "the daemon must trust what the app trusts";
  EXPECT_THAT(text, Not(HasSubstr("QUORVANE_CARDS"))) << "an empty variable is not handed on";
  // Already there and enabled: left alone.
  EXPECT_EQ(prepareBackground(realHooks()), noteInstalled);
  EXPECT_EQ(systemctl.calls(), "daemon-reload\nenable --now quorvane.service\nis-enabled quorvane.service\n");

  // A failed install says so, and the next start tries again.
  ::unlink(unit().c_str());
  systemctl.failOn("enable");
  EXPECT_EQ(prepareBackground(realHooks()), noteInstallFailed);
  EXPECT_FALSE(fileExists(unit()));
  systemctl.succeedOn("enable");
  EXPECT_EQ(prepareBackground(realHooks()), noteInstalled);
  EXPECT_TRUE(fileExists(unit()));
}

// The app left (Escape) after writing the unit and before systemd enabled it: the file
// alone does not make the service run, so the next start installs it.
TEST_F(Background, AUnitWrittenButNeverEnabledIsInstalledAtTheNextStart) {
  writeTestFile(unit(), boot::unitText(thisUnit()));
  EXPECT_EQ(prepareBackground(realHooks()), noteInstalled);
  EXPECT_EQ(systemctl.calls(), "is-enabled quorvane.service\ndaemon-reload\nenable --now quorvane.service\n");
  EXPECT_TRUE(fileExists(systemctl.bin / "enabled"));
}

// systemctl on the search path is not systemd running: where the firmware boots with
// another init, nothing would ever start the unit.
TEST_F(Background, WithoutSystemdRunningTheAppSaysItCannotSyncInTheBackground) {
  std::filesystem::remove_all(systemRoot / "run");
  EXPECT_EQ(prepareBackground(realHooks()), noteUnsupported);
  EXPECT_EQ(systemctl.calls(), "");
  EXPECT_FALSE(fileExists(unit()));
}

TEST_F(Background, ANewLinkRestartsTheServiceThenInstallsIt) {
  std::jthread task([&] { linkThenSync(Context(), data, fw, screen, realHooks()); });
  ASSERT_TRUE(screen.waitUntil(hasPairing, 10s));
  ASSERT_TRUE(svc->claimPairing(screen.get().pairing->Code, "alice", "Pocket").has_value());
  task.join();
  EXPECT_EQ(systemctl.calls(), "restart quorvane.service\ndaemon-reload\nenable --now quorvane.service\n");
  EXPECT_EQ(screen.get().status.Background, noteInstalled);
}

// The same three notes where the firmware runs the daemon by a boot script, and the
// fourth where it does so only once the user turns a setting on.
TEST_F(Background, EachFirmwaresWayOfStartingTheDaemonGivesTheNoteThatIsTrue) {
  TempDir appCard;
  const std::string exe = appCard / "MUOS/application/Quorvane/quorvane";
  // The hooks start the daemon: of a program that is not there, never of this test.
  auto forExe = [&](Hooks h) {
    h.installed = [exe, installed = h.installed](boot::UnitSpec u) { u.exe = exe; return installed(u); };
    h.install = [exe, install = h.install](boot::UnitSpec u) { u.exe = exe; return install(u); };
    return h;
  };
  TempDir muosRoot;
  auto muos = [&] { return forExe(hooksFor(backgroundFor(firmware::MuOS({}).Boot(exe, muosRoot.path()), exe))); };
  EXPECT_EQ(prepareBackground(muos()), noteUnsupported) << "no MUOS folder on the first card";
  std::filesystem::create_directories(muosRoot / "mnt/mmc/MUOS");
  // Installed, but this boot ran no init script: the user is told which setting to
  // turn on.
  EXPECT_EQ(prepareBackground(muos()), noteNeedsUserInit);
  EXPECT_TRUE(fileExists(muosRoot / "mnt/mmc/MUOS/init/quorvane.sh"));

  TempDir system;
  const std::string custom = system / "custom.sh";
  auto knulli = [&] { return forExe(hooksFor(boot::bootScriptBlock(custom, exe))); };
  EXPECT_EQ(prepareBackground(knulli()), noteInstalled);
  EXPECT_THAT(readTestFile(custom), HasSubstr("quorvane"));
  EXPECT_EQ(prepareBackground(knulli()), noteInstalled);
  // A folder where the script belongs: it cannot be written.
  std::filesystem::remove(custom);
  std::filesystem::create_directory(custom);
  EXPECT_EQ(prepareBackground(knulli()), noteInstallFailed);

  EXPECT_EQ(prepareBackground(forExe(hooksFor(backgroundFor(firmware::bootHook(firmware::BootRunner::none), exe)))), noteUnsupported);
}

}  // namespace
}  // namespace quorvane::app
