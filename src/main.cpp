#include <string>
#include <vector>

#include "commands/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return quorvane::commands::runMain(args);
}
