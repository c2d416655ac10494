#include "firmware/emudeck.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"

namespace quorvane::firmware {
namespace {

constexpr std::string_view kSettings = ".config/EmuDeck/settings.sh";
constexpr std::string_view kRetroArchSettings = ".var/app/org.libretro.RetroArch/config/retroarch/retroarch.cfg";
constexpr std::size_t kMaxSettingsFile = 1u << 20;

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

// The value of one assignment line's right-hand side, or why it is not a plain one.
ErrorOr<std::string> plainValue(std::string_view value) {
  const Error notPlain(fmt::format("{} needs the shell to tell its value, and the file is not run", value));
  if (!value.empty() && (value.front() == '\'' || value.front() == '"')) {
    const auto close = value.find(value.front(), 1);
    if (close == std::string_view::npos) return fail(notPlain);
    const std::string_view inside = value.substr(1, close - 1);
    // Within double quotes the shell still expands "$", "`" and "\".
    if (value.front() == '"' && inside.find_first_of("$`\\") != std::string_view::npos) return fail(notPlain);
    if (!endsLine(value.substr(close + 1))) return fail(notPlain);
    return std::string(inside);
  }
  const auto end = value.find_first_of(" \t");
  const std::string_view word = value.substr(0, end);
  for (char c : word) {
    if (needsShell(c)) return fail(notPlain);
  }
  if (end != std::string_view::npos && !endsLine(value.substr(end))) return fail(notPlain);
  return std::string(word);
}

}  // namespace

ErrorOr<std::optional<std::string>> plainAssignment(std::string_view text, std::string_view name) {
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
  auto value = plainValue(*last);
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
      auto value = plainAssignment(*text, name);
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
      if (!savesFolder.empty()) setup.saves.push_back(SavesFolder{std::move(savesFolder), *byCore});
    }
    if (withGames && !roms.empty()) {
      for (SystemFolder& f : knownSystemFolders(roms)) setup.roms.push_back(std::move(f));
    }
  }
  return setup;
}

std::shared_ptr<EmuDeck> NewEmuDeck(std::vector<std::string> homes) { return std::make_shared<EmuDeck>(std::move(homes)); }

}  // namespace quorvane::firmware
