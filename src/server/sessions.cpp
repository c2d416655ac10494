/*
 * Keeps the live sessions in one map, keyed by the digest of their id and guarded by one mutex.
 * Expired entries go in two ways: find drops the one it meets, and begin clears out the rest.
 * Callers pass in the time.
 */
#include "server/sessions.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/sha256.h"
#include "server/accounts.h"

namespace quorvane::server {

std::string Sessions::begin(const std::string& account, Clock::time_point now) {
  std::string id = randomHex(32);
  std::lock_guard lock(mu_);
  prune(now);
  byDigest_[sha256Hex(id)] = Entry{Session{account, randomHex(32)}, now, now};
  return id;
}

std::optional<Session> Sessions::find(std::string_view id, Clock::time_point now) {
  if (id.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = byDigest_.find(sha256Hex(id));
  if (it == byDigest_.end()) return std::nullopt;
  Entry& e = it->second;
  if (now - e.lastUsed > idle_ || now - e.began > longest_) {
    byDigest_.erase(it);
    return std::nullopt;
  }
  e.lastUsed = now;
  return e.session;
}

void Sessions::end(std::string_view id) {
  std::lock_guard lock(mu_);
  byDigest_.erase(sha256Hex(id));
}

// Called by begin with mu_ already held; locking it again here would deadlock. Stopping below the
// limit leaves room for the new entry: 1000 sessions become 999.
void Sessions::prune(Clock::time_point now) {
  std::erase_if(byDigest_, [&](const auto& kv) {
    return now - kv.second.lastUsed > idle_ || now - kv.second.began > longest_;
  });
  // Sign-ins are throttled, but a flood over time must not grow memory without bound.
  while (byDigest_.size() >= kMaxSessions) {
    auto oldest = std::min_element(byDigest_.begin(), byDigest_.end(), [](const auto& a, const auto& b) {
      return a.second.lastUsed < b.second.lastUsed;
    });
    byDigest_.erase(oldest);
  }
}

bool sameSecret(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same length from both, so unequal sizes must be ruled out first.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quorvane::server
