// What the service knows of each device's traffic, for the history pages: when it last
// made a store request, and which version of each save it last downloaded. Uploads
// need no record here: the journal names the device of each version.
//
// Downloads are kept in store/<account>/downloads, one JSON line each, appended
// without a flush: a line lost in a crash costs only a note on a page, never a save.
// A download of the version the device had fetched last is not written again.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quorvane::server {

class DeviceActivity {
 public:
  using SysTime = std::chrono::system_clock::time_point;

  explicit DeviceActivity(std::string dataDir) : dataDir_(std::move(dataDir)) {}

  // A store request of `device` was authenticated at `at`. Kept in memory only: after
  // a restart the pages fall back on the device's last upload or download.
  void contacted(const std::string& device, SysTime at);
  std::optional<SysTime> lastContact(const std::string& device);

  // `device` was sent the version `sha256` of `path`.
  void downloaded(const std::string& account, const std::string& device, const std::string& path,
                  const std::string& sha256, SysTime at);

  struct Download {
    std::string sha256;
    SysTime at;
  };
  // The last download of `path` by each device (by device id).
  std::map<std::string, Download> downloadsOf(const std::string& account, const std::string& path);
  // The time of each device's last download of anything in the account.
  std::map<std::string, SysTime> lastDownloads(const std::string& account);

 private:
  using ByDevice = std::map<std::string, Download>;
  struct AccountLog {
    std::map<std::string, ByDevice> byPath;
    std::size_t lines = 0;  // in the file, to tell when it is worth compacting
  };
  // With mu_ held: the account's downloads, read from its file once per process.
  AccountLog& log(const std::string& account);
  std::string logPath(const std::string& account) const;
  void compact(const std::string& account, AccountLog& log);

  std::string dataDir_;
  std::mutex mu_;
  std::map<std::string, SysTime> contacts_;
  std::map<std::string, AccountLog> accounts_;
};

}  // namespace quorvane::server
