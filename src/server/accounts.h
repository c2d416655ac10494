// accounts.json: accounts, their switches and their devices' keys. Shared between a
// running service and the command-line subcommands, so every change is a locked
// read-modify-write and every write an atomic replacement.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/records.h"

namespace quorvane::server {

struct AccountRecord {
  std::string passwordSalt;  // hex; both empty when no password was set
  std::string passwordHash;  // PBKDF2-HMAC-SHA256 of the password, hex
  Switches switches;
};

struct DeviceRecord {
  std::string account;
  std::string name;
  // Turned off on the devices page: its key is refused from then on (401).
  bool turnedOff = false;
};

struct Accounts {
  std::map<std::string, AccountRecord> accounts;
  // Keyed by the SHA-256 of the API key: the keys themselves are never stored.
  std::map<std::string, DeviceRecord> devices;
};

// The id by which pages and the journal name a device: the first 16 hex digits of its
// key's SHA-256, which gives nothing away about the key and stays the same for the
// device's whole life.
std::string deviceIdOf(std::string_view keyHash);

// Letters, digits, ".", "_" and "-", 1 to 64 of them, not starting with ".": an
// account name doubles as a folder name under store/.
bool validAccountName(std::string_view name);

// 1 to 100 bytes of UTF-8 text without control characters: a device name is shown on
// pages and in JSON answers.
bool validDeviceName(std::string_view name);

ErrorOr<Accounts> loadAccounts(const std::string& dataDir);

// Runs `change` on the current accounts under the lock and writes the result.
Status changeAccounts(const std::string& dataDir, const std::function<Status(Accounts&)>& change);

std::string hashPassword(std::string_view password, std::string_view saltHex);
bool checkPassword(const AccountRecord& account, std::string_view password);

// accounts.json as a running service sees it: read again whenever the file was
// replaced (by the service or by a subcommand), else from memory.
class AccountsCache {
 public:
  explicit AccountsCache(std::string dataDir) : dataDir_(std::move(dataDir)) {}

  // Runs `use` on the current accounts, under the cache's lock.
  Status read(const std::function<void(const Accounts&)>& use);

  // Whether `account` exists and `password` is its password.
  ErrorOr<bool> passwordAccepted(std::string_view account, std::string_view password);

 private:
  std::string dataDir_;
  std::mutex mu_;
  Accounts accounts_;
  struct stat stat_ {};
  bool loaded_ = false;
};

// An account's data folder, used by the command-line subcommands while a service may
// be running on it (the service picks changes up on its next request).
Status addAccount(const std::string& dataDir, std::string_view account, std::string_view password);
// A fresh API key for a new device of `account` (created without a password if new).
ErrorOr<std::string> issueKey(const std::string& dataDir, std::string_view account, std::string_view deviceName);
Status setSwitches(const std::string& dataDir, std::string_view account, const Switches& switches);

// n random bytes as 2n lower-case hex digits.
std::string randomHex(std::size_t n);

}  // namespace quorvane::server
