/*
 * Parses retroarch.cfg into a map of plain strings, then draws from it the few settings that
 * decide where saves go. Parsing judges no values; retroArchSaves does that, leaving whatever is
 * missing or unclear unset so that the caller can apply its own default.
 */
#include "firmware/retroarch_cfg.h"

#include "base/files.h"
#include "base/text.h"

namespace quorvane::firmware {
namespace {

constexpr std::size_t kMaxConfigFile = 1u << 20;

// Only the exact words "true" and "false" count; "1" or "True" gives none, just like a missing
// key.
std::optional<bool> flag(const RetroArchConfig& config, std::string_view key) {
  auto it = config.find(key);
  if (it == config.end()) return std::nullopt;
  if (it->second == "true") return true;
  if (it->second == "false") return false;
  return std::nullopt;
}

// A path of the settings as RetroArch reads it: "~/" from the home folder, ":/" from
// the settings' own folder; "default" and empty leave it to the caller.
std::string resolvePath(std::string_view value, const std::string& configFolder, const std::string& home) {
  if (value.empty() || value == "default") return "";
  // Only the bare "~" is the home folder: "~name/saves" fails this test and ends up below the
  // settings' folder as a relative path.
  if (value == "~" || value.starts_with("~/")) return cleanPath(joinPath(home, value.substr(1)));
  if (value == ":" || value.starts_with(":/")) return cleanPath(joinPath(configFolder, value.substr(1)));
  if (!value.starts_with('/')) return cleanPath(joinPath(configFolder, value));
  return cleanPath(value);
}

}  // namespace

RetroArchConfig parseRetroArchConfig(std::string_view text) {
  RetroArchConfig config;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trimSpace(text.substr(0, nl));
    // The last line may lack a line break; removing all that is left then ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.starts_with('#')) continue;
    // The first "=" parts key and value, so a value may itself contain "=".
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trimSpace(line.substr(0, eq)), value = trimSpace(line.substr(eq + 1));
    // Needs two characters, or a lone quote would count as both ends. Spaces inside the quotes are
    // kept.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (!key.empty()) config.insert_or_assign(std::string(key), std::string(value));
  }
  return config;
}

ErrorOr<RetroArchConfig> readRetroArchConfig(const std::string& path) {
  auto text = readRegularFile(path, kMaxConfigFile);
  if (!text) return fail(text.error());
  return parseRetroArchConfig(*text);
}

RetroArchSaves retroArchSaves(const RetroArchConfig& config, const std::string& configFolder,
                              const std::string& home) {
  RetroArchSaves saves;
  if (auto dir = config.find("savefile_directory"); dir != config.end()) {
    saves.directory = resolvePath(dir->second, configFolder, home);
  }
  saves.sortByCore = flag(config, "sort_savefiles_enable");
  saves.sortByContent = flag(config, "sort_savefiles_by_content_enable");
  saves.inContentDir = flag(config, "savefiles_in_content_dir");
  return saves;
}

}  // namespace quorvane::firmware
