// The HTTP glue of the local service: libmicrohttpd with a small pool of threads that
// poll many connections each (idle connections cost a socket, not a thread), a short
// idle time-out, optional TLS, and the life of one request from its headers to its
// answer. What a request means is the Handler's business.
#pragma once

#include <microhttpd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/server.h"
#include "server/faults.h"
#include "server/web.h"

namespace quorvane::server {

// Where a large request body goes as it arrives (a store upload).
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual void consume(std::string_view chunk) = 0;
};

// One request in progress.
struct Request {
  MHD_Connection* connection = nullptr;
  std::string method;
  std::string rawPath;        // as sent, before any decoding, without the query
  std::string clientAddress;  // numeric
  std::optional<Fault> fault;
  std::string body;  // small bodies (JSON, forms, PROPFIND), up to kMaxSmallBody
  bool bodyTooLarge = false;
  std::unique_ptr<BodySink> sink;      // set by Handler::begin to take the body instead
  std::optional<Answer> early;         // a refusal decided before the body arrived
  std::optional<std::string> account;  // the store account, once its credentials checked out
  std::optional<std::string> device;   // and the id of the device whose key it was
  bool delayed = false;

  std::optional<std::string> header(const char* name) const;
  std::optional<std::string> queryArgument(const char* name) const;
  // The user name and password of a Basic Authorization header.
  std::optional<std::pair<std::string, std::string>> basicAuth() const;
};

inline constexpr std::size_t kMaxSmallBody = 64 * 1024;

class Handler {
 public:
  virtual ~Handler() = default;
  // The request line and headers are in: refuse early (r.early) or set r.sink.
  virtual void begin(Request& r) = 0;
  // The whole body is in.
  virtual Answer answer(Request& r) = 0;
};

struct ServerOptions {
  std::string listen;  // "host:port", numeric IPv4
  std::string tlsCertPem, tlsKeyPem;  // both empty: plain HTTP
  unsigned threads = 4;
  std::chrono::seconds idleTimeout{10};
  unsigned connectionLimit = 512;
  unsigned connectionsPerAddress = 32;
};

class HttpServer {
 public:
  static ErrorOr<std::unique_ptr<HttpServer>> Start(const ServerOptions& options, Handler& handler, FaultQueue& faults);
  ~HttpServer();  // stops serving: resumes what waits, closes every connection
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const { return port_; }
  bool tls() const { return tls_; }
  int requestCount(std::string_view method) const;
  // How many connections clients opened so far.
  int connectionCount() const { return connections_.load(); }

 private:
  HttpServer(Handler& handler, FaultQueue& faults) : handler_(handler), faults_(faults) {}

  static MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char* version,
                              const char* upload, size_t* uploadSize, void** reqCls);
  static void onCompleted(void* cls, MHD_Connection* c, void** reqCls, MHD_RequestTerminationCode code);
  static void onConnection(void* cls, MHD_Connection* c, void** socketContext, MHD_ConnectionNotificationCode code);
  MHD_Result respond(Request& r);

  Handler& handler_;
  FaultQueue& faults_;
  Resumer resumer_;
  MHD_Daemon* daemon_ = nullptr;
  uint16_t port_ = 0;
  bool tls_ = false;
  std::string certPem_, keyPem_;  // MHD reads them at start
  mutable std::mutex mu_;
  std::map<std::string, int, std::less<>> counts_;
  std::atomic<int> connections_{0};
};

}  // namespace quorvane::server
