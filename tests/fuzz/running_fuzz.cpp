// The running-game match over any command line: reading every argument in its shell,
// URI and disc forms never reads past its text, and whatever else a process's command
// line holds, a plain path to the game still counts as running it.
//
// The input: a game's name, a newline, then a command line (NUL between arguments).
#include <string>
#include <string_view>

#include "engine/pass.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane;
  const std::string_view input = fuzz::asText(data, size);
  const auto newline = input.find('\n');
  if (newline == std::string_view::npos) {
    engine::isRunning({std::string(input)}, "gba/Zelda.srm");
    return 0;
  }
  const std::string_view name = input.substr(0, newline);
  const std::string line(input.substr(newline + 1));
  const std::string remote = "gba/" + std::string(name) + ".srm";
  engine::isRunning({line}, remote);
  // A name without a dot, "/" or NUL is its own stem, so the game's plain path, as one
  // more argument, names it.
  if (name.empty() || name.find_first_of(std::string_view("./\0", 3)) != std::string_view::npos) return 0;
  if (!engine::isRunning({line + '\0' + "/roms/gba/" + std::string(name) + ".gba"}, remote)) {
    fuzz::violated("the game's own path beside other arguments does not count", input);
  }
  return 0;
}
