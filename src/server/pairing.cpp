/*
 * Links a handheld to an account by way of a short code that a person types into a form. start()
 * files a pairing under its poll token, linkPage() vets the name, the code, the waits and the
 * password and then calls claim(), which puts a fresh API key into the pairing, and the next
 * poll() delivers that key and erases the entry. mu_ guards the open pairings, the lifetime and
 * the throttle records; Throttle has no lock of its own, so its methods are called with mu_ held.
 * Both tables live in memory only, so a restart forgets them.
 */
#include "server/pairing.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server/html.h"

namespace quorvane::server {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kMaxOpenPairings = 1000;
constexpr std::size_t kMaxThrottleRecords = 10000;
constexpr auto kLongestWait = std::chrono::minutes(15);
constexpr auto kForgetAfter = std::chrono::hours(1);

// Used on the stored code as well as the typed one, so "abcd efgh" and "ABCDEFGH" both match
// "ABCD-EFGH".
std::string normalizeCode(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c == '-' || c == ' ') continue;
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

Html linkForm(std::string_view code, std::string_view message) {
  Html body;
  if (!message.empty()) body += htmlf("<p role=\"alert\"><strong>{}</strong></p>\n", message);
  body += htmlf(
      "<p>Type the code that the handheld shows, choose a name for it and sign in to your account.</p>\n"
      "<form method=\"post\" action=\"/link\">\n"
      "<label>Code <input name=\"code\" value=\"{}\" autocomplete=\"off\" autocapitalize=\"characters\" required></label>\n"
      "<label>Device name <input name=\"name\" value=\"Handheld\" required></label>\n"
      "<label>Account <input name=\"account\" autocomplete=\"username\" required></label>\n"
      "<label>Password <input name=\"password\" type=\"password\" autocomplete=\"current-password\" required></label>\n"
      "<p><button type=\"submit\">Link the handheld</button></p>\n</form>",
      code);
  return body;
}

Answer linkAnswer(int status, std::string_view code, std::string_view message) {
  return html(status, htmlPage("Link a handheld", linkForm(code, message)));
}

Answer tooManyAttempts(std::string_view code, std::chrono::milliseconds wait) {
  // Rounded up, so that a client that obeys Retry-After does not come back too early: 1200 ms
  // becomes 2 seconds.
  auto seconds = std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
  Answer a = linkAnswer(429, code, fmt::format("Too many failed attempts. Try again in {} seconds.", seconds));
  a.headers.emplace_back("Retry-After", std::to_string(seconds));
  return a;
}

}  // namespace

// ---- Throttle ----------------------------------------------------------------------------

std::chrono::milliseconds Throttle::waitLeft(const std::string& key, Clock::time_point now) {
  auto it = records_.find(key);
  if (it == records_.end() || it->second.next <= now) return std::chrono::milliseconds::zero();
  // Rounding down would turn a remainder below one millisecond into zero, which callers read as
  // free to go.
  return std::chrono::ceil<std::chrono::milliseconds>(it->second.next - now);
}

void Throttle::failed(const std::string& key, Clock::time_point now) {
  // Pruning comes before the reference is taken, because it may erase records, this key's
  // included.
  prune(now);
  Record& r = records_[key];
  r.failures++;
  r.last = now;
  if (r.failures <= kFreeFailures) return;
  std::chrono::milliseconds wait = firstWait_;
  // The fourth failure waits firstWait_ and each later one twice as long: with one second,
  // failures 4, 5 and 6 give 1, 2 and 4 seconds. The loop stops once the limit is reached, so a
  // huge failure count cannot overflow the wait; failure 14 gives 1024 seconds, cut to 900.
  for (int i = kFreeFailures + 1; i < r.failures && wait < kLongestWait; ++i) wait *= 2;
  r.next = now + std::min<std::chrono::milliseconds>(wait, kLongestWait);
}

void Throttle::forget(const std::string& key) { records_.erase(key); }

void Throttle::prune(Clock::time_point now) {
  // kForgetAfter must stay longer than kLongestWait, or a record could vanish while its wait still
  // runs.
  std::erase_if(records_, [&](const auto& kv) { return now - kv.second.last > kForgetAfter; });
  // A flood of distinct keys must not grow without bound: drop the oldest.
  while (records_.size() >= kMaxThrottleRecords) {
    auto oldest = std::min_element(records_.begin(), records_.end(),
                                   [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    records_.erase(oldest);
  }
}

// ---- Pairings ------------------------------------------------------------------------------

Answer Pairings::start(const Request& r, const std::string& base) {
  if (r.bodyTooLarge) return text(413, "too large");
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(r.body);
  } catch (const nlohmann::json::exception&) {
    return json(400, {{"error", "the body is not JSON"}});
  }
  // is_object() has to come first, since value() throws on any other JSON type and this call
  // stands outside the try block.
  if (!body.is_object() || body.value("platform", nlohmann::json()) != "quorvane_handheld") {
    return json(400, {{"error", "unknown platform"}});
  }
  static constexpr std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";  // no 0/O, 1/I
  std::string random = randomHex(8);
  std::string code;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == 4) code += '-';
    // Two hex digits make one byte, and 256 is a multiple of the 32 letters, so no letter is
    // favoured. For example "2a" is 42, and 42 % 32 = 10 picks 'L'. A change to the alphabet's
    // length would skew this unless it still divides 256.
    code += alphabet[static_cast<std::size_t>(hexDigitValue(random[2 * i]) * 16 + hexDigitValue(random[2 * i + 1])) % alphabet.size()];
  }
  // poll() accepts only this token, so reading the code off the handheld's screen is not enough to
  // fetch the API key.
  std::string token = randomHex(24);

  std::lock_guard lock(mu_);
  auto now = SteadyClock::now();
  // Abandoned pairings are swept here, before the count, so that only live ones use up the limit.
  std::erase_if(open_, [&](const auto& kv) { return kv.second.expires <= now; });
  if (open_.size() >= kMaxOpenPairings) return json(429, {{"error", "too many open pairings"}});
  open_[token] = Open{code, now + lifetime_, false, "", ""};
  // The client gets a calendar time, while expiry itself is judged by the steady clock, which
  // changes to the system time do not move.
  auto expiresAt = std::chrono::system_clock::now() + lifetime_;
  return json(200, {{"code", code},
                    {"pollToken", token},
                    // The code rides along, so that the QR code leads straight to a
                    // filled-in form. It holds only letters, digits and "-".
                    {"verificationUrl", base + "/link?code=" + code},
                    {"expiresAt", isoTime(expiresAt)},
                    {"intervalSeconds", pollIntervalSeconds_}});
}

Answer Pairings::poll(const Request& r) {
  if (r.bodyTooLarge) return text(413, "too large");
  std::string token;
  try {
    // Bad JSON, a missing member and a member that is not text all throw subclasses of the
    // exception caught below.
    token = nlohmann::json::parse(r.body).at("pollToken").get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return json(400, {{"error", "expected an object with the text member pollToken"}});
  }
  std::lock_guard lock(mu_);
  auto it = open_.find(token);
  // Claiming does not extend the lifetime, so a claimed pairing that is polled too late is dropped
  // together with its key.
  if (it == open_.end() || it->second.expires <= SteadyClock::now()) {
    if (it != open_.end()) open_.erase(it);
    return json(404, {{"error", "no such pairing"}});
  }
  if (!it->second.claimed) return json(200, {{"status", "waiting"}});
  // The key is handed out once; the pairing is done.
  Answer a = json(200, {{"status", "claimed"}, {"apiKey", it->second.apiKey}, {"device", {{"name", it->second.deviceName}}}});
  open_.erase(it);
  return a;
}

// Scans the whole map, as it is ordered by token and not by code. An empty result means no match.
std::string Pairings::findCode(std::string_view code, SteadyClock::time_point now) const {
  std::string wanted = normalizeCode(code);
  if (wanted.empty()) return "";
  for (const auto& [token, p] : open_) {
    if (normalizeCode(p.code) == wanted && !p.claimed && p.expires > now) return token;
  }
  return "";
}

Status Pairings::claim(std::string_view code, std::string_view account, std::string_view deviceName) {
  {
    std::lock_guard lock(mu_);
    // Checked before issueKey() so that a dead code creates no key. The lock is released in
    // between, so that polls need not wait for the key to be made.
    if (findCode(code, SteadyClock::now()).empty()) return fail(Error("that code is unknown or expired"));
  }
  auto key = server::issueKey(dataDir_, account, deviceName);
  if (!key) return fail(key.error());
  std::lock_guard lock(mu_);
  // Looked up again: the pairing may have expired or been claimed meanwhile.
  std::string token = findCode(code, SteadyClock::now());
  if (token.empty()) return fail(Error("that code expired"));
  Open& p = open_[token];
  p.claimed = true;
  p.apiKey = *key;
  p.deviceName = std::string(deviceName);
  return {};
}

// Affects pairings opened from now on; those already open keep the expiry they were given.
void Pairings::setLifetime(std::chrono::milliseconds lifetime) {
  std::lock_guard lock(mu_);
  lifetime_ = lifetime;
}

Answer Pairings::linkPage(const Request& r) {
  if (r.method == "GET" || r.method == "HEAD") {
    // A missing or undecodable code just leaves the field empty for the user to fill in.
    auto code = percentDecode(r.queryArgument("code").value_or(""), true).value_or("");
    return linkAnswer(200, code, "");
  }
  if (r.method != "POST") return text(405, "use GET or POST");
  if (r.bodyTooLarge) return text(413, "too large");
  auto fields = r.form();
  const std::string code = fields["code"], name = fields["name"], account = fields["account"];
  // size() counts bytes, so a name in a non-Latin script reaches the limit with fewer than 100
  // characters.
  if (name.empty() || name.size() > 100) return linkAnswer(400, code, "Give the handheld a name.");
  if (!validDeviceName(name)) return linkAnswer(400, code, "The name must be plain text, without control characters.");

  // The code comes first: without an open pairing's code nobody gets to try a
  // password. Failures slow down both the address they come from and the account
  // they aim at; while either has to wait, nothing is checked at all.
  const std::string byAddress = "address " + r.clientAddress;
  // The prefixes keep both kinds of key apart in the one throttle table, even if an account is
  // named like an address.
  const std::string byAccount = "account " + account;
  {
    std::lock_guard lock(mu_);
    auto now = SteadyClock::now();
    if (auto wait = throttle_.waitLeft(byAddress, now); wait.count() > 0) return tooManyAttempts(code, wait);
    // A wrong code counts against the address alone, so guessing codes cannot make an account
    // wait.
    if (findCode(code, now).empty()) {
      throttle_.failed(byAddress, now);
      return linkAnswer(404, code, "That code is unknown or expired.");
    }
    if (auto wait = throttle_.waitLeft(byAccount, now); wait.count() > 0) return tooManyAttempts(code, wait);
    // Counted as failed until the password proves right, so that attempts made at the
    // same moment cannot all slip in before the first failure is recorded.
    throttle_.failed(byAddress, now);
    throttle_.failed(byAccount, now);
  }

  // Runs without mu_, so other requests go on meanwhile. On an error or a wrong password the
  // failures counted above simply stand.
  auto allowed = accounts_.passwordAccepted(account, fields["password"]);
  if (!allowed) return text(500, allowed.error().message());
  if (!*allowed) return linkAnswer(403, code, "The account or the password is wrong.");
  if (auto st = claim(code, account, name); !st) return linkAnswer(404, code, "That code is unknown or expired.");
  {
    // Success takes back the failures counted in advance, and with them any earlier ones of this
    // address and account.
    std::lock_guard lock(mu_);
    throttle_.forget(byAddress);
    throttle_.forget(byAccount);
  }
  return html(200, htmlPage("Handheld linked",
                            htmlf("<p>{} is now linked to {}. It goes on by itself in a few seconds.</p>", name, account)));
}

}  // namespace quorvane::server
