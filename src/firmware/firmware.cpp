/*
 * Chooses the adapter for the device from one ordered table and holds the helpers that adapters
 * and the engine share. Detection takes the adapter named in the environment if the table has it,
 * else the first row whose marker is there, and calls that row's factory with folders that
 * QUORVANE_CARDS can replace. Layout's public lookups check a remote path here before an adapter's
 * placeOf sees it. The digest of saves and the list of running processes are taken afresh at each
 * call, with no state kept between calls.
 */
#include "firmware/firmware.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "base/files.h"
#include "base/text.h"
#include "base/walk.h"
#include "firmware/anbernic.h"
#include "firmware/emudeck.h"
#include "firmware/knulli.h"
#include "firmware/minui.h"
#include "firmware/muos.h"
#include "firmware/retroarch.h"
#include "firmware/rocknix.h"
#include "firmware/spruce.h"

namespace quorvane::firmware {

namespace {

// True when something is at `path` below `root`, the file system's root in production.
bool there(const std::string& root, std::string_view path) {
  // stat follows links and any failure counts as absence, so a marker that is a dangling link, or
  // one that may not be reached, does not select its firmware.
  struct stat st {};
  return ::stat(joinPath(root, path).c_str(), &st) == 0;
}

// A firmware this program has an adapter for.
struct Known {
  std::string_view name;   // as QUORVANE_FIRMWARE names it
  std::string_view title;  // as a person names it
  // True when the file system below `root` shows this firmware.
  bool (*detected)(const std::string& root);
  // Called for the chosen row alone, so the environment and the cards are read at that moment. It
  // takes no root: the root given to detectUnder steers the markers, not the folders the adapter
  // works on.
  std::shared_ptr<Firmware> (*make)();
};

// In the order detection tries them: firmwares that sit on top of the stock system
// (whose marker they keep) before it, the PC's last.
const Known known[] = {
    {"knulli", "Knulli", knulliDetected,
     []() -> std::shared_ptr<Firmware> { return NewKnulli(rootsFromEnv({"/userdata"})); }},
    {"batocera", "Batocera", batoceraDetected,
     []() -> std::shared_ptr<Firmware> { return NewBatocera(rootsFromEnv({"/userdata"})); }},
    {"rocknix", "ROCKNIX", rocknixDetected,
     []() -> std::shared_ptr<Firmware> { return NewRocknix(rootsFromEnv({"/storage"})); }},
    {"muos", "muOS", [](const std::string& root) { return there(root, "opt/muos"); },
     []() -> std::shared_ptr<Firmware> { return NewMuOS(rootsFromEnv({"/mnt/mmc", "/mnt/sdcard", "/mnt/usb"})); }},
    {"minui", "MinUI", minuiDetected,
     []() -> std::shared_ptr<Firmware> {
       std::vector<std::string> cards = minuiCards("/");
       // QUORVANE_FIRMWARE can force this row with no card found; the adapter then still gets a
       // folder to look under.
       if (cards.empty()) cards = {"/mnt/sdcard"};
       return NewMinUI(rootsFromEnv(std::move(cards)));
     }},
    {"spruce", "Spruce", [](const std::string& root) { return there(root, "mnt/SDCARD/spruce"); },
     []() -> std::shared_ptr<Firmware> { return NewSpruce(rootsFromEnv({"/mnt/SDCARD"})); }},
    {"anbernic", "the stock firmware", [](const std::string& root) { return there(root, "mnt/vendor/deep/retro"); },
     []() -> std::shared_ptr<Firmware> { return NewAnbernic(rootsFromEnv({"/mnt/mmc", "/mnt/sdcard"})); }},
    {"emudeck", "EmuDeck", [](const std::string& root) { return there(root, joinPath(homeFolder(), ".config/EmuDeck/settings.sh")); },
     []() -> std::shared_ptr<Firmware> { return NewEmuDeck(rootsFromEnv({homeFolder()})); }},
    {"retroarch", "RetroArch on a PC",
     [](const std::string& root) {
       // Needs at least two folders from retroArchFolders: the first counts once it holds
       // retroarch.cfg, the second by being there at all.
       const std::vector<std::string> folders = retroArchFolders();
       return there(root, joinPath(folders[0], "retroarch.cfg")) || there(root, folders[1]);
     },
     []() -> std::shared_ptr<Firmware> { return NewDesktopRetroArch(rootsFromEnv(retroArchFolders())); }},
};

}  // namespace

std::shared_ptr<Firmware> detectUnder(const std::string& root) {
  // An unknown value does not switch detection off: the markers still decide.
  if (const char* forced = std::getenv("QUORVANE_FIRMWARE")) {
    // The match is exact and skips the marker: "muos" makes that adapter even without opt/muos,
    // while "muOS" matches no row and falls through to the markers.
    for (const Known& k : known) {
      if (k.name == forced) return k.make();
    }
  }
  for (const Known& k : known) {
    if (k.detected(root)) return k.make();
  }
  return nullptr;
}

std::shared_ptr<Firmware> Detect() { return detectUnder("/"); }

std::vector<std::string_view> SupportedFirmwareTitles() {
  std::vector<std::string_view> titles;
  // The views point at string literals in the table, so they stay valid after the vector is gone.
  for (const Known& k : known) titles.push_back(k.title);
  return titles;
}

std::vector<std::string_view> SupportedFirmwares() {
  std::vector<std::string_view> names;
  for (const Known& k : known) names.push_back(k.name);
  return names;
}

std::vector<std::string> rootsFromEnv(std::vector<std::string> defaults) {
  const char* env = std::getenv("QUORVANE_CARDS");
  if (env == nullptr || *env == '\0') return defaults;
  std::vector<std::string> roots;
  std::string_view rest = env;
  for (;;) {
    auto colon = rest.find(':');
    // "/a::/b" gives "/a", "" and "/b", and a colon at the end gives a last empty piece. Without a
    // colon, substr takes all that is left.
    roots.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return roots;
}

std::vector<std::string> cardsFromEnv() { return rootsFromEnv({"/mnt/mmc", "/mnt/sdcard"}); }

std::string Stem(std::string_view name) {
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: "v1.2/game" stays whole, "gba/a.b.srm" gives
  // "gba/a.b", and ".srm" gives an empty stem.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::string(name);
  return std::string(name.substr(0, dot));
}

// Both listableName and Fingerprint rest on this, so a new pattern here also changes which remote
// names are refused and which files move the digest.
bool skipped(std::string_view fileName) {
  return fileName.starts_with('.') || fileName.ends_with(".tmp") || fileName.ends_with(".quorvane");
}

namespace {

// True when `name` can be one element of a path and be shown on one line.
bool plainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Where char is signed, the bytes of a UTF-8 letter are negative and would pass for control
    // characters without this cast.
    auto u = static_cast<unsigned char>(c);
    return c == '/' || u < 0x20 || u == 0x7f;
  });
}

}  // namespace

// Looser than listableName: a system such as ".x" passes here, though a save of that name would
// not.
bool usableSystem(std::string_view system) { return plainName(system); }

bool listableName(std::string_view name) { return plainName(name) && !skipped(name); }

std::optional<Place> Layout::LocalPlace(std::string_view remote) const {
  const auto slash = remote.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // Split at the first slash, so "gba/a/b.srm" leaves the name "a/b.srm", which is refused for its
  // slash, and "/b.srm" leaves an empty system, refused too.
  const std::string_view system = remote.substr(0, slash), name = remote.substr(slash + 1);
  if (!usableSystem(system) || !listableName(name)) return std::nullopt;
  return placeOf(system, name);
}

std::optional<std::string> Layout::LocalPath(std::string_view remote) const {
  auto place = LocalPlace(remote);
  if (!place) return std::nullopt;
  return std::move(place->path);
}

std::string Firmware::Caution() const { return ""; }

BootHook Firmware::Boot(const std::string&, const std::string&) const { return BootHook{}; }

// The qualifier picks the free function; without it the name would find this method, which would
// call itself without end.
std::vector<std::string> Firmware::RunningCommandLines() const { return firmware::RunningCommandLines(); }

std::vector<std::string> RunningCommandLines() { return runningCommandLinesIn("/proc"); }

namespace {

// Mixes the bits of a 64-bit value (the finaliser of splitmix64).
uint64_t mix(uint64_t x) {
  // Each step can be undone, so two different inputs never give the same output. Zero stays zero.
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

uint64_t Fingerprint(const std::vector<std::string>& roots) {
  // Entries are summed, so the order a folder lists them in does not matter.
  uint64_t digest = 0;
  for (const std::string& root : roots) {
    walkFolder(root, WalkOptions{.file = [&](const WalkEntry& f) {
                                   struct stat st {};
                                   // A link is no save: its own status, not its target's.
                                   if (skipped(f.name) ||
                                       ::fstatat(f.folderFd, std::string(f.name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                                     return true;
                                   }
                                   // The standard promises equal hashes for equal text within one
                                   // run of the program, so digests from different runs must not
                                   // be compared.
                                   const std::hash<std::string_view> hash;
                                   // Mixing the folder's hash before adding the name's keeps file
                                   // "b" in folder "a" apart from file "a" in folder "b".
                                   const uint64_t where = mix(hash(f.folder)) + hash(f.name);
                                   // The + 1 keeps size and time from being interchangeable:
                                   // without it, size 3 with time 5 would give the same value as
                                   // size 5 with time 3. Entries are added rather than XORed, so
                                   // two equal ones, as from a root given twice, do not cancel
                                   // out. Overflow wraps, as unsigned arithmetic does.
                                   digest += mix(where ^ mix(static_cast<uint64_t>(st.st_size)) ^
                                                 mix(static_cast<uint64_t>(modTimeNanos(st)) + 1));
                                   return true;
                                 },
                                 .maxDepth = kMaxFolderDepth + 1});
  }
  return digest;
}

std::vector<std::string> runningCommandLinesIn(const std::string& procDir) {
  std::vector<std::string> lines;
  auto entries = listDir(procDir);
  if (!entries) return lines;
  for (const DirEntry& e : *entries) {
    // Processes are the names made of digits alone; "self" would otherwise list this program a
    // second time.
    if (e.name.empty() || e.name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = readFile(joinPath(joinPath(procDir, e.name), "cmdline"));
    if (!cmdline || cmdline->empty()) continue;
    // Trimmed in place: "a\0-L\0b\0" becomes "a\0-L\0b", with the separators kept. A text of NULs
    // alone ends up empty and is still listed.
    std::string& text = *cmdline;
    while (!text.empty() && text.back() == '\0') text.pop_back();
    lines.push_back(std::move(text));
  }
  return lines;
}

}  // namespace quorvane::firmware
