// The service client: the save store (PROPFIND / GET / PUT under /saves/, HTTP Basic
// with user "quorvane" and the device's API key) and device pairing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http.h"
#include "api/store.h"  // RemoteFile, Listing, the account errors, StatusError
#include "base/context.h"
#include "base/error.h"

namespace quorvane::api {

// The whole-exchange time-out of a client made by New.
inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(60);

// A failure answer's body is read only this far.
inline constexpr std::size_t kMaxFailureBody = 4096;

// A listing answer larger than this is refused, so a hostile or broken service cannot
// make the device run out of memory. A listing of 100,000 saves with long names fits.
inline constexpr std::size_t kMaxListingBody = 64 * 1024 * 1024;

// A pairing answer is a few hundred bytes; anything past this is refused.
inline constexpr std::size_t kMaxJSONBody = 1024 * 1024;

// An open pairing as the service returned it.
struct Pairing {
  std::string Code;
  std::string PollToken;
  std::string VerificationURL;
  std::string ExpiresAt;  // kept as the service wrote it, never interpreted
  int64_t IntervalSeconds = 0;
};

// The outcome of a claimed pairing.
struct Claimed {
  std::string Token;       // the device's API key
  std::string DeviceName;  // the name the user chose on the website
};

// Nothing in a Client changes after construction, so one may be shared between tasks.
// Store requests (List, Download, Upload) follow no redirect: a 3xx is a StatusError
// naming its Location. Pairing requests follow redirects. Whatever the service says is
// quoted in an error only once the device key has been removed from it.
class Client {
 public:
  std::string BaseURL;  // never ends in "/"
  std::string Token;    // may be empty (pairing needs none)
  std::shared_ptr<const HttpClient> HTTP;

  // The direct children of `folder` (a store path without leading or trailing "/").
  // A folder the service does not know gives two empty lists. Entries whose address
  // cannot be decoded, or whose name is empty, ".", ".." or holds a NUL byte, are left
  // out. A body that is not a readable listing fails with "reading the save list: ...".
  // The answer is read as it arrives: only the entries kept are held.
  ErrorOr<Listing> List(const Context& ctx, std::string_view folder) const;

  // The stored content of `path` as a stream that the caller reads (with a cap of its
  // choosing, see readAtMost) and drops. The client's time-out still runs while the
  // caller reads.
  ErrorOr<std::unique_ptr<Body>> Download(const Context& ctx, std::string_view path) const;

  // Stores `content` as the new content of `path` (one PUT with a Content-Length). The
  // bytes are sent from where they are, never copied. Succeeds only once the store
  // vouches for holding exactly them: the answer's ETag must name them, and an answer
  // without one is checked with a PROPFIND of depth 0 of `path`, whose listed tag must.
  Status Upload(const Context& ctx, std::string_view path, std::string_view content) const;
  // The same with content taken from `source` as it is sent (see BodySource): when the
  // source fails, the service never receives the whole content, and the error is
  // returned as the source gave it.
  Status Upload(const Context& ctx, std::string_view path, BodySource source) const;

  // A store request for `path` with the Basic credentials of this client; it follows
  // no redirect. `body` must outlive the answer.
  HttpRequest request(std::string_view method, std::string_view path, std::optional<std::string_view> body) const;

  // Sends a store request. Below 300 the answer comes back with its body unread;
  // otherwise 401, 402 and 507 become ErrTurnedOff, ErrNeedsPlan and ErrStorageFull
  // and every other status (a 3xx too) a StatusError with the first 4096 bytes of the
  // body and the Location, both without the device key.
  ErrorOr<HttpResponse> doRequest(const Context& ctx, HttpRequest req) const;

  // The content hash the store lists for the file `path` now (its getetag without
  // quotes; empty when it lists none), from a PROPFIND of depth 0.
  ErrorOr<std::string> storedHash(const Context& ctx, std::string_view path) const;

  // `text` without this client's device key in any form (see withoutKey).
  std::string redacted(std::string_view text) const { return withoutKey(text, Token); }

  // Opens a pairing for this handheld.
  ErrorOr<Pairing> StartPairing(const Context& ctx) const;

  // A Claimed once the user confirmed the code; nullopt while it waits; ErrCodeExpired
  // once the service no longer knows the pairing.
  ErrorOr<std::optional<Claimed>> PollPairing(const Context& ctx, std::string_view pollToken) const;

  // POSTs `body` as compact JSON to BaseURL + path without credentials and returns the
  // answer's JSON value. A status of 300 or above is a StatusError (never mapped).
  ErrorOr<nlohmann::json> postJSON(const Context& ctx, std::string_view path, const nlohmann::json& body) const;

 private:
  // Whether the store holds what was sent (its hash `sentHash`) after it answered the
  // PUT with `answer` (see Upload); nothing to check when the hash is unknown.
  Status confirmStored(const Context& ctx, std::string_view path, const HttpResponse& answer,
                       std::string_view sentHash) const;
};

// A client for `baseURL` (every trailing "/" removed) with the 60-second time-out.
Client New(std::string_view baseURL, std::string_view token);
// The same with another whole-exchange time-out (tests use short ones).
Client New(std::string_view baseURL, std::string_view token, std::chrono::milliseconds timeout);


// Reads an HTTP date with curl_getdate, which takes the three forms of HTTP (and the
// variants real servers send: other letter case, one-digit days, two-digit years).
// None when it cannot be read, or when it lies outside what Time holds (before 1677
// or after 2262), rather than a time wrapped around to somewhere else.
std::optional<Time> parseHTTPDate(std::string_view text);

}  // namespace quorvane::api
