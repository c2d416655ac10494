// The HTTP(S) transport under the service client and the self-update: libcurl with
// cancellation through a Context, a total time-out, TLS verification always on, and
// response bodies handed out as streams.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::api {

// A response body being received. The transfer goes on as the caller reads; dropping
// the Body ends it and frees the connection.
class Body {
 public:
  virtual ~Body() = default;
  // Fills up to buf.size() bytes; 0 means the body has ended. Fails with the
  // transport's error (time-out, cancellation through the request's Context, a
  // broken connection).
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
};

// The client's own time-out ended the exchange (wrapped with the method and address).
extern const Error ErrTimedOut;

// Reads `body` to its end, but never more than `limit` bytes.
Result<std::string> readAtMost(Body& body, std::size_t limit);

struct BasicAuth {
  std::string user;
  std::string password;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent with its Content-Length (0 for an empty text) when present; no body otherwise.
  std::optional<std::string> body;
  // Sent as an Authorization header of the Basic scheme. It is never sent to another
  // host than the request's own, so a redirect cannot carry it away.
  std::optional<BasicAuth> auth;
};

struct HttpResponse {
  int status = 0;
  std::unique_ptr<Body> body;  // never null on success
};

class HttpClient {
 public:
  // `timeout` bounds a whole exchange: connecting, sending, waiting, and reading the
  // body to its end (also after send() has returned). Zero means no limit of its own.
  explicit HttpClient(std::chrono::milliseconds timeout = std::chrono::milliseconds::zero());

  // Sends `request` and returns once the status and headers have arrived. Redirects are
  // followed. Fails without an answer when the network, name lookup, connection, TLS,
  // the time-out or `ctx` (its cancellation or deadline: "context canceled", "context
  // deadline exceeded", found with is()) stop it; a cancelled call returns promptly.
  Result<HttpResponse> send(const Context& ctx, HttpRequest request) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace quorvane::api
