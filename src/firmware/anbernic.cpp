#include "firmware/anbernic.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <set>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace quorvane::firmware {
namespace {

// ROM folder (upper case) -> system name, which is also the service's folder name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 37> anbernicSystems{{
    {"A2600", "atari2600"},   {"A5200", "atari5200"},       {"A7800", "atari7800"},
    {"A800", "atari800"},     {"AMIGA", "amiga"},           {"ATARIST", "atari-st"},
    {"C64", "c64"},           {"DOS", "dos"},               {"DREAMCAST", "dc"},
    {"FC", "nes"},            {"FDS", "fds"},               {"GB", "gb"},
    {"GBA", "gba"},           {"GBC", "gbc"},               {"GG", "gamegear"},
    {"GW", "g-and-w"},        {"LYNX", "lynx"},             {"MD", "genesis"},
    {"MDCD", "segacd"},       {"MSX", "msx"},               {"N64", "n64"},
    {"NDS", "nds"},           {"NEOCD", "neo-geo-cd"},      {"NGP", "neo-geo-pocket"},
    {"PCE", "tg16"},          {"PCECD", "turbografx-cd"},   {"PICO", "pico-8"},
    {"POKE", "pokemon-mini"}, {"PS", "psx"},                {"PSP", "psp"},
    {"SATURN", "saturn"},     {"SEGA32X", "sega32x"},       {"SFC", "snes"},
    {"SMS", "sms"},           {"VB", "virtualboy"},         {"VIC20", "vic-20"},
    {"WS", "wonderswan"},
}};

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

using FileVisitor = std::function<void(const std::string& folder, const std::string& name)>;
using FolderFilter = std::function<bool(std::string_view name)>;

// Depth-first walk: each folder's entries in ascending byte order, a folder before its
// contents, symbolic links seen as files. Folders that cannot be listed, and folders
// more than kMaxFolderDepth below the start, contribute nothing; the walk goes on with
// the rest. `enter` decides for every folder, the starting one included.
void walk(const std::string& folder, std::string_view folderName, const FolderFilter& enter,
          const FileVisitor& visit, int depth = 0) {
  if (depth > kMaxFolderDepth || !enter(folderName)) return;
  auto entries = listDir(folder);
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    if (e.isDir) {
      walk(joinPath(folder, e.name), e.name, enter, visit, depth + 1);
    } else {
      visit(folder, e.name);
    }
  }
}

// A file the save walk found: where it is, its remote path and its status.
struct FoundFile {
  std::string path;
  std::string remote;
  std::optional<struct stat> status;
};

// One system's folder of saves on one card, and the files found below it.
struct SystemFolder {
  std::string path;
  std::string system;
  std::vector<FoundFile> files;
  bool nested = false;  // it holds folders, whose files are among `files` too
  std::string tooDeep;  // the first folder below it too deep to be entered, if any
};

// True when the entry of the folder open at `fd` is a folder itself; a symbolic link is
// not, whatever it points to.
bool isFolder(int fd, const dirent64& e) {
  if (e.d_type != DT_UNKNOWN) return e.d_type == DT_DIR;
  struct stat st {};
  return ::fstatat(fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The entries of a folder but "." and "..", names kept in one buffer: a folder of
// saves is read without an allocation per name.
struct FolderEntries {
  struct Entry {
    std::size_t at;
    std::size_t size;
    bool isDir;
  };
  std::string names;
  std::vector<Entry> entries;

  std::string_view name(const Entry& e) const { return std::string_view(names).substr(e.at, e.size); }
  // The name as a C string, for the *at(2) calls: each is stored with its NUL.
  const char* cName(const Entry& e) const { return names.c_str() + e.at; }
};

// Calls `each(entry)` for the entries of the folder open at `fd` but "." and "..",
// until it returns false, reading them `buf.size()` bytes at a time. An error ends the
// entries like their end does: what was read is all there is.
template <typename Each>
void forEachEntry(int fd, std::span<char> buf, Each each) {
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf.data(), buf.size());
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf.data() + at);
      at += e->d_reclen;
      const std::string_view name = e->d_name;
      if (name != "." && name != ".." && !each(*e)) return;
    }
  }
}

// Reads the folder open at `fd` into `out`, entries in ascending byte order of name;
// a symbolic link is no folder, whatever it points to.
void readFolder(int fd, FolderEntries& out) {
  alignas(dirent64) char buf[8192];  // gone before the walk goes deeper
  forEachEntry(fd, buf, [&](const dirent64& e) {
    const std::string_view name = e.d_name;
    out.entries.push_back({out.names.size(), name.size(), isFolder(fd, e)});
    out.names.append(name).push_back('\0');
    return true;
  });
  std::sort(out.entries.begin(), out.entries.end(),
            [&](const FolderEntries::Entry& a, const FolderEntries::Entry& b) { return out.name(a) < out.name(b); });
}

// Adds every file below the folder open at `dir`, whose path is `folder`, that may be a
// save of `into`'s system to its files: depth first, each folder's entries in ascending
// byte order, a folder before its contents, symbolic links seen as files, each file's
// status taken through the folder it lies in. Folders that cannot be read contribute
// nothing; the walk goes on with the rest. A folder more than kMaxFolderDepth below the
// system's folder is not entered; the first one is named in `into`.
void findSaveFiles(const UniqueFd& dir, const std::string& folder, SystemFolder& into, int depth = 0) {
  if (depth > kMaxFolderDepth) {
    if (into.tooDeep.empty()) into.tooDeep = folder;
    return;
  }
  const int fd = dir.get();
  FolderEntries folderEntries;
  readFolder(fd, folderEntries);
  // Room for every entry at once: grown a file at a time, the list of a big folder
  // would be copied to ever larger blocks, each new memory to the kernel. At least
  // doubled, so that many small nested folders still cost one copy per doubling.
  const std::size_t room = into.files.size() + folderEntries.entries.size();
  if (room > into.files.capacity()) into.files.reserve(std::max(room, 2 * into.files.capacity()));
  for (const FolderEntries::Entry& e : folderEntries.entries) {
    const std::string_view name = folderEntries.name(e);
    if (e.isDir) {
      UniqueFd sub(::openat(fd, folderEntries.cName(e), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) {
        into.nested = true;
        findSaveFiles(sub, joinPath(folder, name), into, depth + 1);
      }
      continue;
    }
    if (skipped(name)) continue;
    struct stat st {};
    const bool taken = ::fstatat(fd, folderEntries.cName(e), &st, 0) == 0;
    std::string remote;
    remote.reserve(into.system.size() + 1 + name.size());
    remote.append(into.system).append(1, '/').append(name);
    into.files.push_back({joinPath(folder, name), std::move(remote), taken ? std::optional(st) : std::nullopt});
  }
}

// Walks the system folders on two threads, each folder whole on one of them: taking the
// status of every file is the kernel's work, and the pass waits for it.
void walkSystemFolders(std::vector<SystemFolder>& folders) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < folders.size(); i = next++) {
      UniqueFd dir(::open(folders[i].path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dir) findSaveFiles(dir, folders[i].path, folders[i]);
    }
  };
  std::jthread other;  // joined as the function returns, before the files are read
  if (folders.size() > 1) other = std::jthread(work);
  work();
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder for the saves of a game lying in `gameFolder`, a folder at or below
// `roms` (the card's Roms folder): the same folders below card/saves_RA/Roms.
std::string savesFolderFor(const std::string& card, const std::string& roms, const std::string& gameFolder) {
  std::string_view below = std::string_view(gameFolder).substr(roms.size());
  return cleanPath(joinPath(card, "saves_RA/Roms" + std::string(below)));
}

// The file name of a remote path: everything after its first "/".
std::string_view fileName(std::string_view remote) { return remote.substr(remote.find('/') + 1); }

// True for a name the device could list as a save of its own. Names from the service
// are checked against it before anything is written: a name the walks skip (".x",
// "x.tmp", "x.quorvane") would be written again on every pass and never synced back,
// "." and ".." name folders, and a "/", a NUL or another control character would
// leave the folder, cut the path short or forge a line wherever the name is shown.
bool saveName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || skipped(name)) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return c == '/' || u < 0x20 || u == 0x7f;
  });
}

// Mixes the bits of a 64-bit value (the finaliser of splitmix64).
uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// FNV-1a over the bytes of a name, continuing from `h`.
uint64_t hashName(uint64_t h, std::string_view name) {
  for (unsigned char c : name) h = (h ^ c) * 0x100000001b3ULL;
  return (h ^ '/') * 0x100000001b3ULL;
}

// Adds one entry per file below the folder open at `dir` into `digest`. Entries are
// summed, so the order a folder lists them in does not matter, and nothing is allocated
// per file. Files directly in the walk's root are no saves; folders deeper than the
// save walk goes are not looked at.
void foldFolder(const UniqueFd& dir, uint64_t folderHash, int depth, uint64_t& digest) {
  const int fd = dir.get();
  const bool root = depth == 0;
  // The root holds the system folders, which the save walk starts from.
  if (depth > kMaxFolderDepth + 1) return;
  alignas(dirent64) char buf[4096];
  forEachEntry(fd, buf, [&](const dirent64& e) {
    const std::string_view name = e.d_name;
    if (isFolder(fd, e)) {
      UniqueFd sub(::openat(fd, e.d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) foldFolder(sub, hashName(folderHash, name), depth + 1, digest);
      return true;
    }
    struct stat st {};
    if (root || skipped(name) || ::fstatat(fd, e.d_name, &st, 0) != 0) return true;
    digest += mix(hashName(folderHash, name) ^ mix(static_cast<uint64_t>(st.st_size)) ^
                  mix(static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ULL + st.st_mtim.tv_nsec + 1));
    return true;
  });
}

// Folders of games the index enters: not the firmware's pictures, not hidden ones.
bool gameFolder(std::string_view name) { return name != "Imgs" && !name.starts_with('.'); }

// True when the folder open at `dir` (taken over and closed) or a folder below it that
// the game index would enter holds a game: what the index would find, without building
// it. Stops at the first game; files of a folder are looked at before its sub-folders.
bool holdsGame(UniqueFd dir, int depth = 0) {
  const int fd = dir.get();
  if (depth > kMaxFolderDepth) return false;
  std::vector<std::string> folders;
  // Read a few entries at a time: the first game is usually among them, and the kernel
  // then goes through no more of the folder than it has to (readdir's 32 KiB would
  // have it read and, on ext4, hash and sort the whole folder).
  alignas(dirent64) char buf[1024];
  bool found = false;
  forEachEntry(fd, buf, [&](const dirent64& e) {
    const std::string_view name = e.d_name;
    if (!isFolder(fd, e)) {
      found = !skipped(name);
    } else if (gameFolder(name)) {
      folders.emplace_back(name);
    }
    return !found;
  });
  if (found) return true;
  return std::any_of(folders.begin(), folders.end(), [fd, depth](const std::string& name) {
    UniqueFd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return sub && holdsGame(std::move(sub), depth + 1);
  });
}

}  // namespace

std::string anbernicSystem(std::string_view folder) {
  std::string upper = asciiUpper(folder);
  for (const auto& [rom, system] : anbernicSystems) {
    if (rom == upper) return std::string(system);
  }
  return toLower(folder);
}

std::shared_ptr<Anbernic> NewAnbernic(const std::vector<std::string>& cards) {
  auto fw = std::shared_ptr<Anbernic>(new Anbernic());
  fw->candidates_ = cards;
  fw->cards_ = Anbernic::findCards(cards);
  return fw;
}

void Anbernic::Refresh() {
  auto fresh = findCards(candidates_);
  std::lock_guard lock(mutex_);
  cards_ = std::move(fresh);
  games_.reset();
}

std::shared_ptr<const Anbernic::Cards> Anbernic::cardList() const {
  std::lock_guard lock(mutex_);
  return cards_;
}

std::shared_ptr<const Anbernic::GameIndex> Anbernic::games() const {
  std::lock_guard lock(mutex_);
  if (!games_) games_ = indexGames(*cards_);
  return games_;
}

std::shared_ptr<const Anbernic::Cards> Anbernic::findCards(const std::vector<std::string>& candidates) {
  auto cards = std::make_shared<Cards>();
  for (const std::string& card : candidates) {
    if (isDirectory(joinPath(card, "Roms"))) cards->push_back(card);
  }
  return cards;
}

std::shared_ptr<const Anbernic::GameIndex> Anbernic::indexGames(const Cards& cards) {
  auto index = std::make_shared<GameIndex>();
  auto enterGameFolder = [](std::string_view name) { return gameFolder(name); };
  for (const std::string& card : cards) {
    std::string roms = cleanPath(joinPath(card, "Roms"));
    auto entries = listDir(roms);
    if (!entries) continue;
    for (const DirEntry& e : *entries) {
      if (!e.isDir || e.name == "APPS" || e.name.starts_with('.')) continue;
      std::string system = anbernicSystem(e.name);
      auto& games = index->bySystem[system];
      walk(joinPath(roms, e.name), e.name, enterGameFolder, [&](const std::string& folder, const std::string& name) {
        if (skipped(name)) return;
        // Each folder's paths are kept once, for all of its games.
        if (index->folders.empty() || index->folders.back().games != folder) {
          index->folders.push_back({folder, savesFolderFor(card, roms, folder)});
        }
        // try_emplace keeps the first game found: cards in precedence order, then walk order.
        games.try_emplace(toLower(Stem(name)), Game{static_cast<uint32_t>(index->folders.size() - 1), name});
      });
      if (games.empty()) index->bySystem.erase(system);  // a system is there once it has a game
    }
  }
  return index;
}

Result<SaveList> Anbernic::Saves() const {
  auto cards = cardList();
  std::vector<SystemFolder> folders;
  for (const std::string& card : *cards) {
    std::string root = cleanPath(joinPath(card, "saves_RA/Roms"));
    auto entries = listDir(root);
    if (!entries) continue;
    for (const DirEntry& e : *entries) {
      if (e.isDir) folders.push_back({joinPath(root, e.name), anbernicSystem(e.name), {}});
    }
  }
  // In the order of their systems, so that the saves come about in the order of their
  // remote paths, which the pass sorts them by (then at the cost of one comparison
  // each). Folders of one system keep their order: of files sharing a remote path the
  // first found stays the first.
  std::stable_sort(folders.begin(), folders.end(),
                   [](const SystemFolder& a, const SystemFolder& b) { return a.system < b.system; });
  walkSystemFolders(folders);

  std::size_t files = 0;
  for (const SystemFolder& folder : folders) files += folder.files.size();
  SaveList list;
  std::vector<Save>& saves = list.saves;
  saves.reserve(files);  // never moves: byRemote's keys below are the Remote of its entries
  for (const SystemFolder& folder : folders) {
    if (folder.tooDeep.empty()) continue;
    list.problems.push_back(fmt::format("{}: {} is more than {} folders deep; the saves below it are not synced",
                                        folder.system, folder.tooDeep, kMaxFolderDepth));
  }
  // Files of several folders of one system (on two cards, or under two names of it), or
  // of one folder and the folders in it, may share a remote path; one per path is kept.
  auto keepOnePerPath = [&](std::span<SystemFolder> run) {
    std::unordered_map<std::string_view, std::size_t> byRemote;  // remote path -> its entry in saves
    for (SystemFolder& folder : run) {
      for (FoundFile& file : folder.files) {
        auto known = byRemote.find(file.remote);
        if (known == byRemote.end()) {
          const Save& added = saves.emplace_back(Save{std::move(file.path), std::move(file.remote), file.status, {}});
          byRemote.emplace(added.Remote, saves.size() - 1);
          continue;
        }
        // A second file with the same remote path: the one where a download of the save
        // would go is the real one; a stale copy elsewhere must not hide its changes.
        Save& kept = saves[known->second];
        auto place = LocalPath(file.remote);
        if (place && cleanPath(file.path) == cleanPath(*place) && cleanPath(kept.Local) != cleanPath(file.path)) {
          std::swap(kept.Local, file.path);  // the displaced one was found before every other
          kept.Status = file.status;
          kept.LeftOut.insert(kept.LeftOut.begin(), std::move(file.path));
          continue;
        }
        kept.LeftOut.push_back(std::move(file.path));
      }
    }
  };
  for (auto run = folders.begin(); run != folders.end();) {
    auto end = std::find_if(run, folders.end(), [&](const SystemFolder& f) { return f.system != run->system; });
    if (std::next(run) != end || run->nested) {
      keepOnePerPath(std::span(run, end));
    } else {
      // The files of one folder alone: their names, and so their remote paths, differ.
      for (FoundFile& file : run->files) {
        saves.push_back(Save{std::move(file.path), std::move(file.remote), file.status, {}});
      }
    }
    run = end;
  }
  return list;
}

std::vector<std::string> Anbernic::SaveRoots() const {
  std::vector<std::string> roots;
  for (const std::string& card : candidates_) roots.push_back(cleanPath(joinPath(card, "saves_RA/Roms")));
  return roots;
}

uint64_t Anbernic::Fingerprint() const {
  auto cards = cardList();
  uint64_t digest = 0;
  for (const std::string& card : *cards) {
    std::string root = cleanPath(joinPath(card, "saves_RA/Roms"));
    UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) foldFolder(dir, hashName(0xcbf29ce484222325ULL, root), 0, digest);
  }
  return digest;
}

std::vector<std::string> Anbernic::Systems() const {
  std::set<std::string> systems;
  {
    std::lock_guard lock(mutex_);
    if (games_) {
      for (const auto& [system, games] : games_->bySystem) systems.insert(system);
      return {systems.begin(), systems.end()};
    }
  }
  // A pass with nothing to write never needs the game index: finding one game per
  // system is enough here, instead of indexing every game on the card.
  auto cards = cardList();
  for (const std::string& card : *cards) {
    std::string roms = cleanPath(joinPath(card, "Roms"));
    auto entries = listDir(roms);
    if (!entries) continue;
    for (const DirEntry& e : *entries) {
      if (!e.isDir || e.name == "APPS" || !gameFolder(e.name)) continue;
      std::string system = anbernicSystem(e.name);
      if (systems.contains(system)) continue;
      UniqueFd dir(::open(joinPath(roms, e.name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dir && holdsGame(std::move(dir))) systems.insert(std::move(system));
    }
  }
  return {systems.begin(), systems.end()};
}

const Anbernic::Game* Anbernic::findGame(const GameIndex& index, std::string_view remote) {
  auto slash = remote.find('/');
  if (slash == std::string_view::npos) return nullptr;
  std::string_view system = remote.substr(0, slash);
  std::string_view name = remote.substr(slash + 1);
  if (!saveName(name)) return nullptr;
  auto sys = index.bySystem.find(std::string(system));
  if (sys == index.bySystem.end()) return nullptr;
  auto game = sys->second.find(toLower(Stem(name)));
  return game == sys->second.end() ? nullptr : &game->second;
}

std::optional<std::string> Anbernic::LocalPath(std::string_view remote) const {
  auto index = games();
  const Game* game = findGame(*index, remote);
  if (game == nullptr) return std::nullopt;
  return joinPath(index->folders[game->folder].saves, fileName(remote));
}

bool Anbernic::GameThere(std::string_view remote) const {
  auto index = games();
  const Game* game = findGame(*index, remote);
  struct stat st {};
  return game != nullptr && ::lstat(joinPath(index->folders[game->folder].games, game->file).c_str(), &st) == 0;
}

}  // namespace quorvane::firmware
