#include "firmware/layout_parts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "base/walk.h"

namespace quorvane::firmware {
namespace {

// An os-release file is a few hundred bytes; anything larger is not one.
constexpr std::size_t kMaxOsRelease = 64 * 1024;

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::vector<SystemFolder> systemFolders(const std::string& folder, SystemOfName systemFor,
                                        bool (*keep)(std::string_view name), SaveGatherer* noSystem) {
  std::vector<SystemFolder> folders;
  auto entries = listDir(folder);
  if (!entries) return folders;
  for (const DirEntry& e : *entries) {
    if (!e.isDir || !keep(e.name)) continue;
    std::string path = joinPath(folder, e.name);
    if (auto system = systemFor(e.name)) {
      folders.push_back(SystemFolder{std::move(path), std::move(*system)});
    } else if (noSystem != nullptr) {
      noSystem->noSystem(path);
    }
  }
  return folders;
}

bool hasExtension(std::string_view name, std::string_view extension) {
  if (name.size() < extension.size()) return false;
  const std::string_view end = name.substr(name.size() - extension.size());
  return std::equal(end.begin(), end.end(), extension.begin(), extension.end(),
                    [](char a, char b) { return asciiLower(a) == asciiLower(b); });
}

bool ramSave(std::string_view name) { return hasExtension(name, ".srm") || hasExtension(name, ".rtc"); }

bool notAGame(std::string_view name) {
  return skipped(name) || ramSave(name) || name == "gamelist.xml" || name == "_info.txt" || name == "map.txt";
}

bool holdsGame(const std::string& folder, const std::function<bool(std::string_view)>& enter) {
  // The walk ends at the first game: false comes back only then.
  return !walkFolder(folder, WalkOptions{.enter = [&](const WalkEntry& f) { return !enter || enter(f.name); },
                                         .file = [](const WalkEntry& f) { return notAGame(f.name); }});
}

bool stillThere(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> osRelease(const std::string& root, std::string_view key) {
  // Usually a link into /usr/lib; never a pipe to wait on.
  const std::string path = joinPath(root, "etc/os-release");
  auto fd = openFile(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = readUpTo(fd->get(), kMaxOsRelease, path);
  if (!text) return std::nullopt;
  const std::string prefix = std::string(key) + "=";
  std::optional<std::string> value;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = trimSpace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with(prefix)) continue;
    std::string_view v = line.substr(prefix.size());
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    value = std::string(v);  // a later line wins, as the shell that sources it would have it
  }
  return value;
}

void SaveGatherer::add(std::string root, std::string local, std::string remote) {
  found_.push_back(Save{std::move(local), std::move(remote), std::move(root)});
}

void SaveGatherer::noSystem(std::string_view folder) {
  problems_.push_back(fmt::format("{}: the folder's name gives no system that saves can be kept under; its saves "
                                  "are not synced",
                                  folder));
}

void SaveGatherer::tooDeep(std::string_view system, std::string_view folder) {
  problems_.push_back(fmt::format("{}: {} is more than {} folders deep; the saves below it are not synced", system,
                                       folder, kMaxFolderDepth));
}

SaveList SaveGatherer::finish(const Layout& layout) && {
  // Files with the same remote path end up side by side, still in the order found. A walk
  // of sorted folders mostly finds them in order already.
  const auto byRemote = [](const Save& a, const Save& b) { return a.Remote < b.Remote; };
  if (!std::is_sorted(found_.begin(), found_.end(), byRemote)) std::stable_sort(found_.begin(), found_.end(), byRemote);
  SaveList list;
  list.problems = std::move(problems_);
  list.saves.reserve(found_.size());
  for (auto first = found_.begin(); first != found_.end();) {
    auto end = std::find_if(first, found_.end(), [&](const Save& s) { return s.Remote != first->Remote; });
    auto kept = keptOf(first, end, layout);
    for (auto other = first; other != end; ++other) {
      if (other == kept) continue;
      list.problems.push_back(
          fmt::format("{}: {} is not synced: {} has the same name", kept->Remote, other->Local, kept->Local));
    }
    list.saves.push_back(std::move(*kept));
    first = end;
  }
  return list;
}

std::vector<Save>::iterator SaveGatherer::keptOf(std::vector<Save>::iterator first, std::vector<Save>::iterator end,
                                                 const Layout& layout) {
  // Of files with the same remote path, the one where a download of the save would go
  // is the real one: a stale copy elsewhere must not hide its changes.
  if (end - first == 1) return first;
  auto place = layout.LocalPath(first->Remote);
  if (!place) return first;
  auto own = std::find_if(first, end, [&](const Save& s) { return cleanPath(s.Local) == cleanPath(*place); });
  return own != end ? own : first;
}

}  // namespace quorvane::firmware
