/*
 * Remembers when each device last made contact, in memory, and which version of each save it last
 * downloaded, in memory and in a log per account. The public methods take mu_ and reach an
 * account's downloads through log(), which replays the file on first use; a later line overrides
 * an earlier one for the same path and device. Trouble with the log is not reported to callers,
 * who are answered from memory.
 */
#include "server/activity.h"

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "base/files.h"

namespace quorvane::server {

namespace {

int64_t seconds(DeviceActivity::SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// dump() without indentation escapes line breaks inside strings, so a record always fills exactly
// one line.
std::string logLine(const std::string& device, const std::string& path, const DeviceActivity::Download& d) {
  nlohmann::json j = {{"device", device}, {"path", path}, {"sha256", d.sha256}, {"at", seconds(d.at)}};
  return j.dump() + "\n";
}

}  // namespace

void DeviceActivity::contacted(const std::string& device, SysTime at) {
  std::lock_guard lock(mu_);
  // A device not seen before starts at the clock's epoch. The comparison keeps a time that arrives
  // late from moving the contact backwards.
  SysTime& last = contacts_[device];
  if (at > last) last = at;
}

std::optional<DeviceActivity::SysTime> DeviceActivity::lastContact(const std::string& device) {
  std::lock_guard lock(mu_);
  auto it = contacts_.find(device);
  if (it == contacts_.end()) return std::nullopt;
  return it->second;
}

std::string DeviceActivity::logPath(const std::string& account) const {
  return joinPath(dataDir_, "store/" + account + "/downloads");
}

// The entry is made before the file is read, so a missing or unreadable file is not tried again in
// this process. The returned reference stays valid when other accounts are added, as map nodes do
// not move.
DeviceActivity::AccountLog& DeviceActivity::log(const std::string& account) {
  auto [it, fresh] = accounts_.try_emplace(account);
  if (!fresh) return it->second;
  auto text = readFile(logPath(account));
  if (!text) return it->second;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    if (nl == std::string_view::npos) break;  // cut short by a crash: a note lost, no more
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    // Counted before parsing: lines that do not parse also take up the file and bring compaction
    // nearer.
    it->second.lines++;
    try {
      auto j = nlohmann::json::parse(line);
      it->second.byPath[j.at("path").get<std::string>()][j.at("device").get<std::string>()] =
          Download{j.at("sha256").get<std::string>(), SysTime(std::chrono::seconds(j.at("at").get<int64_t>()))};
    } catch (const nlohmann::json::exception&) {
      continue;
    }
  }
  compact(account, it->second);
  return it->second;
}

void DeviceActivity::compact(const std::string& account, AccountLog& log) {
  std::size_t entries = 0;
  for (const auto& [path, devices] : log.byPath) entries += devices.size();
  // With 300 entries the file is rewritten from 1601 lines on, and then holds 300.
  if (log.lines <= 2 * entries + 1000) return;
  std::string text;
  for (const auto& [path, devices] : log.byPath) {
    for (const auto& [device, d] : devices) text += logLine(device, path, d);
  }
  const std::string path = logPath(account);
  if (replaceFile(path, path + ".tmp", text, 0600)) log.lines = entries;
}

void DeviceActivity::downloaded(const std::string& account, const std::string& device, const std::string& path,
                                const std::string& sha256, SysTime at) {
  std::lock_guard lock(mu_);
  AccountLog& l = log(account);
  Download& d = l.byPath[path][device];
  // Compared before the entry is overwritten; a new entry has an empty sha256 and so gets written.
  const bool same = d.sha256 == sha256;
  d = Download{sha256, at};
  // Only the time in memory moves on. After a restart, the time is that of the logged line.
  if (same) return;
  // The account's folder exists: the journal that the download came from is in it.
  auto fd = openFile(logPath(account), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return;
  if (writeAll(fd->get(), logLine(device, path, d)) == 0) l.lines++;
}

std::map<std::string, DeviceActivity::Download> DeviceActivity::downloadsOf(const std::string& account,
                                                                               const std::string& path) {
  std::lock_guard lock(mu_);
  AccountLog& l = log(account);
  // find, unlike [], adds no empty entry for a path nobody downloaded.
  auto it = l.byPath.find(path);
  return it == l.byPath.end() ? ByDevice{} : it->second;
}

std::map<std::string, DeviceActivity::SysTime> DeviceActivity::lastDownloads(const std::string& account) {
  std::lock_guard lock(mu_);
  std::map<std::string, SysTime> out;
  for (const auto& [path, devices] : log(account).byPath) {
    for (const auto& [device, d] : devices) {
      // Keeps the latest time over all paths: downloads at 10:00 and 12:00 give 12:00.
      SysTime& last = out[device];
      if (d.at > last) last = d.at;
    }
  }
  return out;
}

}  // namespace quorvane::server
