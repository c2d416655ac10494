#include "proof/simulation.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "api_support.h"
#include "base/files.h"
#include "base/sha256.h"
#include "device/config.h"
#include "engine/client_remote.h"
#include "engine/engine.h"
#include "firmware/anbernic.h"
#include "firmware/emudeck.h"
#include "firmware/knulli.h"
#include "firmware/minui.h"
#include "firmware/muos.h"
#include "firmware/rocknix.h"
#include "proof/fsync_fault.h"

namespace quorvane::proof {

SimFigures& SimFigures::operator+=(const SimFigures& o) {
  steps += o.steps;
  passes += o.passes;
  failedPasses += o.failedPasses;
  edits += o.edits;
  seamEdits += o.seamEdits;
  faults += o.faults;
  versionsChecked += o.versionsChecked;
  versionsStored += o.versionsStored;
  quietResends += o.quietResends;
  hiddenWrites += o.hiddenWrites;
  links += o.links;
  failedFlushes += o.failedFlushes;
  return *this;
}

namespace {

using Nanos = int64_t;
constexpr Nanos kSecond = 1'000'000'000;
constexpr Nanos kMilli = 1'000'000;

// A time as seconds with milliseconds, for the steps' trace.
std::string seconds(Nanos t) { return fmt::format("{}.{:03}", t / kSecond, (t % kSecond) / kMilli); }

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

std::vector<SaveDef> allSaves() {
  std::vector<SaveDef> out;
  for (int g = 0; g < kGameCount; ++g) {
    for (const char* ext : kSaveExts) {
      std::string name = std::string(kGames[g].stem) + ext;
      out.push_back({g, name, std::string(kGames[g].system) + "/" + name});
    }
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string stemOf(const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// Names the device never lists as saves.
bool notASave(const std::string& name) {
  return name.starts_with('.') || name.ends_with(".tmp") || name.ends_with(".quorvane");
}

// Paths compared element by element: the order of a depth-first walk that visits each
// folder's entries in byte order.
bool walkOrder(const std::string& a, const std::string& b) {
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

std::optional<std::string> readIfThere(const std::string& path) {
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

std::optional<FileMark> markOf(const std::string& path) {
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
  bool hiddenAsInStep(const Device& d, const std::string& file, const std::string& ours, const std::string& theirs);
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

void Simulation::fail(const std::string& what) {
  if (failed()) return;
  std::string steps;
  std::size_t from = trace_.size() > 80 ? trace_.size() - 80 : 0;
  for (std::size_t i = from; i < trace_.size(); ++i) steps += "  " + trace_[i] + "\n";
  failure_ = fmt::format("seed {}: {}\nlast steps:\n{}replay: QUORVANE_SEED={} (QUORVANE_STEPS={})", seed_, what,
                         steps, seed_, steps_);
}

std::string Simulation::savesRoot(const Device& d) const {
  switch (d.kind) {
    case Fw::stock: return d.card + "/saves_RA/Roms";
    case Fw::knulli: return d.card + "/saves";
    case Fw::rocknix: return d.card + "/roms";  // the saves lie beside their games
    case Fw::minui: return d.card + "/Saves";
    case Fw::muos: return d.card + "/MUOS/save/file";
    case Fw::emudeck: return d.card + "/Emulation/saves/retroarch/saves";
  }
  return "";
}

// The games a device may get: muOS has a place for a save new to it only in its default
// cores' folders, so a system without one never converges there.
bool Simulation::runs(const Device& d, int game) { return d.kind != Fw::muos || kGames[game].coreByDefault; }

// What a firmware syncs of a game's saves: where a folder holds only saves (the stock
// firmware's) every file of the game's name; elsewhere (Knulli's system folders,
// ROCKNIX's games, MinUI's own names, the core folders and the one folder of saves,
// which may be a folder of games) the save RAM alone.
bool Simulation::keeps(const Device& d, const SaveDef& s) { return d.kind == Fw::stock || s.name.ends_with(".srm"); }

// The folder, relative to the card, that a game new to the device goes into.
std::string Simulation::romFolder(const Device& d, int game) const {
  const GameDef& g = kGames[game];
  switch (d.kind) {
    case Fw::stock: return std::string("Roms/") + g.rom;
    case Fw::knulli:
    case Fw::rocknix: return std::string("roms/") + g.system;
    case Fw::minui: return std::string("Roms/") + g.minui;
    case Fw::muos: return std::string("ROMS/") + g.rom;
    case Fw::emudeck: return std::string("Emulation/roms/") + g.system;
  }
  return "";
}

std::string Simulation::romPath(const Device& d, int game) const {
  return d.card + "/" + d.gameFolder.at(game) + "/" + kGames[game].stem + kGames[game].ext;
}

std::string Simulation::ownPlace(const Device& d, const SaveDef& s) const {
  const GameDef& g = kGames[s.game];
  auto folder = d.gameFolder.find(s.game);
  const std::string stem = g.stem;
  switch (d.kind) {
    case Fw::stock:
      return d.card + "/saves_RA/" + (folder != d.gameFolder.end() ? folder->second : romFolder(d, s.game)) + "/" +
             s.name;
    case Fw::knulli: return savesRoot(d) + "/" + g.system + "/" + stem + ".srm";
    case Fw::rocknix:
      return d.card + "/" + (folder != d.gameFolder.end() ? folder->second : romFolder(d, s.game)) + "/" + stem + ".srm";
    case Fw::minui: return savesRoot(d) + "/" + g.rom + "/" + stem + g.ext + ".sav";
    case Fw::muos: return savesRoot(d) + "/" + g.core + "/" + s.name;
    case Fw::emudeck: return savesRoot(d) + "/" + s.name;
  }
  return "";
}

// A copy that the stock firmware lists too, below the save's own folder; the other
// firmwares have no such place.
std::string Simulation::stalePlace(const Device& d, const SaveDef& s) const {
  if (d.kind != Fw::stock) return ownPlace(d, s);
  return savesRoot(d) + "/" + kGames[s.game].rom + "/Old/" + s.name;
}

// The remote path under which the device's firmware syncs a file below its saves root,
// as that firmware names saves; empty for a file that is none.
std::string Simulation::remoteOf(const Device& d, const std::string& local) const {
  std::string rel = local.substr(savesRoot(d).size() + 1);
  const std::string first = rel.substr(0, rel.find('/'));
  const std::string name = local.substr(local.rfind('/') + 1);
  auto systemOfStem = [](const std::string& stem) -> std::string {
    for (const GameDef& g : kGames) {
      if (stem == g.stem) return g.system;
    }
    return "";
  };
  switch (d.kind) {
    case Fw::stock:
      for (const GameDef& g : kGames) {
        if (first == g.rom) return std::string(g.system) + "/" + name;
      }
      return lower(first) + "/" + name;
    case Fw::knulli:
    case Fw::rocknix: return name.ends_with(".srm") ? first + "/" + name : "";
    case Fw::minui:
      for (const GameDef& g : kGames) {
        if (first == g.rom && name.ends_with(".sav")) return std::string(g.system) + "/" + stemOf(stemOf(name)) + ".srm";
      }
      return "";
    case Fw::muos:
    case Fw::emudeck: {
      const std::string system = systemOfStem(stemOf(name));
      return system.empty() || !name.ends_with(".srm") ? "" : system + "/" + name;
    }
  }
  return "";
}

// A save for an emulator to write: on the stock firmware any, as a player may copy one
// onto the card; elsewhere one that the device's firmware keeps, of a game it has.
const SaveDef* Simulation::pickSave(const Device& d) {
  if (d.kind == Fw::stock) return &rng_.pick(saves_);
  std::vector<const SaveDef*> candidates;
  for (const SaveDef& s : saves_) {
    if (keeps(d, s) && d.gameFolder.contains(s.game)) candidates.push_back(&s);
  }
  if (candidates.empty()) return nullptr;
  return candidates[static_cast<std::size_t>(rng_.below(static_cast<int64_t>(candidates.size())))];
}

std::vector<std::string> Simulation::saveFiles(const Device& d) const {
  std::vector<std::string> out;
  std::vector<std::string> folders{savesRoot(d)};
  while (!folders.empty()) {
    std::string folder = folders.back();
    folders.pop_back();
    auto entries = listDir(folder);
    if (!entries) continue;
    for (const DirEntry& e : *entries) {
      std::string path = folder + "/" + e.name;
      if (e.isDir) {
        folders.push_back(path);
      } else if ((folder != savesRoot(d) || d.kind == Fw::emudeck) && !notASave(e.name) && !behindLink(d, path) &&
                 !remoteOf(d, path).empty()) {
        out.push_back(path);
      }
    }
  }
  std::sort(out.begin(), out.end(), walkOrder);
  return out;
}

// The file that the device syncs for a save: the one at its own place, else the first
// copy a walk finds.
std::optional<std::string> Simulation::syncedFile(const Device& d, const SaveDef& s) const {
  std::string own = ownPlace(d, s);
  if (readIfThere(own)) return own;
  for (const std::string& f : saveFiles(d)) {
    if (remoteOf(d, f) == s.remote) return f;
  }
  return std::nullopt;
}

bool Simulation::runningSave(const Device& d, const std::string& path) const {
  std::string stem = lower(stemOf(remoteOf(d, path)));
  for (int g : d.running) {
    if (lower(kGames[g].stem) == stem) return true;
  }
  return false;
}

std::vector<std::string> Simulation::commandLines(const Device& d) const {
  std::vector<std::string> lines{"init", std::string("sh\0-c\0sleep 1", 14)};
  for (int g : d.running) {
    // MinUI starts its own front end with the core and the game; the others RetroArch.
    if (d.kind == Fw::minui) {
      lines.push_back(std::string("minarch.elf\0/cores/core.so\0", 27) + romPath(d, g));
    } else {
      lines.push_back(std::string("retroarch\0-L\0/cores/core.so\0", 28) + romPath(d, g));
    }
  }
  return lines;
}

void Simulation::setUp() {
  root_ = std::make_unique<testing::TempDir>();
  server::Options options;
  options.clock = [this] { return asTime(trueNow_.load()); };
  service_ = std::make_unique<testing::LocalService>(testing::Tls::Off, options);
  serverEnv_ = std::make_unique<testing::ScopedEnv>("QUORVANE_SERVER", (*service_)->baseURL());
  const int count = 2 + static_cast<int>(rng_.below(2));
  for (int i = 0; i < count; ++i) {
    Device d;
    d.id = i + 1;
    d.card = *root_ / fmt::format("d{}/card", d.id);
    d.data = *root_ / fmt::format("d{}/data", d.id);
    d.fat32 = rng_.chance(60);
    d.kind = rng_.chance(40) ? Fw::stock : static_cast<Fw>(1 + rng_.below(5));
    for (int g = 0; g < kGameCount; ++g) {
      if (!runs(d, g) || (!rng_.chance(65) && !(g == kGameCount - 1 && d.gameFolder.empty()))) continue;
      putGame(d, g);
    }
    (void)makeDirs(savesRoot(d), 0755);
    (void)makeDirs(d.data, 0755);
    auto key = (*service_)->issueKey("alice", d.name());
    if (!key) throw std::runtime_error(key.error().message());
    d.key = *key;
    if (auto saved = device::saveConfig(d.data, device::Config{"", d.key, d.name()}); !saved) {
      throw std::runtime_error(saved.error().message());
    }
    makeDevice(d);
    devices_.push_back(std::move(d));
  }
  std::string layout;
  for (const Device& d : devices_) {
    layout += fmt::format(" {}({} {}:", d.name(), kFwNames[static_cast<int>(d.kind)], d.fat32 ? "fat32" : "ns");
    for (const auto& [g, folder] : d.gameFolder) layout += " " + folder + "/" + kGames[g].stem;
    layout += ")";
  }
  trace_.push_back("devices:" + layout);
}

// A game in its system's folder, or (where the firmware finds games at any depth) in a
// folder of its own below that.
void Simulation::putGame(Device& d, int game) {
  const bool nested = d.kind != Fw::minui && rng_.chance(30);
  d.gameFolder[game] = romFolder(d, game) + (nested ? "/RPG" : "");
  testing::writeTestFile(romPath(d, game), "rom");
}

// The firmware's adapter over the device's card, with the settings it reads.
void Simulation::makeDevice(Device& d) {
  switch (d.kind) {
    case Fw::stock: d.fw = firmware::NewAnbernic({d.card}); return;
    case Fw::knulli: d.fw = firmware::NewKnulli({d.card}); return;
    case Fw::rocknix: d.fw = firmware::NewRocknix({d.card}); return;
    case Fw::minui: d.fw = firmware::NewMinUI({d.card}); return;
    case Fw::muos:
      d.fw = std::make_shared<firmware::MuOS>(std::vector<std::string>{d.card}, d.card + "-storage");
      return;
    case Fw::emudeck:
      testing::writeTestFile(d.card + "/.config/EmuDeck/settings.sh",
                             "romsPath=" + d.card + "/Emulation/roms\nsavesPath=" + d.card + "/Emulation/saves\n");
      d.fw = firmware::NewEmuDeck({d.card});
      return;
  }
}

std::string Simulation::freshContent(const std::string& remote, std::size_t size) {
  std::string c = fmt::format("{}#{}|", remote, ++version_);
  for (std::size_t i = 0; c.size() < size; ++i) c.push_back(static_cast<char>('a' + (version_ + i) % 26));
  return c;
}

// Writes `content` through the device's shared mapping of the file, making one when it
// has none of this file (the first write through a mapping faults, and the kernel
// stamps the time then). False when the file cannot be mapped with this content's size.
bool Simulation::writeMapped(Device& d, const std::string& path, const std::string& content) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || static_cast<std::size_t>(st.st_size) != content.size() || content.empty()) {
    return false;
  }
  auto m = d.mappings.find(path);
  if (m != d.mappings.end() && (m->second.inode != st.st_ino || m->second.size != content.size())) {
    ::munmap(m->second.at, m->second.size);  // the file was replaced: the old mapping shows nothing of it
    d.mappings.erase(m);
    m = d.mappings.end();
  }
  const bool fresh = m == d.mappings.end();
  if (fresh) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) return false;
    void* at = ::mmap(nullptr, content.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (at == MAP_FAILED) return false;
    m = d.mappings.emplace(path, Mapping{at, content.size(), st.st_ino}).first;
  }
  std::memcpy(m->second.at, content.data(), content.size());
  if (fresh) testing::setModTime(path, mtimeNow(d));
  return true;
}

void Simulation::emulatorWrite(Device& d, const std::string& path, const std::string& content, Writer how,
                               bool inPass) {
  // What the sync owed for this file must be safe before the emulator replaces it:
  // whatever the emulator itself overwrites is not the sync's to keep.
  checkOwed(d, path);
  d.owed.erase(path);
  if (inPass) d.owed[path].insert(content);
  (void)makeDirs(dirName(path), 0755);
  struct stat before {};
  const bool existed = ::stat(path.c_str(), &before) == 0;
  if (how == Writer::mapped && !writeMapped(d, path, content)) how = Writer::inPlace;
  if (how == Writer::inPlace || how == Writer::timeRestored) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd || writeAll(fd.get(), content) != 0) return fail("the emulator could not write " + path);
  } else if (how == Writer::renamed) {
    std::string tmp = path + ".tmp";
    testing::writeTestFile(tmp, content);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("the emulator could not rename onto " + path);
  }
  if (how == Writer::timeRestored && existed) {
    testing::setModTime(path, modTimeNanos(before));
  } else if (how != Writer::mapped) {
    testing::setModTime(path, mtimeNow(d));
  }
  struct stat after {};
  if (existed && ::stat(path.c_str(), &after) == 0 && after.st_size == before.st_size &&
      modTimeNanos(after) == modTimeNanos(before) && after.st_ino == before.st_ino) {
    d.hidden[path] = content;
  } else {
    d.hidden.erase(path);
  }
  written_[remoteOf(d, path)].push_back(content);
  if (runningMarks_.contains(path) || (inPass && runningSave(d, path))) runningMarks_[path] = *markOf(path);
  ++figures_.edits;
  if (inPass) ++figures_.seamEdits;
}

void Simulation::edit(Device& d, const std::string& path, bool inPass) {
  // An emulator would write through a link; this one leaves the stand-ins alone.
  if (behindLink(d, path)) return;
  auto before = markOf(path);
  const std::string remote = remoteOf(d, path);
  std::string content;
  std::string how;
  if (before && rng_.chance(45)) {
    content = freshContent(remote, before->content.size());
    how = "same size";
  } else if (written_.contains(remote) && rng_.chance(10)) {
    content = rng_.pick(written_[remote]);
    how = "an earlier content";
  } else {
    content = freshContent(remote, 40 + static_cast<std::size_t>(rng_.below(40)));
    how = "new";
  }
  // Writers that keep the time need the size kept too to hide from the hash cache.
  const bool sameSize = before && before->content.size() == content.size();
  const int pick = static_cast<int>(rng_.below(100));
  const Writer writer = sameSize && pick < 12   ? Writer::timeRestored
                        : sameSize && pick < 24 ? Writer::mapped
                        : pick < 80             ? Writer::inPlace
                                                : Writer::renamed;
  const char* writerNames[] = {"in place", "renamed", "time restored", "mapped"};
  emulatorWrite(d, path, content, writer, inPass);
  auto after = markOf(path);
  trace_.push_back(fmt::format("{}{} edit {} ({}, {}{}): {} at {}, time {}", inPass ? "    seam: " : "", d.name(),
                               path.substr(d.card.size() + 1), how, writerNames[static_cast<int>(writer)],
                               before && after && before->mtime == after->mtime ? ", same time" : "",
                               content.substr(0, content.find('|')), seconds(deviceNow(d)),
                               after ? seconds(after->mtime) : "-"));
}

void Simulation::onCallback() {
  if (faults_.cancelAtCallback >= 0 && callbacks_++ == faults_.cancelAtCallback) {
    stop_->request_stop();
    trace_.push_back("    the pass is cancelled");
  }
}

void Simulation::onSeam(Device& d, engine::SeamPoint point, const std::string& path) {
  if (failed()) return;
  onCallback();
  advance(rng_.below(600) * kMilli);
  const char* names[] = {"scanned", "uploading", "replacing"};
  if (point == engine::SeamPoint::replacing) {
    // The kernel stamps the new file with the device's clock, as for any other write.
    testing::setModTime(path + ".quorvane", mtimeNow(d));
    if (runningSave(d, path)) fail(d.name() + ": a download is about to replace " + path + " while its game runs");
  }
  if (quiet_ || !rng_.chance(30)) return;
  std::string target = path;
  if (point == engine::SeamPoint::scanned || rng_.chance(20)) {
    const SaveDef* s = pickSave(d);
    if (s == nullptr) return;
    target = rng_.chance(85) ? ownPlace(d, *s) : stalePlace(d, *s);
  }
  trace_.push_back(fmt::format("    seam {} {}", names[static_cast<int>(point)], path.empty() ? "" : path.substr(d.card.size() + 1)));
  edit(d, target, true);
}

PassFaults Simulation::armFaults() {
  PassFaults f;
  server::Service& svc = *service_->service;
  const int kind = static_cast<int>(rng_.below(100));
  const std::vector<std::string> methods{"PROPFIND", "GET", "PUT", ""};
  if (kind < 12) {
    server::Fault fault;
    fault.method = rng_.pick(methods);
    fault.pathPrefix = "/saves/";
    fault.after = static_cast<int>(rng_.below(4));
    const std::vector<int> statuses{500, 503, 507, 404, 402, 401};
    fault.status = statuses[static_cast<std::size_t>(rng_.below(rng_.chance(85) ? 4 : 6))];
    fault.body = "injected";
    f.describe = fmt::format("{} {} after {}", fault.method.empty() ? "any" : fault.method, fault.status, fault.after);
    svc.injectFault(fault);
  } else if (kind < 20) {
    server::Fault fault;
    fault.method = rng_.chance(70) ? "GET" : "PROPFIND";
    fault.pathPrefix = "/saves/";
    fault.after = static_cast<int>(rng_.below(3));
    fault.cutAfter = static_cast<std::size_t>(rng_.below(60));
    f.describe = fmt::format("{} body cut after {} bytes, after {}", fault.method, *fault.cutAfter, fault.after);
    svc.injectFault(fault);
  } else if (kind < 22) {
    server::Fault fault;
    fault.method = rng_.chance(70) ? "GET" : "PROPFIND";
    fault.pathPrefix = "/saves/";
    fault.after = static_cast<int>(rng_.below(2));
    fault.stallAfter = static_cast<std::size_t>(rng_.below(40));
    fault.stall = std::chrono::milliseconds(3000);
    f.hurried = true;
    f.describe = fmt::format("{} answer stalls after {} bytes (time-out), after {}", fault.method, *fault.stallAfter,
                             fault.after);
    svc.injectFault(fault);
  } else if (kind < 27) {
    server::Fault fault;
    fault.method = rng_.chance(75) ? "PUT" : rng_.pick(methods);
    fault.pathPrefix = "/saves/";
    fault.after = static_cast<int>(rng_.below(3));
    fault.dropAnswer = true;
    f.describe = fmt::format("{} carried out, its answer lost, after {}", fault.method.empty() ? "any" : fault.method,
                             fault.after);
    svc.injectFault(fault);
  } else if (kind < 30) {
    // A service that answers a GET with other bytes than it lists (a cache, a proxy, a
    // broken store), or that says it stored an upload it did not.
    server::Fault fault;
    fault.pathPrefix = "/saves/";
    fault.after = static_cast<int>(rng_.below(3));
    if (rng_.chance(50)) {
      fault.method = "GET";
      fault.status = 200;
      fault.body = rng_.chance(30) ? "" : fmt::format("not what was listed #{}", rng_.below(1000));
      f.describe = fmt::format("GET answers other bytes, after {}", fault.after);
    } else {
      fault.method = "PUT";
      fault.status = rng_.chance(50) ? 201 : 204;
      // With the ETag of what it kept, or with none at all: a store that says nothing.
      const bool tagged = rng_.chance(50);
      if (tagged) fault.headers = {{"ETag", "\"" + sha256Hex(fmt::format("kept #{}", rng_.below(1000))) + "\""}};
      f.describe = fmt::format("PUT answers {}{} but stores nothing, after {}", fault.status,
                               tagged ? "" : " without an ETag", fault.after);
    }
    svc.injectFault(fault);
  } else if (kind < 37) {
    f.cancelAtCallback = static_cast<int>(rng_.below(8));
    f.describe = fmt::format("cancelled at callback {}", f.cancelAtCallback);
  } else if (kind < 44) {
    f.failFsyncAfter = static_cast<int>(rng_.below(4));
    f.describe = fmt::format("a flush fails after {}", f.failFsyncAfter);
  }
  if (!f.describe.empty()) ++figures_.faults;
  return f;
}

void Simulation::pass(Device& d, bool quiet) {
  faults_ = quiet ? PassFaults{} : armFaults();
  quiet_ = quiet;
  device::Config cfg = device::loadConfig(d.data);
  if (cfg.Token != d.key) return fail(d.name() + ": config.json no longer holds the device key");
  using namespace std::chrono_literals;
  auto remote = std::make_shared<engine::ClientRemote>(
      api::New((*service_)->baseURL(), cfg.Token, faults_.hurried ? std::chrono::milliseconds(250) : 60s));

  // Every save the pass starts with is owed, and the saves of running games must stay
  // as they are (the emulator's own writes excepted).
  runningMarks_.clear();
  for (const std::string& f : saveFiles(d)) {
    auto mark = markOf(f);
    if (!mark) continue;
    d.owed[f].insert(mark->content);
    if (runningSave(d, f)) runningMarks_[f] = *mark;
  }

  engine::Engine e;
  e.Remote = remote;
  e.Firmware = d.fw;
  e.DataDir = d.data;
  e.Running = [this, &d] { return commandLines(d); };
  e.Now = [this, &d] { return asTime(deviceNow(d)); };
  e.Progress = [this](int, int) { onCallback(); };
  e.Seam = [this, &d](engine::SeamPoint point, const std::string& path) { onSeam(d, point, path); };
  std::stop_source stop;
  stop_ = &stop;
  const Nanos startedAt = deviceNow(d);
  callbacks_ = 0;
  if (faults_.failFsyncAfter >= 0) failFsyncAfter(faults_.failFsyncAfter);
  auto result = e.Sync(Context(stop.get_token()));
  if (faults_.failFsyncAfter >= 0) figures_.failedFlushes += fsyncFailures();
  stopFailingFsync();
  stop_ = nullptr;
  (*service_)->clearFaults();
  ++figures_.passes;

  std::string line = fmt::format("{} pass at {}{}{}: ", d.name(), seconds(startedAt), quiet ? " (quiet)" : "",
                                 faults_.describe.empty() ? "" : " [" + faults_.describe + "]");
  if (!result) {
    ++figures_.failedPasses;
    line += "failed: " + result.error().message();
    if (quiet) fail(d.name() + ": a pass without faults failed: " + result.error().message());
  } else {
    line += fmt::format("up [{}] down [{}] conflicts [{}] waiting [{}] errors [{}]", fmt::join(result->Uploaded, " "),
                        fmt::join(result->Downloaded, " "), fmt::join(result->Conflicts, " "),
                        fmt::join(result->Waiting, " "), fmt::join(result->Errors, "; "));
  }
  trace_.push_back(line);
  lastResult_ = result ? std::optional<engine::Result>(*result) : std::nullopt;

  for (const auto& [path, mark] : runningMarks_) {
    if (markOf(path) != std::optional<FileMark>(mark)) fail(d.name() + ": the pass wrote " + path + " while its game ran");
  }
  for (const std::string& f : saveFiles(d)) {
    if (runningSave(d, f) && !runningMarks_.contains(f)) fail(d.name() + ": the pass created " + f + " while its game ran");
  }
  checkLinks(d);
}

// A link where a save (to the device's own config.json) or a folder of saves (to a
// folder outside the card) would be. Only where nothing is yet: a save the link would
// hide is the player's.
void Simulation::placeLink(Device& d) {
  const SaveDef* s = pickSave(d);
  if (s == nullptr) return;
  const std::string own = ownPlace(d, *s);
  const bool folder = rng_.chance(50);
  const std::string at = folder ? dirName(own) : own;
  struct stat st {};
  if (behindLink(d, at) || ::lstat(at.c_str(), &st) == 0 || !makeDirs(dirName(at), 0755)) return;
  if (folder) {
    d.outside = *root_ / fmt::format("d{}/outside", d.id);
    (void)makeDirs(d.outside, 0755);
  }
  const std::string target = folder ? d.outside : d.data + "/config.json";
  if (::symlink(target.c_str(), at.c_str()) != 0) return;
  d.links.insert(at);
  ++figures_.links;
  trace_.push_back(fmt::format("{} gets a link {} -> {}", d.name(), at.substr(d.card.size() + 1),
                               folder ? "a folder outside the card" : "config.json"));
}

// True when `path`, or a folder between the card and it, is one of the device's links.
bool Simulation::behindLink(const Device& d, const std::string& path) const {
  for (const std::string& link : d.links) {
    if (path == link || path.starts_with(link + "/")) return true;
  }
  return false;
}

// Nothing is read or written through a link: each is still a link, nothing appeared in
// the folder outside, and the device's key never reached the service.
void Simulation::checkLinks(const Device& d) {
  for (const std::string& link : d.links) {
    struct stat st {};
    if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      return fail(d.name() + ": the link " + link.substr(d.card.size() + 1) + " was replaced");
    }
  }
  if (!d.outside.empty()) {
    auto entries = listDir(d.outside);
    if (entries && !entries->empty()) return fail(d.name() + ": the pass wrote through a link, into " + d.outside);
  }
  const auto config = readIfThere(d.data + "/config.json");
  if (!config) return;
  const std::string secret = sha256Hex(*config);
  for (const SaveDef& s : saves_) {
    if (historyDigests(s.remote).contains(secret)) return fail(d.name() + ": config.json was sent as " + s.remote);
  }
}

void Simulation::changeClock(Device& d) {
  const int kind = static_cast<int>(rng_.below(5));
  if (kind == 0) {
    advance((1 + rng_.below(600)) * kSecond);
    trace_.push_back("time passes");
  } else if (kind == 1) {
    d.offset -= (500 + rng_.below(4500)) * kMilli;
    trace_.push_back(fmt::format("{}'s clock is set back", d.name()));
  } else if (kind == 2) {
    d.offset += (1 + rng_.below(3600)) * kSecond;
    trace_.push_back(fmt::format("{}'s clock is set forward", d.name()));
  } else if (kind == 3) {
    d.offset = 978'307'200 * kSecond - trueNow_.load() + rng_.below(86400) * kSecond;  // 2001: never set
    trace_.push_back(fmt::format("{}'s clock is lost (2001)", d.name()));
  } else {
    d.offset = 0;
    trace_.push_back(fmt::format("{}'s clock is set right", d.name()));
  }
}

void Simulation::toggleGame(Device& d) {
  if (d.gameFolder.empty()) return;
  std::vector<int> games;
  for (const auto& [g, folder] : d.gameFolder) games.push_back(g);
  int g = rng_.pick(games);
  if (d.running.erase(g) == 0) d.running.insert(g);
  trace_.push_back(fmt::format("{} {} {}", d.name(), d.running.contains(g) ? "starts" : "stops", kGames[g].stem));
}

void Simulation::addGame(Device& d) {
  int g = static_cast<int>(rng_.below(kGameCount));
  if (d.gameFolder.contains(g) || !runs(d, g)) return;
  putGame(d, g);
  trace_.push_back(fmt::format("{} gets the game {}/{}", d.name(), d.gameFolder[g], kGames[g].stem));
}

void Simulation::step() {
  ++figures_.steps;
  if (rng_.chance(70)) advance(rng_.below(1500) * kMilli);
  Device& d = devices_[static_cast<std::size_t>(rng_.below(static_cast<int64_t>(devices_.size())))];
  const int kind = static_cast<int>(rng_.below(100));
  if (kind < 36) {
    if (const SaveDef* s = pickSave(d)) edit(d, rng_.chance(88) ? ownPlace(d, *s) : stalePlace(d, *s), false);
  } else if (kind < 74) {
    pass(d, false);
  } else if (kind < 84) {
    toggleGame(d);
  } else if (kind < 94) {
    changeClock(d);
  } else if (kind < 97) {
    addGame(d);
  } else if (kind < 98) {
    placeLink(d);
  } else {
    ::unlink((d.data + "/state.json").c_str());
    trace_.push_back(d.name() + " loses state.json");
  }
}

std::set<std::string> Simulation::historyDigests(const std::string& remote) {
  std::set<std::string> out;
  for (const server::Version& v : (*service_)->versions("alice", remote)) out.insert(v.sha256);
  return out;
}

void Simulation::checkOwed(Device& d, const std::string& path) {
  auto it = d.owed.find(path);
  if (it == d.owed.end()) return;
  auto now = readIfThere(path);
  std::set<std::string> history = historyDigests(remoteOf(d, path));
  for (auto c = it->second.begin(); c != it->second.end();) {
    ++figures_.versionsChecked;
    if (history.contains(sha256Hex(*c))) {
      c = it->second.erase(c);  // the history keeps it for good
    } else if (now && *now == *c) {
      ++c;
    } else {
      return fail(fmt::format("{}: the version \"{}\" of {} ({}) is neither on the device nor in the service's history",
                              d.name(), c->substr(0, c->find('|')), path.substr(d.card.size() + 1),
                              remoteOf(d, path)));
    }
  }
  if (it->second.empty()) d.owed.erase(it);
}

void Simulation::checkAllOwed() {
  for (Device& d : devices_) {
    std::vector<std::string> paths;
    for (const auto& [path, contents] : d.owed) paths.push_back(path);
    for (const std::string& p : paths) checkOwed(d, p);
  }
}

void Simulation::checkFilesParse(const Device& d) {
  if (auto text = readIfThere(d.data + "/state.json")) {
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    bool ok = doc.is_object() && doc.contains("synced") && doc["synced"].is_object() && doc.contains("hashes") &&
              doc["hashes"].is_object();
    if (ok) {
      for (const auto& [k, v] : doc["synced"].items()) ok = ok && v.is_string() && v.get<std::string>().size() == 64;
      for (const auto& [k, v] : doc["hashes"].items()) {
        ok = ok && v.is_object() && v.contains("size") && v["size"].is_number_integer() && v.contains("modTime") &&
             v["modTime"].is_number_integer() && v.contains("sha256") && v["sha256"].is_string();
      }
    }
    if (!ok) fail(d.name() + ": state.json does not parse as a state: " + *text);
  }
  auto config = readIfThere(d.data + "/config.json");
  if (!config) return fail(d.name() + ": config.json is gone");
  auto doc = nlohmann::json::parse(*config, nullptr, false);
  if (!doc.is_object() || !doc.contains("token") || doc["token"] != d.key) fail(d.name() + ": config.json is damaged");
  if ((testing::fileMode(d.data + "/config.json") & 0777) != 0600) fail(d.name() + ": config.json is not 0600");
}

// True when the device holds, at `file`, a write that kept the file's size and times,
// and its hash cache still takes the file for the service's copy: a scan cannot see
// such a write until the file changes visibly again. It is not lost: it is on the card,
// and is read again before anything replaces it.
bool Simulation::hiddenAsInStep(const Device& d, const std::string& file, const std::string& ours,
                                const std::string& theirs) {
  auto h = d.hidden.find(file);
  if (h == d.hidden.end() || h->second != ours) return false;
  auto text = readIfThere(d.data + "/state.json");
  if (!text) return false;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("hashes") || !doc["hashes"].contains(file)) return false;
  const auto& cached = doc["hashes"][file];
  if (!cached.contains("sha256") || cached["sha256"] != sha256Hex(theirs)) return false;
  ++figures_.hiddenWrites;
  return true;
}

void Simulation::checkConverged() {
  for (const Device& d : devices_) {
    for (const SaveDef& s : saves_) {
      // A link holds the save's place: the service's copy can never be written there.
      if (!d.gameFolder.contains(s.game) || !keeps(d, s) || behindLink(d, ownPlace(d, s))) continue;
      auto theirs = (*service_)->content("alice", s.remote);
      auto file = syncedFile(d, s);
      auto ours = file ? readIfThere(*file) : std::nullopt;
      if (!theirs && !ours) continue;
      if (theirs && ours && *theirs != *ours && hiddenAsInStep(d, *file, *ours, *theirs)) continue;
      if (!theirs || !ours || *theirs != *ours) {
        return fail(fmt::format("{} and the service differ on {} after the quiet passes: device {}, service {}",
                                d.name(), s.remote, ours ? ours->substr(0, ours->find('|')) : "(none)",
                                theirs ? theirs->substr(0, theirs->find('|')) : "(none)"));
      }
    }
  }
}

SimOutcome Simulation::run() {
  setUp();
  for (int i = 0; i < steps_ && !failed(); ++i) {
    step();
    if (failed()) break;
    checkAllOwed();
    for (const Device& d : devices_) checkFilesParse(d);
  }
  // The faults stop, the games end, and every device runs passes, minutes apart, until
  // a whole round sends, writes and learns nothing (at least two rounds, at most
  // kQuietRounds).
  // A write that kept size and times, found by the check before a download, takes a
  // device two passes (one finds it and leaves it, the next reads and sends it), and
  // the others a round more to follow.
  constexpr int kQuietRounds = 8;
  for (Device& d : devices_) d.running.clear();
  if (!failed()) trace_.push_back("quiet from here");
  bool moved = true;
  for (int round = 0; (moved || round < 2) && round < kQuietRounds && !failed(); ++round) {
    moved = false;
    for (Device& d : devices_) {
      advance(200 * kSecond);
      const auto stateBefore = readIfThere(d.data + "/state.json");
      pass(d, true);
      if (failed()) break;
      // A pass that leaves a save it found changed, and forgets its hash, sends it next.
      moved = moved || (lastResult_ && (!lastResult_->Uploaded.empty() || !lastResult_->Downloaded.empty())) ||
              readIfThere(d.data + "/state.json") != stateBefore;
      checkAllOwed();
      checkFilesParse(d);
    }
  }
  if (!failed() && moved) fail(fmt::format("the devices still sent or wrote saves after {} quiet rounds", kQuietRounds));
  if (!failed()) checkConverged();
  // One more round finds nothing to send or to write. Versions it stores all the same
  // are counted: a conflict whose game is not on the device is sent again by every
  // pass (both copies), and nothing else should be.
  int64_t storedBefore = 0;
  for (const SaveDef& s : saves_) storedBefore += static_cast<int64_t>((*service_)->versions("alice", s.remote).size());
  for (Device& d : devices_) {
    if (failed()) break;
    advance(200 * kSecond);
    pass(d, true);
    if (lastResult_ && (!lastResult_->Uploaded.empty() || !lastResult_->Downloaded.empty())) {
      fail(d.name() + ": a pass after the devices converged still uploaded or downloaded");
    }
  }
  int64_t storedAfter = 0;
  for (const SaveDef& s : saves_) storedAfter += static_cast<int64_t>((*service_)->versions("alice", s.remote).size());
  figures_.quietResends = storedAfter - storedBefore;
  figures_.versionsStored = storedAfter;
  SimOutcome out;
  out.ok = !failed();
  out.failure = failure_;
  out.figures = figures_;
  return out;
}

}  // namespace

SimOutcome simulate(uint64_t seed, int steps) { return Simulation(seed, steps).run(); }

}  // namespace quorvane::proof
