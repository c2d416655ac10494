#include "cli/sync_command.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "device/config.h"
#include "device/pass.h"
#include "device/startup.h"

namespace quorvane::cli {

Status runSyncOnce(const std::string& dir) {
  // loadConfig reads any problem as "not linked"; say what is wrong with the folder.
  if (auto usable = device::checkDataDir(dir); !usable) return usable;
  device::Config cfg = device::loadConfig(dir);
  if (!device::linked(cfg)) return fail(Error("not linked: open the app to link this device"));
  auto fw = device::detect();
  if (!fw) return fail(fw.error());
  // A command run by hand changes no configuration, not even for a device turned off.
  auto result = device::runPass(Context(), dir, cfg, *fw, {.signOutWhenTurnedOff = false});
  if (!result) return fail(result.error());
  std::string counts = fmt::format("{} saves, {} uploaded, {} downloaded, {} conflicts, {} waiting, {} errors\n",
                                   result->Saves, result->Uploaded.size(), result->Downloaded.size(),
                                   result->Conflicts.size(), result->Waiting.size(), result->Errors.size());
  if (int err = writeAll(STDOUT_FILENO, counts); err != 0) return fail(sysError("write", "standard output", err));
  return {};
}

}  // namespace quorvane::cli
