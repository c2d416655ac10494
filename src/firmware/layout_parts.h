// What the adapters share beyond the seam: how one look gathers its saves into one per
// remote path (every layout), which names are save RAM and which files are no games,
// and what a firmware's marker files say.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/firmware.h"

namespace quorvane::firmware {

class SaveGatherer;

// A folder of one system's games or saves, directly in a firmware's folder of such.
struct SystemFolder {
  std::string path;
  std::string system;  // on the one table (systems.h)
};

// The system a firmware's folder of that name holds; none when it holds none.
using SystemOfName = std::optional<std::string> (*)(std::string_view name);

// The folders directly in `folder` (real folders, not links to one) whose names `keep`
// accepts, each with the system `systemFor` gives its name, in byte order of the names;
// none when `folder` cannot be listed. A folder whose name gives no system is left out
// and, when `noSystem` is given, named there.
std::vector<SystemFolder> systemFolders(const std::string& folder, SystemOfName systemFor,
                                        bool (*keep)(std::string_view name), SaveGatherer* noSystem = nullptr);

// True when `name` ends in `extension` (".srm"), ignoring ASCII letter case: on a FAT
// or exFAT card the emulator opening "Zelda.srm" reads "ZELDA.SRM".
bool hasExtension(std::string_view name, std::string_view extension);

// True for RetroArch's save RAM of a game, as it writes it beside the other saves:
// "<stem>.srm", and "<stem>.rtc" for the clock of the games that keep one. States,
// their pictures and the files of stand-alone emulators are not saves.
bool ramSave(std::string_view name);

// True for a file that a firmware keeps among the games but that is none: what skipped()
// leaves out, the front-ends' lists and notes ("gamelist.xml", "_info.txt", MinUI's
// "map.txt"), and saves kept next to their games.
bool notAGame(std::string_view name);

// True when `folder` holds a game at any depth (walking only the folders `enter`
// accepts): enough to count its system, without indexing its games.
bool holdsGame(const std::string& folder, const std::function<bool(std::string_view)>& enter);

// True when something is at `path` (not following a link): a game that a look indexed
// and that is still on its card.
bool stillThere(const std::string& path);

// The value of `key` in an os-release file below `root` (etc/os-release), unquoted;
// none when the file or the key is missing or the file is not a small regular file.
std::optional<std::string> osRelease(const std::string& root, std::string_view key);

// The saves one look finds, gathered one per remote path.
class SaveGatherer {
 public:
  // A file found at `local`, below the trusted folder `root` (see Save::Root), in the
  // order the look finds them: the first with a remote path is kept unless another with
  // it lies at the save's own place.
  void add(std::string root, std::string local, std::string remote);

  // A folder left out of a walk for its depth (see WalkOptions::tooDeep).
  void tooDeep(std::string_view system, std::string_view folder);

  // A folder of games or saves whose name gives no system (see systems.h).
  void noSystem(std::string_view folder);

  // The saves, one per remote path, in order of remote path: where several files share
  // one, the file at `layout.LocalPath` of it (where a download would go) is kept, else
  // the first found, and each other one is a problem line "<remote>: <file> is not
  // synced: <kept> has the same name".
  SaveList finish(const Layout& layout) &&;

 private:
  // Of the files found[first, end), which share one remote path, the one to sync.
  static std::vector<Save>::iterator keptOf(std::vector<Save>::iterator first, std::vector<Save>::iterator end,
                                            const Layout& layout);

  std::vector<Save> found_;  // in the order found
  std::vector<std::string> problems_;
};

}  // namespace quorvane::firmware
