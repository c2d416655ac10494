// The HTTP(S) transport under the service client and the self-update: libcurl with
// cancellation through a Context, a total time-out, TLS verification always on, and
// response bodies handed out as streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/trust.h"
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
  virtual ErrorOr<std::size_t> read(std::span<char> buf) = 0;
};

// The client's own time-out ended the exchange (wrapped with the method and address).
extern const Error ErrTimedOut;

// Why libcurl ended an exchange, carried by the transport's errors (find it with
// err.as<TransportFailure>()), so that callers can tell the user what to do about it.
struct TransportFailure {
  enum Kind {
    Network,   // the server could not be reached: name lookup, connection, a connection broken off
    Tls,       // the secure connection failed: the certificate (a clock far off), the handshake
    TimedOut,  // libcurl's own time-out, such as a connection that never completes
    Other,     // anything else: an answer HTTP cannot read, too many redirects, ...
  };
  Kind kind = Other;
  int curlCode = 0;  // libcurl's CURLcode
};

// Reads `body` to its end, but never more than `limit` bytes. `expected`, when known,
// is the size the body is said to have (a listing's): room for it is made beforehand.
ErrorOr<std::string> readAtMost(Body& body, std::size_t limit, std::size_t expected = 0);

// The environment variable that names a PEM file of certificates to trust in addition
// to the system's (a test service's certificate, a LAN service's own authority). It
// can only add trust: peer and host name verification are never turned off.
inline constexpr const char* kExtraTrustVariable = "QUORVANE_EXTRA_CA";

// A request body handed over as it is sent: `size` bytes in all, asked for a piece at a
// time with read(). An error from read() ends the exchange at once, with that error,
// before the bytes not yet handed over are sent: the server never receives the whole
// body, and so never takes it for one.
struct BodySource {
  int64_t size = 0;
  std::function<ErrorOr<std::size_t>(std::span<char> buf)> read;
  // The SHA-256 (64 lower-case hex digits) of the whole content, when the source vouches
  // for it: it fails rather than hand over the last byte of any other content. A client
  // can then hold the receiver to it. Empty when unknown.
  std::string sha256 = {};
};

struct BasicAuth {
  std::string user;
  std::string password;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers = {};
  // Sent with its Content-Length (0 for an empty text) when present; no body otherwise.
  // The bytes are not copied: they must stay valid until the response, and its Body,
  // are gone.
  std::optional<std::string_view> body = {};
  // Instead of `body`: exactly this many bytes, taken from `source` as they are sent,
  // so that a large body never sits in memory whole.
  std::optional<BodySource> source = {};
  // Sent as an Authorization header of the Basic scheme.
  std::optional<BasicAuth> auth = {};
  // Whether 3xx answers are followed (at most 10 of them, never from https to http).
  // Off unless asked for: a followed PUT loses its body and a redirect to another
  // host loses the credentials, so such callers take the 3xx as their answer.
  bool followRedirects = false;
};

struct HttpResponse {
  int status = 0;        // as libcurl reports it for the final answer
  std::string location;  // that answer's Location header; empty when it had none
  std::string etag;      // its ETag header as sent (quotes kept); empty when it had none
  // Its Content-Encoding header. No request asks for a compressed body and none is
  // decoded: a body with an encoding other than "identity" is not the content itself.
  std::string contentEncoding;
  std::unique_ptr<Body> body;  // never null on success
};

// The connections, TLS sessions and name lookups an HttpClient keeps between its
// exchanges (see HttpClient).
class ConnectionCache;

// The certificates named by QUORVANE_EXTRA_CA, as an HttpClient read them (see
// HttpClient).
class ExtraTrust;

// Says in the log, once per process, that https connections check the service with
// the certificates built into quorvane because the system has no bundle of its own
// (nothing when it has one). HttpClient says it at its first such connection; a
// process whose children make the connections says it first, so that each child does
// not say it again.
void noteBuiltInTrust(const TrustSource& source = {});

// Initialises OpenSSL's TLS without its configuration file (see refuseOpenSslConfig in
// base/openssl.h). Runs once per process; HttpClient calls it.
void initTls();

class HttpClient {
 public:
  // `timeout` bounds a whole exchange: connecting, sending, waiting, and reading the
  // body to its end (also after send() has returned). Zero means no limit of its own.
  // `trust` says where the certificates that vouch for servers come from; looked at
  // again for every request.
  explicit HttpClient(std::chrono::milliseconds timeout = std::chrono::milliseconds::zero(), TrustSource trust = {});

  // Sends `request` and returns once the status and headers of the final answer have
  // arrived (a proxy's answer to CONNECT is never taken for it). Fails without an
  // answer when the network, name lookup, connection, TLS, the time-out or `ctx` (its
  // cancellation or deadline: "context canceled", "context deadline exceeded", found
  // with is()) stop it; a cancelled call returns promptly. Proxies are taken from the
  // usual environment variables (https_proxy, ...). The certificates named by
  // QUORVANE_EXTRA_CA are trusted besides the system's (or the built-in ones) when a
  // connection is made; the variable and its file are read at this client's first
  // call and kept for its later ones (and its copies'). A file that cannot be read or
  // holds no certificate fails every call, naming the variable. An https request fails
  // when no certificates can be found at all.
  //
  // Exchanges of one HttpClient reuse its connections: a connection whose exchange
  // ended (its body read to the end or dropped) serves the next exchange with the same
  // server, also from another thread, so a sync pass pays for one connection and one
  // TLS handshake rather than one per request. send() may be called from several
  // threads at once.
  ErrorOr<HttpResponse> send(const Context& ctx, HttpRequest request) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
  TrustSource trust_;
  std::shared_ptr<ConnectionCache> cache_;
  std::shared_ptr<ExtraTrust> extraTrust_;
};

}  // namespace quorvane::api
