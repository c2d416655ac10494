#include "cli/sync_command.h"

#include "cli/config.h"

namespace quorvane::cli {

Status runSyncOnce(const std::string& dir) {
  Config cfg = loadConfig(dir);
  if (!linked(cfg)) return fail(Error("not linked: open the app to link this device"));
  return fail(Error("sync is not part of this build yet"));
}

}  // namespace quorvane::cli
