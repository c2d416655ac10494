/*
 * Indexes game files by system and lower-cased stem, filled by folder walks; lookups fold their
 * stem the same way, so both sides must change together.
 */
#include "firmware/games.h"

#include "base/text.h"
#include "base/walk.h"
#include "firmware/firmware.h"

namespace quorvane::firmware {

bool Games::gameFolder(std::string_view name) { return name != "Imgs" && !name.starts_with('.'); }

void Games::add(const std::string& folder, const std::string& system, const FolderFilter& enter) {
  auto& games = bySystem_[system];
  // An empty `enter` admits every sub-folder; calling it would throw.
  walkFolder(folder, WalkOptions{.enter = [&](const WalkEntry& f) { return !enter || enter(f.name); },
                                 .file = [&](const WalkEntry& f) {
                                   // try_emplace keeps the earlier entry: after "Zelda.gba", a
                                   // "zelda.zip" of the same system changes nothing.
                                   if (!skipped(f.name)) games.try_emplace(toLower(Stem(f.name)), Game{f.path(), system});
                                   return true;
                                 }});
  // operator[] above made the entry even if the walk found nothing, and systems() would list it.
  if (games.empty()) bySystem_.erase(system);  // a system is there once it has a game
}

const Game* Games::find(std::string_view system, std::string_view stem) const {
  auto games = bySystem_.find(system);
  if (games == bySystem_.end()) return nullptr;
  auto game = games->second.find(toLower(stem));
  // Later adds leave this pointer valid: map nodes stay put, and only empty systems are erased.
  return game == games->second.end() ? nullptr : &game->second;
}

std::vector<const Game*> Games::withStem(std::string_view stem) const {
  std::vector<const Game*> found;
  const std::string key = toLower(stem);
  for (const auto& [system, games] : bySystem_) {
    if (auto game = games.find(key); game != games.end()) found.push_back(&game->second);
  }
  return found;
}

std::vector<std::string> Games::systems() const {
  std::vector<std::string> out;
  for (const auto& [system, games] : bySystem_) out.push_back(system);
  return out;
}

}  // namespace quorvane::firmware
