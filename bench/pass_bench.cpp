// quorvane-pass-bench: one sync pass, measured.
//
//   quorvane-pass-bench pass --card DIR [--card DIR...] --data DIR --server URL --key KEY
//       builds the Anbernic adapter over the cards and runs exactly one engine pass
//       (Engine::Sync) against the server with the key, as `quorvane sync` does, but
//       without a configuration file and without a log file. Prints, one "name value"
//       per line: the wall time and the user and system CPU time of the pass (adapter
//       set-up included, process start-up excluded) and the pass's counts. Exits 1
//       when the pass fails.
//
//   quorvane-pass-bench make-card --card DIR --saves N [--by-system DIR]
//       writes a card with N saves spread over the 37 ROM folders: one small game per
//       save under Roms/<folder>/ and the save under saves_RA/Roms/<folder>/, of sizes
//       from 8 KiB to 512 KiB, with content that depends only on the save's number.
//       Each save's file time is set a day back, as a card's saves are when it is
//       first synced: a save written less than 3 seconds before a pass is hashed once
//       more while it is sent, which would make the first pass measured right after
//       this one cost more than a real first pass does.
//       With --by-system, also makes DIR/<system> as a symbolic link to each ROM
//       folder's saves folder, so that a tool that mirrors folders one to one sees the
//       card's saves under the service's folder names.
//
//   quorvane-pass-bench idle --card DIR [--card DIR...] --turns N
//       what an idle daemon turn costs in its two forms, measured in-process on this
//       thread's CPU clock: N fingerprints of the saves (the form used where change
//       notification cannot be had) and N checks of a change notification watch over
//       the saves folders while nothing changes. Prints the median and the minimum of
//       each in microseconds, the fingerprint's wall time, the folders watched and the
//       cost of setting the watch up.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "api/client.h"
#include "base/context.h"
#include "base/tree_watch.h"
#include "engine/client_remote.h"
#include "engine/engine.h"
#include "firmware/anbernic.h"
#include "firmware/firmware.h"

namespace {

using namespace quorvane;

// The firmware's ROM folders (the adapter maps each to its service folder).
constexpr std::array<std::string_view, 37> kRomFolders{
    "A2600", "A5200", "A7800", "A800",  "AMIGA", "ATARIST", "C64",   "DOS",     "DREAMCAST", "FC",
    "FDS",   "GB",    "GBA",   "GBC",   "GG",    "GW",      "LYNX",  "MD",      "MDCD",      "MSX",
    "N64",   "NDS",   "NEOCD", "NGP",   "PCE",   "PCECD",   "PICO",  "POKE",    "PS",        "PSP",
    "SATURN", "SEGA32X", "SFC", "SMS",  "VB",    "VIC20",   "WS",
};

// Save sizes in KiB, picked per save: mostly cartridge SRAM sizes, some memory cards
// and the occasional large one.
constexpr std::array<int, 12> kSizesKiB{8, 8, 8, 16, 32, 32, 64, 128, 128, 128, 256, 512};

int usage() {
  std::fputs(
      "usage: quorvane-pass-bench pass --card DIR [--card DIR...] --data DIR --server URL --key KEY\n"
      "       quorvane-pass-bench make-card --card DIR --saves N [--by-system DIR]\n"
      "       quorvane-pass-bench idle --card DIR [--card DIR...] --turns N\n",
      stderr);
  return 2;
}

int failWith(const std::string& message) {
  std::fprintf(stderr, "quorvane-pass-bench: %s\n", message.c_str());
  return 1;
}

// "--name value" pairs; a name may repeat. Empty when an argument has no value.
bool parseOptions(int argc, char** argv, std::multimap<std::string, std::string>& out) {
  for (int i = 2; i < argc; i += 2) {
    std::string_view name = argv[i];
    if (!name.starts_with("--") || i + 1 >= argc) return false;
    out.emplace(std::string(name.substr(2)), argv[i + 1]);
  }
  return true;
}

std::string single(const std::multimap<std::string, std::string>& opts, const std::string& name) {
  auto it = opts.find(name);
  return it == opts.end() ? std::string() : it->second;
}

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

int runPass(const std::multimap<std::string, std::string>& opts) {
  std::vector<std::string> cards;
  for (auto [it, end] = opts.equal_range("card"); it != end; ++it) cards.push_back(it->second);
  std::string data = single(opts, "data");
  std::string server = single(opts, "server");
  std::string key = single(opts, "key");
  if (cards.empty() || data.empty() || server.empty() || key.empty()) return usage();

  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  auto start = std::chrono::steady_clock::now();

  // What `quorvane sync` does after reading its configuration: the adapter, then one pass.
  engine::Engine eng{
      .Remote = std::make_shared<engine::ClientRemote>(api::New(server, key)),
      .Firmware = firmware::NewAnbernic(cards),
      .DataDir = data,
      .Running = [] { return firmware::RunningCommandLines(); },
  };
  auto result = eng.Sync(Context());

  auto end = std::chrono::steady_clock::now();
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);

  if (!result) return failWith("the pass failed: " + result.error().message());
  double wall = std::chrono::duration<double>(end - start).count();
  double user = seconds(after.ru_utime) - seconds(before.ru_utime);
  double sys = seconds(after.ru_stime) - seconds(before.ru_stime);
  std::string out = fmt::format(
      "wall_s {:.3f}\nuser_s {:.3f}\nsys_s {:.3f}\ncpu_s {:.3f}\nmax_rss_kib {}\n"
      "saves {}\nuploaded {}\ndownloaded {}\nconflicts {}\nwaiting {}\nerrors {}\n",
      wall, user, sys, user + sys, after.ru_maxrss, result->Saves, result->Uploaded.size(),
      result->Downloaded.size(), result->Conflicts.size(), result->Waiting.size(), result->Errors.size());
  std::fputs(out.c_str(), stdout);
  constexpr std::size_t kShownErrors = 5;
  for (std::size_t i = 0; i < result->Errors.size() && i < kShownErrors; ++i) {
    std::fprintf(stderr, "error: %s\n", result->Errors[i].c_str());
  }
  return 0;
}

// This thread's CPU time in microseconds: precise to the nanosecond, unlike rusage.
double threadCpuMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double wallMicros() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int runIdle(const std::multimap<std::string, std::string>& opts) {
  std::vector<std::string> cards;
  for (auto [it, end] = opts.equal_range("card"); it != end; ++it) cards.push_back(it->second);
  int turns = 0;
  try {
    turns = std::stoi(single(opts, "turns"));
  } catch (const std::exception&) {
    return usage();
  }
  if (cards.empty() || turns <= 0) return usage();
  auto fw = firmware::NewAnbernic(cards);

  // The fallback: one fingerprint per turn. The first one warms the caches as the
  // daemon's first turn after a pass would have.
  uint64_t first = firmware::Fingerprint(fw->SaveRoots());
  std::vector<double> fpCpu;
  std::vector<double> fpWall;
  for (int i = 0; i < turns; ++i) {
    double cpu = threadCpuMicros();
    double wall = wallMicros();
    uint64_t digest = firmware::Fingerprint(fw->SaveRoots());
    fpWall.push_back(wallMicros() - wall);
    fpCpu.push_back(threadCpuMicros() - cpu);
    if (digest != first) return failWith("the saves changed while they were measured");
  }

  double openCpu = threadCpuMicros();
  auto watch = TreeWatch::Open(fw->SaveRoots());
  openCpu = threadCpuMicros() - openCpu;
  if (!watch) return failWith("cannot watch the saves: " + watch.error().message());
  std::vector<double> watchCpu;
  for (int i = 0; i < turns; ++i) {
    double cpu = threadCpuMicros();
    auto changed = watch->changed();
    watchCpu.push_back(threadCpuMicros() - cpu);
    if (!changed) return failWith("the watch failed: " + changed.error().message());
    if (*changed) return failWith("the saves changed while they were measured");
  }

  std::string out = fmt::format(
      "fingerprint_cpu_us {:.1f}\nfingerprint_cpu_min_us {:.1f}\nfingerprint_wall_us {:.1f}\n"
      "watch_cpu_us {:.2f}\nwatch_cpu_min_us {:.2f}\nwatch_folders {}\nwatch_open_cpu_us {:.1f}\n",
      median(fpCpu), *std::min_element(fpCpu.begin(), fpCpu.end()), median(fpWall), median(watchCpu),
      *std::min_element(watchCpu.begin(), watchCpu.end()), watch->folders(), openCpu);
  std::fputs(out.c_str(), stdout);
  return 0;
}

// A deterministic byte stream (splitmix64) seeded with the save's number.
void fill(std::string& buf, uint64_t seed) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (std::size_t i = 0; i < buf.size(); i += 8) {
    x += 0x9E3779B97F4A7C15ULL;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    std::memcpy(buf.data() + i, &z, std::min<std::size_t>(8, buf.size() - i));
  }
}

bool writeWhole(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0;
}

bool makeDir(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

int makeCard(const std::multimap<std::string, std::string>& opts) {
  std::string card = single(opts, "card");
  std::string count = single(opts, "saves");
  std::string bySystem = single(opts, "by-system");
  if (card.empty() || count.empty()) return usage();
  int saves = 0;
  try {
    saves = std::stoi(count);
  } catch (const std::exception&) {
    return usage();
  }
  if (saves < 0) return usage();

  for (std::string dir : {card, card + "/Roms", card + "/saves_RA", card + "/saves_RA/Roms"}) {
    if (!makeDir(dir)) return failWith("cannot make " + dir + ": " + std::strerror(errno));
  }
  if (!bySystem.empty() && !makeDir(bySystem)) return failWith("cannot make " + bySystem + ": " + std::strerror(errno));
  for (std::string_view rom : kRomFolders) {
    std::string games = fmt::format("{}/Roms/{}", card, rom);
    std::string saveDir = fmt::format("{}/saves_RA/Roms/{}", card, rom);
    if (!makeDir(games) || !makeDir(saveDir)) return failWith("cannot make the folders of " + std::string(rom));
    if (!bySystem.empty()) {
      std::string link = bySystem + "/" + firmware::anbernicSystem(rom).value();
      if (::symlink(saveDir.c_str(), link.c_str()) != 0 && errno != EEXIST) {
        return failWith("cannot link " + link + ": " + std::strerror(errno));
      }
    }
  }

  struct timespec dayBack[2] = {};
  ::clock_gettime(CLOCK_REALTIME, &dayBack[0]);
  dayBack[0].tv_sec -= 24 * 60 * 60;
  dayBack[1] = dayBack[0];
  std::string buf;
  int64_t total = 0;
  for (int i = 0; i < saves; ++i) {
    auto rom = kRomFolders[static_cast<std::size_t>(i) % kRomFolders.size()];
    // Names like real ones: spaces, a region in parentheses.
    std::string stem = fmt::format("Game {:04d} - Part {} (USA)", i, i % 3 + 1);
    std::string game = fmt::format("{}/Roms/{}/{}.zip", card, rom, stem);
    std::string save = fmt::format("{}/saves_RA/Roms/{}/{}.srm", card, rom, stem);
    uint64_t pick = (static_cast<uint64_t>(i) * 2654435761ULL) >> 7;
    std::size_t size = static_cast<std::size_t>(kSizesKiB[pick % kSizesKiB.size()]) * 1024;
    buf.assign(size, '\0');
    fill(buf, static_cast<uint64_t>(i));
    if (!writeWhole(game, fmt::format("game {}\n", i))) return failWith("cannot write " + game);
    if (!writeWhole(save, buf)) return failWith("cannot write " + save);
    if (::utimensat(AT_FDCWD, save.c_str(), dayBack, 0) != 0) return failWith("cannot set the time of " + save);
    total += static_cast<int64_t>(size);
  }
  std::fputs(fmt::format("saves {}\nsystems {}\nsave_bytes {}\n", saves, kRomFolders.size(), total).c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::multimap<std::string, std::string> opts;
  if (!parseOptions(argc, argv, opts)) return usage();
  std::string_view command = argv[1];
  if (command == "pass") return runPass(opts);
  if (command == "make-card") return makeCard(opts);
  if (command == "idle") return runIdle(opts);
  return usage();
}
