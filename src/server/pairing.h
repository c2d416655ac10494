// Device pairing: the handheld opens a pairing and polls it; the user claims its code
// on the /link page with the account's name and password.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/accounts.h"
#include "server/request.h"
#include "server/web.h"

namespace quorvane::server {

// Slows down repeated failures of one key (an address, an account): the first few are
// free, then each further failure doubles the wait before the next attempt counts,
// up to a quarter of an hour. A key is forgotten an hour after its last failure.
class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Throttle(std::chrono::milliseconds firstWait) : firstWait_(firstWait) {}

  // How much longer `key` must wait before it may try again; zero when it may now.
  std::chrono::milliseconds waitLeft(const std::string& key, Clock::time_point now);
  void failed(const std::string& key, Clock::time_point now);
  void forget(const std::string& key);

  static constexpr int kFreeFailures = 3;

 private:
  struct Record {
    int failures = 0;
    Clock::time_point next;  // no attempt counts before this
    Clock::time_point last;  // the last failure
  };
  void prune(Clock::time_point now);

  std::chrono::milliseconds firstWait_;
  std::map<std::string, Record> records_;
};

class Pairings {
 public:
  Pairings(std::string dataDir, AccountsCache& accounts, std::chrono::milliseconds lifetime,
           int64_t pollIntervalSeconds, std::chrono::milliseconds firstRetryWait)
      : dataDir_(std::move(dataDir)),
        accounts_(accounts),
        lifetime_(lifetime),
        pollIntervalSeconds_(pollIntervalSeconds),
        throttle_(firstRetryWait) {}

  // POST /v1/devices/pairings and POST /v1/devices/pairings/poll. `base` is the
  // service's public address, which the verification address starts with.
  Answer start(const Request& r, const std::string& base);
  Answer poll(const Request& r);
  // GET and POST /link.
  Answer linkPage(const Request& r);

  // Claims the open pairing of `code` for `account`, without any password.
  Status claim(std::string_view code, std::string_view account, std::string_view deviceName);
  void setLifetime(std::chrono::milliseconds lifetime);

 private:
  struct Open {
    std::string code;
    std::chrono::steady_clock::time_point expires;
    bool claimed = false;
    std::string apiKey, deviceName;
  };
  // With mu_ held: the poll token of the open, unclaimed pairing whose code is `code`.
  std::string findCode(std::string_view code, std::chrono::steady_clock::time_point now) const;

  std::string dataDir_;
  AccountsCache& accounts_;
  std::mutex mu_;
  std::chrono::milliseconds lifetime_;
  int64_t pollIntervalSeconds_;
  std::map<std::string, Open> open_;  // by poll token
  Throttle throttle_;
};

}  // namespace quorvane::server
