// Sign-in sessions of the history pages. A session id lives only in the browser's
// cookie (HttpOnly, SameSite=Strict); the service keeps the SHA-256 of each id, so
// that looking one up compares digests and a memory dump holds no usable id. Sessions
// live in memory: a restart signs everybody out.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::server {

struct Session {
  std::string account;
  // Every form of the session carries it; a POST without it changes nothing.
  std::string csrfToken;
};

class Sessions {
 public:
  using Clock = std::chrono::steady_clock;

  // A session ends after `idle` without a request, and `longest` after it began.
  Sessions(std::chrono::seconds idle, std::chrono::seconds longest) : idle_(idle), longest_(longest) {}

  // A new session for `account`; returns its id, which only the cookie carries.
  std::string begin(const std::string& account, Clock::time_point now);
  // The live session of `id`, its idle time restarted; none when unknown or ended.
  std::optional<Session> find(std::string_view id, Clock::time_point now);
  void end(std::string_view id);

  // How many sessions are kept at most; beginning one more ends the oldest.
  static constexpr std::size_t kMaxSessions = 1000;

 private:
  struct Entry {
    Session session;
    Clock::time_point began, lastUsed;
  };
  void prune(Clock::time_point now);

  std::chrono::seconds idle_, longest_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> byDigest_;
};

// True when a and b are equal, in a time that does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace quorvane::server
