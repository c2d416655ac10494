#include <string>
#include <vector>

#include "base/openssl.h"
#include "commands/commands.h"

int main(int argc, char** argv) {
  // Before anything touches OpenSSL (the version's digest does), so no configuration
  // file of the device's is ever read.
  quorvane::refuseOpenSslConfig();
  std::vector<std::string> args(argv, argv + argc);
  return quorvane::commands::runMain(args);
}
