/*
 * Turns the process's arguments into one command's run and an exit status. runMain gets the data
 * folder, sets up the log and passes the first argument to runCommand, which searches a fixed
 * table and calls the match. Failures come back as a Status, which runMain logs, prints and turns
 * into 1.
 */
#include "commands/commands.h"

#include <unistd.h>

#include <array>
#include <functional>

#include "app/app.h"
#include "base/files.h"
#include "base/log.h"
#include "base/quote.h"
#include "cli/daemon.h"
#include "device/startup.h"
#include "cli/sync_command.h"

namespace quorvane::commands {

using device::dataDir;
using device::setupLog;
using device::version;
namespace {

Status printVersion(const std::string&) {
  std::string line = version() + "\n";
  if (int err = writeAll(STDOUT_FILENO, line); err != 0) return fail(sysError("write", "standard output", err));
  return {};
}

struct Command {
  std::string_view name;
  Status (*run)(const std::string& dir);
};

// The empty name matches a start without arguments. The error text in runCommand lists the names
// by hand, so a new entry must be added there too.
constexpr std::array commands{
    Command{"", app::runApp},
    Command{"sync", cli::runSyncOnce},
    Command{"daemon", cli::runDaemon},
    Command{"version", printVersion},
};

}  // namespace

Status runCommand(std::string_view first, const std::string& dir) {
  for (const Command& c : commands) {
    if (c.name == first) return c.run(dir);
  }
  return fail(errorf("unknown command {} (use: daemon, sync, version)", quote(first)));
}

int runMain(const std::vector<std::string>& args) {
  std::string dir = device::dataDir();
  device::setupLog(dir);
  std::string joined;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (i > 1) joined += ' ';
    joined += args[i];
  }
  logf("quorvane {} {}", device::version(), joined);
  // Later arguments are logged but reach no command: "sync now" runs plain sync.
  std::string_view first = args.size() > 1 ? std::string_view(args[1]) : std::string_view();
  auto status = runCommand(first, dir);
  if (!status) {
    logLine(status.error().message());
    (void)writeAll(STDERR_FILENO, status.error().message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace quorvane::commands
