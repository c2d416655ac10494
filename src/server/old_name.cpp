// quorvane-devservice: the server's name before it was quorvane-server, kept for one
// release so that scripts and systemd units written for it go on working. It says so
// on standard error and runs quorvane-server from its own folder with the same
// arguments, as the same process: signals, standard input and the exit status are
// quorvane-server's, and a unit that `install-unit` writes names quorvane-server.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "server/unit.h"

int main(int, char** argv) {
  auto exe = quorvane::server::runningExecutable();
  if (!exe) {
    std::fprintf(stderr, "quorvane-devservice: %s\n", exe.error().message().c_str());
    return 127;
  }
  std::string server = exe->substr(0, exe->rfind('/') + 1) + "quorvane-server";
  std::fputs("quorvane-devservice: this name is now quorvane-server and goes away with the next release\n", stderr);
  argv[0] = server.data();
  ::execv(server.c_str(), argv);
  std::fprintf(stderr, "quorvane-devservice: cannot run %s: %s\n", server.c_str(), std::strerror(errno));
  return 127;
}
