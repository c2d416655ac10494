// The games on a device, found by walking its ROM folders: what tells an adapter where
// a save belongs (next to its game, in its system's folder) and, where a save's folder
// names no system (a core's folder, one flat folder), which system it is of.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/firmware.h"

namespace quorvane::firmware {

// A game file found below a ROM folder.
struct Game {
  std::string path;    // the game file
  std::string system;  // its canonical system (see systems.h)
};

class Games {
 public:
  // Which folders below a ROM folder hold games; by default all but the firmwares'
  // picture folders ("Imgs") and hidden ones (a leading ".").
  using FolderFilter = std::function<bool(std::string_view name)>;
  static bool gameFolder(std::string_view name);

  // Adds the games at any depth below `folder`, a folder of `system`'s games, as the
  // one walker finds them (depth first, byte order). A file is a game unless skipped()
  // says it is no file of a game; `enter` decides which sub-folders are walked (the
  // folder itself always is). The first game found with a stem in a system wins.
  void add(const std::string& folder, const std::string& system, const FolderFilter& enter = gameFolder);

  // The first game of `system` whose stem is `stem` (any letter case); null when none.
  const Game* find(std::string_view system, std::string_view stem) const;

  // The first game of each system whose stem is `stem` (any letter case), in byte order
  // of the systems: the candidates for a save whose folder names no system.
  std::vector<const Game*> withStem(std::string_view stem) const;

  // The systems with at least one game.
  std::vector<std::string> systems() const;

 private:
  // system -> lower-cased stem -> the first game found
  std::map<std::string, std::map<std::string, Game, std::less<>>, std::less<>> bySystem_;
};

// A look whose index of games is built once, at its first need of it: a pass with
// nothing to write never walks every game.
class IndexedLayout : public Layout {
 protected:
  // The games of the look, indexed by indexGames at the first call.
  const Games& games() const {
    std::call_once(indexed_, [this] { indexGames(games_); });
    return games_;
  }
  // Adds the look's games to `games`: folders in precedence order, so that the first
  // game found with a stem wins.
  virtual void indexGames(Games& games) const = 0;

 private:
  mutable std::once_flag indexed_;
  mutable Games games_;
};

}  // namespace quorvane::firmware
