#include "cli/sync_command.h"

#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/client.h"
#include "base/files.h"
#include "base/log.h"
#include "cli/startup.h"
#include "engine/client_remote.h"

namespace quorvane::cli {
namespace {

// A list as "[a b c]", entries unquoted.
std::string bracketed(const std::vector<std::string>& list) { return fmt::format("[{}]", fmt::join(list, " ")); }

}  // namespace

engine::Engine newEngine(const std::string& dir, const Config& cfg, std::shared_ptr<firmware::Firmware> fw) {
  auto running = [fw] { return fw->RunningCommandLines(); };
  return engine::Engine{
      .Remote = std::make_shared<engine::ClientRemote>(api::New(server(), cfg.Token)),
      .Firmware = std::move(fw),
      .DataDir = dir,
      .Running = std::move(running),
  };
}

Result<std::shared_ptr<firmware::Firmware>> detect() {
  auto fw = firmware::Detect();
  if (!fw) return fail(Error("this firmware isn't supported yet"));
  return fw;
}

void logResult(const engine::Result& r) {
  logf("sync: {} saves, up {}, down {}, conflicts {}, waiting {}, errors {}", r.Saves, bracketed(r.Uploaded),
       bracketed(r.Downloaded), bracketed(r.Conflicts), bracketed(r.Waiting), bracketed(r.Errors));
}

Status runSyncOnce(const std::string& dir) {
  // loadConfig reads any problem as "not linked"; say what is wrong with the folder.
  if (auto usable = checkDataDir(dir); !usable) return usable;
  Config cfg = loadConfig(dir);
  if (!linked(cfg)) return fail(Error("not linked: open the app to link this device"));
  auto fw = detect();
  if (!fw) return fail(fw.error());
  auto result = newEngine(dir, cfg, *fw).Sync(Context());
  if (!result) return fail(result.error());
  logResult(*result);
  std::string counts = fmt::format("{} saves, {} uploaded, {} downloaded, {} conflicts, {} waiting, {} errors\n",
                                   result->Saves, result->Uploaded.size(), result->Downloaded.size(),
                                   result->Conflicts.size(), result->Waiting.size(), result->Errors.size());
  if (int err = writeAll(STDOUT_FILENO, counts); err != 0) return fail(sysError("write", "standard output", err));
  return {};
}

}  // namespace quorvane::cli
