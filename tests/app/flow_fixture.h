// The fixture of the app's flows: a card of the stock firmware, a data folder, the
// in-process local service and a screen that records every state it shows.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_support.h"
#include "app/linking.h"
#include "app/screen.h"
#include "base/files.h"
#include "boot/systemd_unit.h"
#include "device/config.h"
#include "firmware/anbernic.h"
#include "support/services.h"
#include "support/test_support.h"

namespace quorvane::app {

// Builds the whole expected record, so a test comparing with == also checks the tone and both
// hints, not just the headline.
inline ui::Status upToDate(std::string device, std::vector<std::string> lines, std::string background) {
  return ui::Status{.Device = std::move(device),
                    .Headline = "Up to date",
                    .Tone = ui::Green,
                    .Lines = std::move(lines),
                    .Background = std::move(background),
                    .Hints = {{"A", "Sync again"}, {"B", "Exit"}}};
}

class AppFlow : public ::testing::Test {
 protected:
  AppFlow() {
    // Each save repeats its game's path below saves_RA: Roms/GBA/Zelda.gba goes with
    // saves_RA/Roms/GBA/Zelda.srm.
    testing::writeTestFile(card / "Roms/GBA/Zelda.gba", "game");
    testing::writeTestFile(card / "Roms/GBA/Metroid.gba", "game");
    testing::writeTestFile(card / "saves_RA/Roms/GBA/Zelda.srm", "zelda save");
    testing::writeTestFile(card / "saves_RA/Roms/GBA/Metroid.srm", "metroid save");
    EXPECT_TRUE(makeDirs(data, 0755).has_value());
  }

  // By default no background service is supported, and reaching install fails the test. A test
  // that wants one has to replace supported, installed and install together.
  Hooks hooks() {
    Hooks h;
    h.supported = [] { return false; };
    h.installed = [](const boot::UnitSpec&) { return false; };
    h.install = [](const boot::UnitSpec&) -> Status {
      ADD_FAILURE() << "nothing is installed where the service is not supported";
      return {};
    };
    h.restartService = [this] { restarts.fetch_add(1); };
    h.wait = [this](const Context& ctx, std::chrono::milliseconds d) { waits(ctx, d); };
    h.requestTimeout = std::chrono::seconds(5);
    return h;
  }
  // ASSERT_TRUE returns from this helper alone; the calling test runs on after a failed save.
  void linkWith(const std::string& deviceName) {
    ASSERT_TRUE(device::saveConfig(data, device::Config{"", svc.key, deviceName}).has_value());
  }
  // Every state the record went through, in order.
  std::vector<ScreenState> history() {
    // Copied under the lock, because the recorder may append from a task's thread meanwhile.
    std::lock_guard lock(historyMu);
    return recorded;
  }
  // The callback captures this, so a Screen that holds it must not outlive the fixture.
  std::function<void(const ScreenState&)> recorder() {
    return [this](const ScreenState& s) {
      std::lock_guard lock(historyMu);
      recorded.push_back(s);
    };
  }
  static bool hasPairing(const ScreenState& s) { return s.pairing.has_value(); }

  // Members are built in this order: serverEnv needs svc, data needs home and fw needs card. The
  // screen comes last because its recorder uses historyMu and recorded, and so it is destroyed
  // before them.
  testing::LocalService svc;
  testing::TempDir card, home;
  const std::string data = home / "data";
  testing::ScopedEnv serverEnv{"QUORVANE_SERVER", svc->baseURL()};
  std::shared_ptr<firmware::Firmware> fw = firmware::NewAnbernic({card.path()});
  testing::WaitLog waits;
  std::atomic<int> restarts{0};
  std::mutex historyMu;
  std::vector<ScreenState> recorded;
  Screen screen{recorder()};
};

}  // namespace quorvane::app
