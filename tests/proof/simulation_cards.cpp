// The simulated devices' cards: where each firmware keeps games and saves, which save
// a game has on which device, and the running games' command lines.
#include "proof/simulation_world.h"

#include <algorithm>

#include "device/config.h"
#include "firmware/anbernic.h"
#include "firmware/emudeck.h"
#include "firmware/knulli.h"
#include "firmware/minui.h"
#include "firmware/muos.h"
#include "firmware/rocknix.h"

namespace quorvane::proof::sim {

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

}  // namespace quorvane::proof::sim
