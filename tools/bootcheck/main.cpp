// quorvane-boot-check ROOT EXE install|remove
//
// Does to the background hook for the program EXE what the app does on the device: the
// firmware chosen as the app chooses it (QUORVANE_FIRMWARE, else detection), its Boot(),
// then Install() of the unit the app would write (the daemon's variables taken from
// this process's environment), or Remove(). The firmware's system paths lie below ROOT.
// Prints the background's state after "install": "ready" or "waits-for-setting".
#include <cstdio>
#include <string>
#include <string_view>

#include "app/linking.h"
#include "base/log.h"
#include "firmware/firmware.h"
#include "boot/background.h"

namespace {

using namespace quorvane;

int fail(const std::string& message) {
  std::fprintf(stderr, "quorvane-boot-check: %s\n", message.c_str());
  return 1;
}

std::string_view readinessName(boot::Readiness r) {
  switch (r) {
    case boot::Readiness::ready: return "ready";
    case boot::Readiness::waitsForSetting: return "waits-for-setting";
    case boot::Readiness::unavailable: break;
  }
  return "unavailable";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: quorvane-boot-check ROOT EXE install|remove");
  const std::string root = argv[1], exe = argv[2], action = argv[3];
  auto fw = firmware::Detect();
  if (!fw) return fail("no firmware recognised (set QUORVANE_FIRMWARE)");
  auto bg = app::backgroundFor(fw->Boot(exe, root), exe, root);
  if (action == "remove") {
    if (auto removed = bg->Remove(); !removed) return fail(removed.error().message());
    return 0;
  }
  if (action != "install") return fail("unknown action " + action);
  if (bg->State() == boot::Readiness::unavailable) return fail(fw->Name() + " cannot run the daemon in the background here");
  const boot::UnitSpec unit = app::backgroundUnit(exe);
  if (auto installed = bg->Install(unit); !installed) return fail(installed.error().message());
  if (!bg->Installed(unit)) return fail("what Install wrote is not what Installed expects");
  std::printf("%s\n", std::string(readinessName(bg->State())).c_str());
  return 0;
}
