// The HTTP glue of the server: libmicrohttpd with a small pool of threads that poll
// many connections each (idle connections cost a socket, not a thread), a short idle
// time-out, optional TLS, and the life of one request from its headers to its answer.
// What a request means is the Handler's business (request.h). In the test build
// (QUORVANE_SERVER_FAULTS) it also carries out the faults that tests inject.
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
#include "server/request.h"
#ifdef QUORVANE_SERVER_FAULTS
#include "server/faults.h"
#endif

namespace quorvane::server {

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
  static ErrorOr<std::unique_ptr<HttpServer>> Start(const ServerOptions& options, Handler& handler);
  ~HttpServer();  // stops serving: resumes what waits, closes every connection
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const { return port_; }
  bool tls() const { return tls_; }
  int requestCount(std::string_view method) const;
  // How many connections clients opened so far.
  int connectionCount() const { return connections_.load(); }

#ifdef QUORVANE_SERVER_FAULTS
  // The faults waiting for the requests to come.
  FaultQueue& faults() { return faults_; }
#endif

 private:
  struct Exchange;  // one request and what the server keeps beside it

  explicit HttpServer(Handler& handler) : handler_(handler) {}

  static MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char* version,
                              const char* upload, size_t* uploadSize, void** reqCls);
  static void onCompleted(void* cls, MHD_Connection* c, void** reqCls, MHD_RequestTerminationCode code);
  static void onConnection(void* cls, MHD_Connection* c, void** socketContext, MHD_ConnectionNotificationCode code);
  // The whole request is in: answers it.
  MHD_Result respond(Exchange& e);
  MHD_Result queue(Request& r, const Answer& answer, MHD_Response* response);
#ifdef QUORVANE_SERVER_FAULTS
  // With the request's fault: holds it back first when the fault says so; none when
  // the request goes on as ever.
  std::optional<MHD_Result> holdBack(Exchange& e);
  MHD_Result respondWithFault(Request& r, const Fault& fault);

  FaultQueue faults_;
  Resumer resumer_;
#endif

  Handler& handler_;
  MHD_Daemon* daemon_ = nullptr;
  uint16_t port_ = 0;
  bool tls_ = false;
  std::string certPem_, keyPem_;  // MHD reads them at start
  mutable std::mutex mu_;
  std::map<std::string, int, std::less<>> counts_;
  std::atomic<int> connections_{0};
};

}  // namespace quorvane::server
