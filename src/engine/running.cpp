// Whether a save's game is running, from the command lines of all processes: nothing is
// written on the device while its game is open.
//
// Launchers hand the game over in more forms than its plain path: a frontend builds a
// shell command with the path escaped for the shell ("Pokemon\ Emerald.gba", as
// EmulationStation's forks do) and that shell lives as long as the game; a script may
// quote it ('Kirby'\''s Dream Land.gb', "...", $'...'); a program may take a file://
// URI with percent-escapes. A game on several discs runs one disc image while the
// firmware names its save after the playlist. Each argument is therefore read in each
// of those forms, and a match in any counts: matching too much only holds a write
// back, matching too little lets a running game's save be replaced.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// True for a byte that can be part of a name's word: a letter or digit, or any byte of
// a non-ASCII character.
bool wordByte(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || std::isalnum(u) != 0;
}

// True when the text after a stem ends the game's name: a dot (its extension), a "/"
// (a folder of the game's own: MinUI keeps the discs of a game in a folder named after
// its playlist, whatever the discs are called) or the end.
bool endsName(std::string_view rest) { return rest.empty() || rest.front() == '.' || rest.front() == '/'; }

// `rest` past the tags in brackets it starts with (" (USA)", " [!]"), each after any
// blanks; `rest` itself when none does.
std::string_view pastTags(std::string_view rest) {
  for (;;) {
    const auto open = rest.find_first_not_of(' ');
    if (open == std::string_view::npos || (rest[open] != '(' && rest[open] != '[')) return rest;
    const auto close = rest.find(rest[open] == '(' ? ')' : ']', open);
    if (close == std::string_view::npos) return rest;
    rest.remove_prefix(close + 1);
  }
}

// True when `text` (lower-cased) names a game file of stem `stem` anywhere: the stem
// after the start or any character that cannot be part of a name's word (a folder's
// "/", a space, a quote, an archive's "#", an option's "="), and ending the name (see
// endsName), after tags in brackets when `tagsMayFollow`. A launcher may hand the game
// over inside a longer argument ("sh -c '.../Zelda.gba -c ...'"), or as a member of an
// archive (".../Zelda.zip#Zelda.gba").
bool namesGame(std::string_view text, std::string_view stem, bool tagsMayFollow = false) {
  for (auto at = text.find(stem); at != std::string_view::npos; at = text.find(stem, at + 1)) {
    if (at != 0 && wordByte(text[at - 1])) continue;
    std::string_view rest = text.substr(at + stem.size());
    if (tagsMayFollow) rest = pastTags(rest);
    if (endsName(rest)) return true;
  }
  return false;
}

// The length of the disc tag that `text` (lower-cased) starts with, 0 when none does: a
// disc's number or letter in brackets after "disc", "disk" or "cd", as No-Intro and
// Redump ("(Disc 1)", "(Disc A)"), TOSEC ("(Disk 1 of 2)") and other sets ("(CD1)",
// "[CD 2]") spell it.
std::size_t discTagLength(std::string_view text) {
  if (text.empty() || (text[0] != '(' && text[0] != '[')) return 0;
  const char close = text[0] == '(' ? ')' : ']';
  std::size_t i = 1;
  auto skip = [&](std::string_view word) {
    if (text.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0) ++i;
    return i > from;
  };
  const bool disc = skip("disc") || skip("disk");
  if (!disc && !skip("cd")) return 0;
  skip(" ");
  if (!digits()) {
    // A letter only after "disc" or "disk": "(CDi)" names a system, not a disc.
    if (!disc || i >= text.size() || text[i] < 'a' || text[i] > 'z') return 0;
    ++i;
  }
  if (skip(" of ") && !digits()) return 0;
  return i < text.size() && text[i] == close ? i + 1 : 0;
}

// `text` (lower-cased) without its disc tags and the blanks before each ("game (usa)
// (disc 1) (rev 1).cue" is "game (usa) (rev 1).cue", the name a playlist of its discs
// gets); none when it has no disc tag.
std::optional<std::string> withoutDiscTags(std::string_view text) {
  std::string out;
  bool removed = false;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = discTagLength(text.substr(i))) {
      while (!out.empty() && (out.back() == ' ' || out.back() == '_')) out.pop_back();
      i += n;
      removed = true;
      continue;
    }
    out += text[i++];
  }
  if (!removed) return std::nullopt;
  return out;
}

// The character that the escape after a backslash in $'...' stands for, with the
// position after it; bash's escapes, octal and hexadecimal bytes included. An escape it
// does not know stands for itself with its backslash.
std::pair<std::string, std::size_t> ansiCEscape(std::string_view text, std::size_t i) {
  const char c = text[i];
  switch (c) {
    case 'a': return {"\a", i + 1};
    case 'b': return {"\b", i + 1};
    case 'e':
    case 'E': return {"\x1b", i + 1};
    case 'f': return {"\f", i + 1};
    case 'n': return {"\n", i + 1};
    case 'r': return {"\r", i + 1};
    case 't': return {"\t", i + 1};
    case 'v': return {"\v", i + 1};
    case '\\':
    case '\'':
    case '"':
    case '?': return {std::string(1, c), i + 1};
    default: break;
  }
  if (c >= '0' && c <= '7') {
    unsigned value = 0;
    std::size_t j = i;
    while (j < text.size() && j < i + 3 && text[j] >= '0' && text[j] <= '7') {
      value = value * 8 + static_cast<unsigned>(text[j++] - '0');
    }
    return {std::string(1, static_cast<char>(value & 0xff)), j};
  }
  if (c == 'x' && i + 1 < text.size() && hexDigitValue(text[i + 1]) >= 0) {
    unsigned value = 0;
    std::size_t j = i + 1;
    while (j < text.size() && j < i + 3 && hexDigitValue(text[j]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hexDigitValue(text[j++]));
    }
    return {std::string(1, static_cast<char>(value)), j};
  }
  return {std::string("\\") + c, i + 1};
}

// The readers of the shell's quotes below each take `text` and the position right after
// an opening quote, append what the quoted text stands for to `out`, and return the
// position after the closing quote. A quote left open runs to the end.

// '...': everything as it is.
std::size_t takeSingleQuoted(std::string_view text, std::size_t i, std::string& out) {
  const auto close = std::min(text.find('\'', i), text.size());
  out += text.substr(i, close - i);
  return close + 1;
}

// "...": a backslash escapes only $ ` " \ and a newline (which it removes); before
// anything else it stays.
std::size_t takeDoubleQuoted(std::string_view text, std::size_t i, std::string& out) {
  constexpr std::string_view escapable = "$`\"\\\n";
  for (; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && escapable.find(text[i + 1]) != std::string_view::npos) {
      if (text[++i] == '\n') continue;
    }
    out += text[i];
  }
  return i + 1;
}

// $'...': bash's escapes, which printf %q writes for control characters.
std::size_t takeAnsiCQuoted(std::string_view text, std::size_t i, std::string& out) {
  while (i < text.size() && text[i] != '\'') {
    if (text[i] == '\\' && i + 1 < text.size()) {
      auto [escaped, next] = ansiCEscape(text, i + 1);
      out += escaped;
      i = next;
    } else {
      out += text[i++];
    }
  }
  return i + 1;
}

// `text` with the shell's quoting undone as sh and bash would undo it, without
// splitting it into words: a backslash escapes the next character (a newline after it
// joins two lines), and the quotes are read as above.
std::string shellUnquoted(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      if (text[i + 1] != '\n') out += text[i + 1];
      i += 2;
    } else if (c == '\'') {
      i = takeSingleQuoted(text, i + 1, out);
    } else if (c == '"') {
      i = takeDoubleQuoted(text, i + 1, out);
    } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '\'') {
      i = takeAnsiCQuoted(text, i + 2, out);
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// `text` with each of its blank-separated words that is percent-encoded whole (a URI
// such as "file:///Roms/Kirby%27s%20Dream%20Land.gb") decoded; none when no word is.
// A word with a "%" that is no escape ("%ROM%", "100%") stays as it is.
std::optional<std::string> urisDecoded(std::string_view text) {
  std::string out;
  bool decoded = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto end = std::min(text.find_first_of(" \t\n", i), text.size());
    const std::string_view word = text.substr(i, end - i);
    std::optional<std::string> plain;
    if (word.find('%') != std::string_view::npos) plain = percentDecode(word);
    out += plain ? *plain : std::string(word);
    decoded = decoded || plain.has_value();
    if (end < text.size()) out += text[end];
    i = end + 1;
  }
  if (!decoded) return std::nullopt;
  return out;
}

// The forms in which an argument may name its game, lower-cased: as it is, with the
// shell's quoting undone, and each of these with its URIs decoded.
std::vector<std::string> readings(std::string_view argument) {
  std::vector<std::string> forms{std::string(argument)};
  if (std::string unquoted = shellUnquoted(argument); unquoted != argument) forms.push_back(std::move(unquoted));
  for (std::size_t i = 0, n = forms.size(); i < n; ++i) {
    if (auto decoded = urisDecoded(forms[i])) forms.push_back(std::move(*decoded));
  }
  for (std::string& form : forms) form = toLower(form);
  return forms;
}

// True when one reading of `argument` names the game of one of `stems`: its own file,
// or one disc of it when the stem is the disc's name without its disc tag, or that name
// without the tags in brackets after the game's name ("Game (USA) (Disc 1).cue" for a
// playlist "Game.m3u").
bool argumentNamesGame(std::string_view argument, const std::vector<std::string>& stems) {
  for (const std::string& form : readings(argument)) {
    const std::optional<std::string> disc = withoutDiscTags(form);
    for (const std::string& stem : stems) {
      if (namesGame(form, stem)) return true;
      if (disc && namesGame(*disc, stem, true)) return true;
    }
  }
  return false;
}

}  // namespace

bool isRunning(const std::vector<std::string>& commandLines, std::string_view remotePath) {
  const std::vector<std::string> stems = gameStems(baseName(remotePath));
  if (stems.empty()) return false;
  for (const std::string& line : commandLines) {
    for (const std::string& argument : splitCommandLine(line)) {
      if (argumentNamesGame(argument, stems)) return true;
    }
  }
  return false;
}

}  // namespace quorvane::engine
