// Whether a save's game is running, from the command lines of all processes: nothing is
// written on the device while its game is open.
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "engine/pass.h"

namespace quorvane::engine {
namespace {

// The last element of a path: the text after its last "/", trailing "/" ignored.
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

// The stems of the games a save can belong to, lower-cased: a save belongs to a game
// when its name is the game's stem followed by a dot ("Zelda.srm" and "Zelda.state.auto"
// to "Zelda"; the latter also to a game "Zelda.state"). A name without a dot is its own
// stem; one that starts with its only dot has none.
std::vector<std::string> gameStems(std::string_view saveName) {
  std::vector<std::string> stems;
  if (saveName.find('.') == std::string_view::npos) {
    if (!saveName.empty()) stems.push_back(toLower(saveName));
    return stems;
  }
  for (auto dot = saveName.find('.', 1); dot != std::string_view::npos; dot = saveName.find('.', dot + 1)) {
    stems.push_back(toLower(saveName.substr(0, dot)));
  }
  return stems;
}

// True when `text` (lower-cased) names a game file of stem `stem` anywhere: the stem
// after the start or any character that cannot be part of a name's word (a folder's
// "/", a space, a quote, an archive's "#", an option's "="), and before a dot or the
// end. A launcher may hand the game over inside a longer argument ("sh -c '.../Zelda.gba
// -c ...'"), or as a member of an archive (".../Zelda.zip#Zelda.gba").
bool namesGame(std::string_view text, std::string_view stem) {
  auto wordByte = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || std::isalnum(u) != 0;
  };
  for (auto at = text.find(stem); at != std::string_view::npos; at = text.find(stem, at + 1)) {
    const std::size_t end = at + stem.size();
    if ((at == 0 || !wordByte(text[at - 1])) && (end == text.size() || text[end] == '.')) return true;
  }
  return false;
}

}  // namespace

bool isRunning(const std::vector<std::string>& commandLines, std::string_view remotePath) {
  const std::vector<std::string> stems = gameStems(baseName(remotePath));
  if (stems.empty()) return false;
  for (std::string_view line : commandLines) {
    for (;;) {
      auto nul = line.find('\0');
      const std::string argument = toLower(line.substr(0, nul));
      for (const std::string& stem : stems) {
        if (namesGame(argument, stem)) return true;
      }
      if (nul == std::string_view::npos) break;
      line.remove_prefix(nul + 1);
    }
  }
  return false;
}

}  // namespace quorvane::engine
