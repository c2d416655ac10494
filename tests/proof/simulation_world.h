// The simulated world of the randomized proof: handhelds of several firmwares with their
// cards and data folders, the games and saves on them, the emulators that write at any
// moment, and the Simulation that drives them against one account and checks the
// promises after every step. The Simulation's parts live in simulation*.cpp: the cards
// and their layouts, the emulators' writes, the faults and card changes, the checks,
// and the steps and passes that tie them together.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "engine/engine.h"
#include "firmware/firmware.h"
#include "proof/simulation.h"
#include "support/services.h"
#include "support/test_support.h"

namespace quorvane::proof::sim {

using Nanos = int64_t;
constexpr Nanos kSecond = 1'000'000'000;
constexpr Nanos kMilli = 1'000'000;

// A time as seconds with milliseconds, for the steps' trace.
inline std::string seconds(Nanos t) { return fmt::format("{}.{:03}", t / kSecond, (t % kSecond) / kMilli); }

// splitmix64: tiny, and the same sequence on every machine and library.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  int64_t below(int64_t n) { return n <= 0 ? 0 : static_cast<int64_t>(next() % static_cast<uint64_t>(n)); }
  bool chance(int percent) { return below(100) < percent; }
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    return v[static_cast<std::size_t>(below(static_cast<int64_t>(v.size())))];
  }

 private:
  uint64_t s_;
};

// The firmwares a device may run, each laying out games and saves its own way; one
// account holds devices of several, and a save must continue from any to any other.
enum class Fw { stock, knulli, rocknix, minui, muos, emudeck };
constexpr const char* kFwNames[] = {"stock", "knulli", "rocknix", "minui", "muos", "emudeck"};

struct GameDef {
  const char* rom;     // ROM folder on the stock card, and on muOS's
  const char* system;  // the service's folder, and Knulli's, ROCKNIX's and EmuDeck's
  const char* minui;   // MinUI's Roms folder, whose tag names the system
  const char* core;    // the core folder muOS keeps the system's saves in
  bool coreByDefault;  // muOS has a place for a save new to it only in its default cores' folders
  const char* stem;
  const char* ext;
};

constexpr GameDef kGames[] = {
    {"GBA", "gba", "Game Boy Advance (GBA)", "mGBA", true, "Zelda", ".gba"},
    {"GBA", "gba", "Game Boy Advance (GBA)", "mGBA", true, "Metroid", ".gba"},
    {"SFC", "snes", "Super Nintendo (SFC)", "Snes9x", false, "Mario", ".sfc"},
    {"SFC", "snes", "Super Nintendo (SFC)", "Snes9x", false, "Kirby", ".sfc"},
    {"GB", "gb", "Game Boy (GB)", "Gambatte", true, "Tetris", ".gb"},
};
constexpr int kGameCount = sizeof kGames / sizeof kGames[0];
constexpr const char* kSaveExts[] = {".srm", ".state"};

struct SaveDef {
  int game;
  std::string name;    // file name
  std::string remote;  // system/name
};

inline std::vector<SaveDef> allSaves() {
  std::vector<SaveDef> out;
  for (int g = 0; g < kGameCount; ++g) {
    for (const char* ext : kSaveExts) {
      std::string name = std::string(kGames[g].stem) + ext;
      out.push_back({g, name, std::string(kGames[g].system) + "/" + name});
    }
  }
  return out;
}

inline std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline std::string stemOf(const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// Names the device never lists as saves.
inline bool notASave(const std::string& name) {
  return name.starts_with('.') || name.ends_with(".tmp") || name.ends_with(".quorvane");
}

// Paths compared element by element: the order of a depth-first walk that visits each
// folder's entries in byte order.
inline bool walkOrder(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  for (;;) {
    auto ea = a.find('/', i), eb = b.find('/', j);
    std::string_view pa = std::string_view(a).substr(i, ea == std::string::npos ? std::string::npos : ea - i);
    std::string_view pb = std::string_view(b).substr(j, eb == std::string::npos ? std::string::npos : eb - j);
    if (pa != pb) return pa < pb;
    if (ea == std::string::npos || eb == std::string::npos) return ea == std::string::npos && eb != std::string::npos;
    i = ea + 1;
    j = eb + 1;
  }
}

inline std::optional<std::string> readIfThere(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto bytes = readFile(path);
  if (!bytes) return std::nullopt;
  return *bytes;
}

struct FileMark {
  std::string content;
  ino_t inode = 0;
  Nanos mtime = 0;
  bool operator==(const FileMark&) const = default;
};

inline std::optional<FileMark> markOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto bytes = readFile(path);
  if (!bytes) return std::nullopt;
  return FileMark{*bytes, st.st_ino, modTimeNanos(st)};
}

// A save mapped into an emulator's memory and written there (MAP_SHARED, never msync):
// once its page is dirty, later writes through the mapping move no time at all.
struct Mapping {
  void* at = nullptr;
  std::size_t size = 0;
  ino_t inode = 0;
};

// How an emulator writes a save.
enum class Writer {
  inPlace,       // truncated and written
  renamed,       // a new file renamed over it
  timeRestored,  // written in place, then its time set back as it was (touch -r)
  mapped,        // through a shared mapping that stays open
};

struct Device {
  int id = 0;
  std::string card, data, key;
  bool fat32 = false;  // times kept to 2 seconds
  Nanos offset = 0;    // this device's clock minus the true time
  Fw kind = Fw::stock;
  std::map<int, std::string> gameFolder;  // game -> its folder on the card ("Roms/GBA" or "roms/gba/RPG")
  std::set<int> running;                  // games started and not stopped
  std::shared_ptr<firmware::Firmware> fw;
  // local path -> contents that a pass found there or that the emulator wrote there
  // during a pass, not yet known to be in the service's history
  std::map<std::string, std::set<std::string>> owed;
  std::map<std::string, Mapping> mappings;  // local path -> the emulator's mapping of it
  // local path -> what an emulator wrote there last, when it left size and times as they
  // were (a restored time, a write through a dirty mapping): a scan cannot tell it from
  // the content it cached, so it is sent only once the file changes visibly again.
  std::map<std::string, std::string> hidden;
  // Symbolic links put on the card where a save or a folder of saves would be: a link to
  // config.json (the device's key), or a folder link to `outside`, where nothing may
  // ever be written.
  std::set<std::string> links;
  std::string outside;
  std::string name() const { return fmt::format("d{}", id); }
  Device() = default;
  Device(Device&&) = default;
  Device& operator=(Device&&) = default;
  ~Device() {
    for (auto& [path, m] : mappings) ::munmap(m.at, m.size);
  }
};

// What a pass is made to suffer.
struct PassFaults {
  std::string describe;
  int cancelAtCallback = -1;  // the pass's context is stopped at this callback (progress or seam)
  int failFsyncAfter = -1;    // the flush after this many fails
  bool hurried = false;       // a client with a short time-out, for a stalled answer
};

class Simulation {
 public:
  Simulation(uint64_t seed, int steps) : seed_(seed), steps_(steps), rng_(seed), saves_(allSaves()) {}

  SimOutcome run();

 private:
  // time
  Nanos deviceNow(const Device& d) const { return trueNow_.load() + d.offset; }
  Nanos mtimeNow(const Device& d) const {
    Nanos t = deviceNow(d);
    return d.fat32 ? t - t % (2 * kSecond) : t;
  }
  void advance(Nanos by) { trueNow_ += by; }
  static engine::Time asTime(Nanos n) {
    return engine::Time(std::chrono::duration_cast<engine::Time::duration>(std::chrono::nanoseconds(n)));
  }

  // the world
  void setUp();
  std::string savesRoot(const Device& d) const;
  static bool runs(const Device& d, int game);
  static bool keeps(const Device& d, const SaveDef& s);
  std::string romFolder(const Device& d, int game) const;
  std::string romPath(const Device& d, int game) const;
  std::string ownPlace(const Device& d, const SaveDef& s) const;
  std::string stalePlace(const Device& d, const SaveDef& s) const;
  std::string remoteOf(const Device& d, const std::string& local) const;
  const SaveDef* pickSave(const Device& d);
  std::vector<std::string> saveFiles(const Device& d) const;
  std::optional<std::string> syncedFile(const Device& d, const SaveDef& s) const;
  bool runningSave(const Device& d, const std::string& path) const;
  std::vector<std::string> commandLines(const Device& d) const;

  // steps
  void step();
  void edit(Device& d, const std::string& path, bool inPass);
  void emulatorWrite(Device& d, const std::string& path, const std::string& content, Writer how, bool inPass);
  bool writeMapped(Device& d, const std::string& path, const std::string& content);
  std::string freshContent(const std::string& remote, std::size_t size);
  void pass(Device& d, bool quiet);
  PassFaults armFaults();
  void onSeam(Device& d, engine::SeamPoint point, const std::string& path);
  void onCallback();
  void changeClock(Device& d);
  void placeLink(Device& d);
  void toggleGame(Device& d);
  void addGame(Device& d);
  void putGame(Device& d, int game);
  void makeDevice(Device& d);

  // checks
  void checkOwed(Device& d, const std::string& path);
  void checkAllOwed();
  void checkFilesParse(const Device& d);
  void checkConverged();
  void checkLinks(const Device& d);
  bool behindLink(const Device& d, const std::string& path) const;
  bool hiddenWrite(const Device& d, const std::string& file, const std::string& ours, const std::string& theirs);
  std::set<std::string> historyDigests(const std::string& remote);
  void fail(const std::string& what);
  bool failed() const { return !failure_.empty(); }

  uint64_t seed_;
  int steps_;
  Rng rng_;
  std::vector<SaveDef> saves_;
  std::atomic<Nanos> trueNow_{1'800'000'000 * kSecond};
  std::unique_ptr<testing::TempDir> root_;
  std::unique_ptr<testing::LocalService> service_;
  std::unique_ptr<testing::ScopedEnv> serverEnv_;
  std::vector<Device> devices_;
  std::map<std::string, std::vector<std::string>> written_;  // remote -> every content the emulators wrote
  int64_t version_ = 0;

  // the pass under way
  bool quiet_ = false;  // no emulator writes during the pass
  std::stop_source* stop_ = nullptr;
  int callbacks_ = 0;
  PassFaults faults_;
  std::map<std::string, FileMark> runningMarks_;  // saves of running games, as they must stay

  std::optional<engine::Result> lastResult_;

  std::vector<std::string> trace_;
  std::string failure_;
  SimFigures figures_;
};

}  // namespace quorvane::proof::sim
