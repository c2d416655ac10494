#include "firmware/emudeck.h"

#include <sys/stat.h>

#include <cctype>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"

namespace quorvane::firmware {
namespace {

constexpr std::string_view kSettings = ".config/EmuDeck/settings.sh";
constexpr std::string_view kRetroArchSettings = ".var/app/org.libretro.RetroArch/config/retroarch/retroarch.cfg";
constexpr std::size_t kMaxSettingsFile = 1u << 20;

// EmuDeck's settings.sh is written in three forms, read here as the shell would read
// them but never run:
// - its shipped template (dragoonDorise/EmuDeck, settings.sh): `romsPath=~/Emulation/roms`;
// - the app's settings (functions/jsonToBashVars.sh): `setSetting romsPath
//   "$globPath/Emulation/roms"` with `globPath=$(jq .storagePath $json)`, and jq without
//   -r keeps the JSON quotes: `romsPath="/home/deck"/Emulation/roms`;
// - older defaults (functions/helperFunctions.sh, createUpdateSettingsFile): the path
//   with $HOME expanded when written.
// A value is one word of adjacent parts: plain text, '...', "...", a leading ~ and $HOME
// (or ${HOME}) standing for the home folder that holds the file. Anything else the shell
// would expand or run makes the value unreadable.

// True for a byte that makes the shell do more with a word than take it as it stands.
bool needsShell(char c) {
  return std::string_view("$`\\~\"';&|<>()").find(c) != std::string_view::npos;
}

// What follows a value on its line: nothing, or a comment after white space.
bool endsLine(std::string_view rest) {
  if (rest.empty()) return true;
  const std::string_view trimmed = trimSpace(rest);
  return trimmed.empty() || ((rest.front() == ' ' || rest.front() == '\t') && trimmed.front() == '#');
}

// Takes $HOME or ${HOME} from the front of `rest` into `out`; false when `rest` starts
// with any other expansion.
bool takeHome(std::string_view& rest, std::string_view home, std::string& out) {
  auto take = [&](std::size_t length) {
    out.append(home);
    rest.remove_prefix(length);
    return true;
  };
  if (rest.starts_with("${HOME}")) return take(7);
  if (!rest.starts_with("$HOME")) return false;
  // "$HOMEDIR" is another variable.
  const bool nameGoesOn =
      rest.size() > 5 && (std::isalnum(static_cast<unsigned char>(rest[5])) != 0 || rest[5] == '_');
  return !nameGoesOn && take(5);
}

// The value of one assignment line's right-hand side, or why it is not a plain one.
ErrorOr<std::string> plainValue(std::string_view value, std::string_view home) {
  const Error notPlain(fmt::format("{} needs the shell to tell its value, and the file is not run", value));
  std::string out;
  std::string_view rest = value;
  // A ~ is the home folder only at the front of the word, alone or before a slash.
  if (rest.starts_with('~') && (rest.size() == 1 || rest[1] == '/' || rest[1] == ' ' || rest[1] == '\t')) {
    out.append(home);
    rest.remove_prefix(1);
  }
  while (!rest.empty() && rest.front() != ' ' && rest.front() != '\t') {
    const char c = rest.front();
    if (c == '\'') {
      const auto close = rest.find('\'', 1);
      if (close == std::string_view::npos) return fail(notPlain);
      out.append(rest.substr(1, close - 1));
      rest.remove_prefix(close + 1);
    } else if (c == '"') {
      rest.remove_prefix(1);
      // Within double quotes the shell still expands "$", "`" and "\".
      while (!rest.empty() && rest.front() != '"') {
        if (rest.front() == '$') {
          if (!takeHome(rest, home, out)) return fail(notPlain);
        } else if (rest.front() == '`' || rest.front() == '\\') {
          return fail(notPlain);
        } else {
          out.push_back(rest.front());
          rest.remove_prefix(1);
        }
      }
      if (rest.empty()) return fail(notPlain);
      rest.remove_prefix(1);
    } else if (c == '$') {
      if (!takeHome(rest, home, out)) return fail(notPlain);
    } else if (c == '~' && !out.empty() && out.back() != ':') {
      // Elsewhere in a word a ~ is itself, except after a colon, where an assignment
      // expands it too.
      out.push_back(c);
      rest.remove_prefix(1);
    } else if (needsShell(c)) {
      return fail(notPlain);
    } else {
      out.push_back(c);
      rest.remove_prefix(1);
    }
  }
  if (!endsLine(rest)) return fail(notPlain);
  return out;
}

}  // namespace

ErrorOr<std::optional<std::string>> plainAssignment(std::string_view text, std::string_view name,
                                                   std::string_view home) {
  std::optional<std::string_view> last;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with("export ")) line = trimSpace(line.substr(7));
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=') {
      last = line.substr(name.size() + 1);
    }
  }
  if (!last) return std::optional<std::string>();
  auto value = plainValue(*last, home);
  if (!value) return fail(Error::wrap(name, value.error()));
  return std::optional<std::string>(std::move(*value));
}

CoreFolderSetup EmuDeck::setup(bool withGames) const {
  CoreFolderSetup setup;
  for (const std::string& home : homes_) {
    const std::string settingsPath = joinPath(home, kSettings);
    struct stat st {};
    if (::lstat(settingsPath.c_str(), &st) != 0) continue;
    auto text = readRegularFile(settingsPath, kMaxSettingsFile);
    if (!text) {
      setup.problems.push_back(fmt::format("{}: {}", settingsPath, text.error().message()));
      continue;
    }
    // A folder named by a value that is empty, missing or not absolute is none.
    auto folder = [&](std::string_view name) -> std::string {
      auto value = plainAssignment(*text, name, home);
      if (!value) {
        setup.problems.push_back(fmt::format("{}: {}", settingsPath, value.error().message()));
      } else if (!*value || !(*value)->starts_with('/')) {
        setup.problems.push_back(fmt::format("{}: {} names no folder", settingsPath, name));
      } else {
        return cleanPath(**value);
      }
      return "";
    };
    const std::string roms = folder("romsPath"), saves = folder("savesPath");

    const std::string retroArchPath = joinPath(home, kRetroArchSettings);
    auto settings = readSettingsIfThere(retroArchPath, setup.problems);
    const RetroArchSaves raSaves = settings ? retroArchSaves(*settings, dirName(retroArchPath), home) : RetroArchSaves{};
    if (auto byCore = savesByCore(raSaves, false, retroArchPath, setup.problems)) {
      std::string savesFolder = raSaves.directory;
      if (savesFolder.empty() && !saves.empty()) savesFolder = joinPath(saves, "retroarch/saves");
      if (!savesFolder.empty()) setup.saves.push_back(SavesFolder{.path = std::move(savesFolder), .byCore = *byCore, .splitCores = {}});
    }
    if (withGames && !roms.empty()) {
      for (SystemFolder& f : knownSystemFolders(roms)) setup.roms.push_back(std::move(f));
    }
  }
  return setup;
}

std::shared_ptr<EmuDeck> NewEmuDeck(std::vector<std::string> homes) { return std::make_shared<EmuDeck>(std::move(homes)); }

}  // namespace quorvane::firmware
