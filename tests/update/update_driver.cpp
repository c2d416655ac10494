// A tiny program that updates itself: it prints who it is, runs one update check
// against the server given as its first argument and, when a new file was installed,
// re-executes it. The update test runs a copy of it and reads what it printed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "update/executable.h"
#include "update/update.h"

namespace {

void say(const std::string& line) {
  std::string text = line + "\n";
  // Unbuffered, so nothing is lost when the process image is replaced.
  (void)::write(STDOUT_FILENO, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvane;
  if (argc < 2) {
    say("usage: update_driver SERVER [ARGS...]");
    return 2;
  }
  auto hash = update::SelfHash();
  std::string args;
  for (int i = 1; i < argc; ++i) args += fmt::format(" [{}]", argv[i]);
  say(fmt::format("running {}{}", hash ? *hash : hash.error().message(), args));

  auto updated = update::Apply(Context(), argv[1]);
  if (!updated) {
    say("update: " + updated.error().message());
    return 1;
  }
  if (!*updated) {
    say("current");
    return 0;
  }
  // The file on disk is the new one now, though this process still runs the old code.
  auto after = update::SelfHash();
  say(fmt::format("file now {}", after ? *after : after.error().message()));
  say("updated; restarting");
  say("restart: " + update::Restart().message());
  return 1;
}
