/*
 * Keeps accounts and device keys in one JSON file under the data folder and checks passwords
 * against it. Changes go through changeAccounts, which holds a lock across load, edit and
 * replacement, so two processes cannot overwrite each other's edits. Readers take no file lock:
 * the file is swapped whole, so loadAccounts finds either the old or the new content, and
 * AccountsCache loads again only when stat shows a different file. Passwords and API keys are
 * stored only as hashes, so a key can be shown just once, when issueKey returns it.
 */
#include "server/accounts.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/sha256.h"
#include "base/text.h"

namespace quorvane::server {

namespace {

// The count is not stored beside the hashes, so changing it makes every existing password fail
// until it is set again.
constexpr int kPbkdf2Rounds = 20000;

std::string accountsPath(const std::string& dataDir) { return joinPath(dataDir, "accounts.json"); }

}  // namespace

bool validAccountName(std::string_view name) {
  // Refusing a leading dot rules out "." and "..", and since a slash is not in the allowed set
  // either, the name stays a single path component.
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// substr stops at the end of the text, so a hash shorter than 16 digits comes back whole.
std::string deviceIdOf(std::string_view keyHash) { return std::string(keyHash.substr(0, 16)); }

bool validDeviceName(std::string_view name) {
  if (name.empty() || name.size() > 100 || !validUtf8(name)) return false;
  for (char c : name) {
    // char may be signed, in which case bytes from 0x80 up are negative and would count as control
    // characters; the cast lets the UTF-8 bytes of "é" (0xC3 0xA9) through.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string randomHex(std::size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    // Without randomness every key and token would be guessable; stopping is safer.
    std::abort();
  }
  return hexOf(bytes);
}

// The salt goes in as its hex text, not as decoded bytes: 32 characters for a 16-byte salt.
// Decoding it first would change every hash and lock out the stored passwords. The 32 output bytes
// become 64 hex digits.
std::string hashPassword(std::string_view password, std::string_view saltHex) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(saltHex.data()), static_cast<int>(saltHex.size()),
                    kPbkdf2Rounds, EVP_sha256(), sizeof out, out);
  return hexOf(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

bool checkPassword(const AccountRecord& account, std::string_view password) {
  // An account that issueKey created has no password yet; nothing matches it, and no hash is
  // computed.
  if (account.passwordHash.empty()) return false;
  std::string got = hashPassword(password, account.passwordSalt);
  // The sizes are compared first because CRYPTO_memcmp reads got.size() bytes from both sides. Its
  // running time does not depend on where the first difference is.
  return got.size() == account.passwordHash.size() &&
         CRYPTO_memcmp(got.data(), account.passwordHash.data(), got.size()) == 0;
}

// An unknown account and a wrong password both give false; an error means that the accounts could
// not be loaded. The check runs inside the callback because the record may be replaced once the
// cache's lock is released.
ErrorOr<bool> AccountsCache::passwordAccepted(std::string_view account, std::string_view password) {
  bool accepted = false;
  auto read = this->read([&](const Accounts& a) {
    auto it = a.accounts.find(std::string(account));
    accepted = it != a.accounts.end() && checkPassword(it->second, password);
  });
  if (!read) return fail(read.error());
  return accepted;
}

ErrorOr<Accounts> loadAccounts(const std::string& dataDir) {
  auto text = readFile(accountsPath(dataDir));
  if (!text) {
    // No file yet means no accounts yet. Any other read error is passed on, so that changeAccounts
    // stops instead of replacing a file it could not read with an almost empty one.
    if (hasErrno(text.error(), ENOENT)) return Accounts{};
    return fail(text.error());
  }
  try {
    auto j = nlohmann::json::parse(*text);
    Accounts a;
    // A missing "accounts" or "devices" section throws and fails the whole load, while a field
    // missing from a record takes its default below.
    for (const auto& [name, v] : j.at("accounts").items()) {
      AccountRecord r;
      r.passwordSalt = v.value("passwordSalt", "");
      r.passwordHash = v.value("passwordHash", "");
      r.switches.turnedOff = v.value("turnedOff", false);
      r.switches.needsPlan = v.value("needsPlan", false);
      r.switches.storageFull = v.value("storageFull", false);
      a.accounts[name] = r;
    }
    for (const auto& [keyHash, v] : j.at("devices").items()) {
      a.devices[keyHash] = DeviceRecord{v.at("account").get<std::string>(), v.value("name", ""), v.value("turnedOff", false)};
    }
    return a;
  } catch (const nlohmann::json::exception& e) {
    return fail(errorf("reading {}: {}", accountsPath(dataDir), e.what()));
  }
}

Status changeAccounts(const std::string& dataDir, const std::function<Status(Accounts&)>& change) {
  if (auto st = makeDirs(dataDir, 0700); !st) return st;
  // The lock is on a file of its own because accounts.json is replaced by each change: a lock on
  // it would stay with the old file while another process locked the new one.
  auto lock = openFile(joinPath(dataDir, "accounts.lock"), O_RDWR | O_CREAT, 0600);
  if (!lock) return fail(lock.error());
  while (flock(lock->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(sysError("lock", joinPath(dataDir, "accounts.lock"), errno));
  }
  // Loaded only once the lock is held, so the edit starts from the last finished change.
  auto accounts = loadAccounts(dataDir);
  if (!accounts) return fail(accounts.error());
  // When the callback refuses, nothing has been written and the file stays as it was.
  if (auto st = change(*accounts); !st) return st;

  // The JSON is built anew from the structs, so a field must be both read in loadAccounts and
  // written here, or the next change drops it.
  nlohmann::json j = {{"accounts", nlohmann::json::object()}, {"devices", nlohmann::json::object()}};
  for (const auto& [name, r] : accounts->accounts) {
    j["accounts"][name] = {{"passwordSalt", r.passwordSalt},
                           {"passwordHash", r.passwordHash},
                           {"turnedOff", r.switches.turnedOff},
                           {"needsPlan", r.switches.needsPlan},
                           {"storageFull", r.switches.storageFull}};
  }
  for (const auto& [keyHash, d] : accounts->devices) {
    j["devices"][keyHash] = {{"account", d.account}, {"name", d.name}};
    // Written only when set; loadAccounts takes a missing value as false.
    if (d.turnedOff) j["devices"][keyHash]["turnedOff"] = true;
  }
  std::string text;
  try {
    text = j.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {  // a name that is not UTF-8
    return fail(errorf("cannot write {}: {}", accountsPath(dataDir), e.what()));
  }
  std::string path = accountsPath(dataDir);
  return replaceFile(path, path + ".tmp", text, 0600);
}

// The callback runs with mu_ held, so it must not call read or passwordAccepted on the same cache,
// which would lock mu_ again. The reference it gets must not be kept after it returns.
Status AccountsCache::read(const std::function<void(const Accounts&)>& use) {
  std::lock_guard lock(mu_);
  std::string path = accountsPath(dataDir_);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    accounts_ = Accounts{};
    // Forces a load as soon as the file can be found again.
    loaded_ = false;
  } else {
    // accounts.json is always replaced by a rename, so a new inode means new content.
    bool same = loaded_ && st.st_ino == stat_.st_ino && st.st_size == stat_.st_size &&
                st.st_mtim.tv_sec == stat_.st_mtim.tv_sec && st.st_mtim.tv_nsec == stat_.st_mtim.tv_nsec;
    // The size and the time to the nanosecond are compared too, since a file system may give a
    // freed inode number to a new file.
    if (!same) {
      auto loaded = loadAccounts(dataDir_);
      // stat_ and loaded_ are left alone, so the next call tries again.
      if (!loaded) return fail(loaded.error());
      accounts_ = std::move(*loaded);
      // This stat was taken before the load. If the file was replaced in between, the next call
      // sees a difference and loads again; a stat taken afterwards could hide that change.
      stat_ = st;
      loaded_ = true;
    }
  }
  use(accounts_);
  return {};
}

// ---- the subcommands' entry points ------------------------------------------------

Status addAccount(const std::string& dataDir, std::string_view account, std::string_view password) {
  if (!validAccountName(account)) return fail(Error("account names are 1 to 64 letters, digits, \".\", \"_\" or \"-\""));
  if (password.empty()) return fail(Error("the password must not be empty"));
  return changeAccounts(dataDir, [&](Accounts& a) -> Status {
    // Creates the account or finds the existing one, whose switches and devices stay as they are;
    // only the password changes, with a new salt.
    AccountRecord& r = a.accounts[std::string(account)];
    r.passwordSalt = randomHex(16);
    r.passwordHash = hashPassword(password, r.passwordSalt);
    return {};
  });
}

ErrorOr<std::string> issueKey(const std::string& dataDir, std::string_view account, std::string_view deviceName) {
  if (!validAccountName(account)) return fail(Error("account names are 1 to 64 letters, digits, \".\", \"_\" or \"-\""));
  if (!validDeviceName(deviceName)) return fail(Error("device names are 1 to 100 bytes of UTF-8 text without control characters"));
  // The prefix and 40 hex digits make a key of 43 characters.
  std::string key = "qv_" + randomHex(20);
  auto st = changeAccounts(dataDir, [&](Accounts& a) -> Status {
    // Leaves an existing account's password and switches untouched.
    a.accounts.try_emplace(std::string(account));
    a.devices[sha256Hex(key)] = DeviceRecord{std::string(account), std::string(deviceName)};
    return {};
  });
  if (!st) return fail(st.error());
  return key;
}

Status setSwitches(const std::string& dataDir, std::string_view account, const Switches& switches) {
  return changeAccounts(dataDir, [&](Accounts& a) -> Status {
    // Looked up with find, so that a mistyped name is an error and not a new account. The given
    // switches replace the whole set, so a caller must pass on those it wants kept.
    auto it = a.accounts.find(std::string(account));
    if (it == a.accounts.end()) return fail(errorf("no account {}", account));
    it->second.switches = switches;
    return {};
  });
}

}  // namespace quorvane::server
