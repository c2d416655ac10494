/*
 * Runs the HTTP or HTTPS listener on libmicrohttpd and turns its callbacks into a Request for the
 * Handler and an Answer back. MHD calls onRequest() several times for one request: first to set up
 * an Exchange, then for each piece of the body, and last to have the answer queued; onCompleted()
 * frees the Exchange. Callbacks run on several threads, so the request counts are kept under mu_.
 */
#include "server/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

namespace quorvane::server {

namespace {

// MHD would decode %XX in the path itself, and a %00 would then cut the path short at
// the NUL. The handlers decode segment by segment instead.
size_t keepRaw(void*, MHD_Connection*, char* s) { return std::strlen(s); }

// Gives the numeric address without the port, or "" when MHD has none or the family is neither
// IPv4 nor IPv6.
std::string clientAddressOf(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (info->client_addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(info->client_addr)->sin_addr, text, sizeof text);
  } else if (info->client_addr->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(info->client_addr)->sin6_addr, text, sizeof text);
  }
  return text;
}

// Returns null on failure, which queue() turns into a closed connection.
MHD_Response* plainResponse(Answer& a) {
  if (a.file) {
    // MHD closes the descriptor it is given; the Answer closes its own.
    int fd = ::dup(a.file.get());
    if (fd < 0) return nullptr;
    MHD_Response* response = MHD_create_response_from_fd(a.fileSize, fd);
    // MHD takes over the descriptor only when it makes a response, so on failure the duplicate is
    // closed here.
    if (response == nullptr) ::close(fd);
    return response;
  }
  // Copied, because the Answer is gone once respond() returns, while MHD may still be sending.
  return MHD_create_response_from_buffer(a.body.size(), a.body.data(), MHD_RESPMEM_MUST_COPY);
}

}  // namespace

// What is remembered of one request between the calls of onRequest(); MHD carries the pointer in
// reqCls.
struct HttpServer::Exchange {
  Request request;
#ifdef QUORVANE_SERVER_FAULTS
  std::optional<Fault> fault;
  bool delayed = false;
#endif
};

ErrorOr<std::unique_ptr<HttpServer>> HttpServer::Start(const ServerOptions& options, Handler& handler) {
  auto colon = options.listen.rfind(':');
  if (colon == std::string::npos) return fail(errorf("listen address {} is not host:port", options.listen));
  std::string host = options.listen.substr(0, colon);
  std::string portText = options.listen.substr(colon + 1);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  char* end = nullptr;
  long port = std::strtol(portText.c_str(), &end, 10);
  // The test on *end refuses "80x". Empty text needs its own test, since strtol reads it as 0
  // without complaint. Port 0 is allowed and lets the system choose one.
  if (portText.empty() || *end != '\0' || port < 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return fail(errorf("listen address {} is not an IPv4 address and port", options.listen));
  }
  addr.sin_port = htons(static_cast<uint16_t>(port));

  std::unique_ptr<HttpServer> server(new HttpServer(handler));
  // Either half switches HTTPS on, so a certificate without its key fails below instead of quietly
  // serving plain HTTP.
  server->tls_ = !options.tlsCertPem.empty() || !options.tlsKeyPem.empty();
  if (server->tls_ && (options.tlsCertPem.empty() || options.tlsKeyPem.empty())) {
    return fail(Error("HTTPS needs both a certificate and its key"));
  }
  if (server->tls_ && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
    return fail(Error("this libmicrohttpd was built without TLS"));
  }
  // Copied into the server because MHD is handed pointers to these strings, which have to stay
  // valid while the daemon runs.
  server->certPem_ = options.tlsCertPem;
  server->keyPem_ = options.tlsKeyPem;

  // Polling threads, each serving many connections: an idle connection costs a socket,
  // so a few of them can no longer take every slot, and the short idle time-out and the
  // limit per address keep one client from holding many.
  unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD;
#ifdef QUORVANE_SERVER_FAULTS
  flags |= MHD_ALLOW_SUSPEND_RESUME;  // a delayed or stalled answer waits suspended
#endif
  if (server->tls_) flags |= MHD_USE_TLS;
  // Without TLS the first entry is already the end mark, so MHD never reads the key entry after
  // it.
  MHD_OptionItem tlsOptions[] = {
      {server->tls_ ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END, 0, server->certPem_.data()},
      {MHD_OPTION_HTTPS_MEM_KEY, 0, server->keyPem_.data()},
      {MHD_OPTION_END, 0, nullptr},
  };
  server->daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &HttpServer::onRequest, server.get(), MHD_OPTION_SOCK_ADDR, &addr,
      MHD_OPTION_UNESCAPE_CALLBACK, &keepRaw, nullptr, MHD_OPTION_NOTIFY_COMPLETED, &HttpServer::onCompleted,
      server.get(), MHD_OPTION_NOTIFY_CONNECTION, &HttpServer::onConnection, server.get(), MHD_OPTION_THREAD_POOL_SIZE, options.threads, MHD_OPTION_CONNECTION_LIMIT,
      options.connectionLimit, MHD_OPTION_PER_IP_CONNECTION_LIMIT, options.connectionsPerAddress,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(options.idleTimeout.count()), MHD_OPTION_ARRAY,
      tlsOptions, MHD_OPTION_END);
  if (server->daemon_ == nullptr) return fail(errorf("cannot listen on {}", options.listen));
  // Asks for the port actually bound, which differs from the requested one when that was 0.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(server->daemon_, MHD_DAEMON_INFO_BIND_PORT);
  server->port_ = info != nullptr ? info->port : static_cast<uint16_t>(port);
  return server;
}

HttpServer::~HttpServer() {
#ifdef QUORVANE_SERVER_FAULTS
  // MHD must not be stopped with a connection still suspended.
  resumer_.stop();
#endif
  // Stopping comes before the members are destroyed, so no callback can still be using them.
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

void HttpServer::onConnection(void* cls, MHD_Connection*, void**, MHD_ConnectionNotificationCode code) {
  // A running total: connections that close are not subtracted here.
  if (code == MHD_CONNECTION_NOTIFY_STARTED) ++static_cast<HttpServer*>(cls)->connections_;
}

int HttpServer::requestCount(std::string_view method) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(method);
  return it == counts_.end() ? 0 : it->second;
}

MHD_Result HttpServer::onRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                                 const char* /*version*/, const char* upload, size_t* uploadSize, void** reqCls) {
  auto* self = static_cast<HttpServer*>(cls);
  auto* e = static_cast<Exchange*>(*reqCls);
  // The first call for a request: only the method, path and headers are there, and the answer has
  // to wait for a later call.
  if (e == nullptr) {
    e = new Exchange;
    *reqCls = e;
    Request& r = e->request;
    r.connection = c;
    r.method = method;
    r.rawPath = url;
    r.clientAddress = clientAddressOf(c);
    {
      std::lock_guard lock(self->mu_);
      self->counts_[r.method]++;
    }
#ifdef QUORVANE_SERVER_FAULTS
    e->fault = self->faults_.take(r.method, r.rawPath);
#endif
    // Runs before any of the body is taken in. The calls below look at r.early and r.sink to
    // decide what becomes of it.
    self->handler_.begin(r);
    return MHD_YES;
  }

  Request& r = e->request;
  if (*uploadSize > 0) {
    std::string_view chunk(upload, *uploadSize);
    *uploadSize = 0;
    if (r.early) return MHD_YES;  // refused already: let the body go by
    if (r.sink) {
      r.sink->consume(chunk);
    } else if (r.body.size() + chunk.size() > kMaxSmallBody) {
      // The piece that would pass the limit is dropped, so the body is no longer complete and
      // handlers must look at this flag before using it.
      r.bodyTooLarge = true;
    } else {
      r.body.append(chunk);
    }
    return MHD_YES;
  }
  return self->respond(*e);
}

MHD_Result HttpServer::respond(Exchange& e) {
  Request& r = e.request;
#ifdef QUORVANE_SERVER_FAULTS
  if (auto held = holdBack(e)) return *held;
  if (e.fault) return respondWithFault(r, *e.fault);
#endif
  // A request refused early never reaches answer().
  Answer answer = r.early ? std::move(*r.early) : handler_.answer(r);
  return queue(r, answer, plainResponse(answer));
}

MHD_Result HttpServer::queue(Request& r, const Answer& answer, MHD_Response* response) {
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", answer.contentType.c_str());
  for (const auto& [name, value] : answer.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  MHD_Result ok = MHD_queue_response(r.connection, static_cast<unsigned>(answer.status), response);
  // Gives up only this code's reference; MHD keeps its own until the response is sent.
  MHD_destroy_response(response);
  return ok;
}

#ifdef QUORVANE_SERVER_FAULTS

std::optional<MHD_Result> HttpServer::holdBack(Exchange& e) {
  // The delayed flag makes the wait happen once: after resuming, MHD calls again and the request
  // passes through.
  if (e.fault && e.fault->delay.count() > 0 && !e.delayed) {
    // Called again once resumed, or never when the server stops first.
    e.delayed = true;
    return resumer_.suspendFor(e.request.connection, e.fault->delay) ? MHD_YES : MHD_NO;
  }
  if (resumer_.stopping()) return MHD_NO;
  return std::nullopt;
}

MHD_Result HttpServer::respondWithFault(Request& r, const Fault& fault) {
  // The handler still runs, so its changes take effect although the client gets no answer.
  if (fault.dropAnswer && !r.early) {
    (void)handler_.answer(r);
    return MHD_NO;  // closes the connection
  }
  Answer answer;
  // A fault with its own status replaces the answer entirely, and the handler is not asked.
  if (fault.status != 0) {
    answer.status = fault.status;
    answer.body = fault.body;
    answer.contentType = fault.contentType;
    answer.headers = fault.headers;
  } else if (r.early) {
    answer = std::move(*r.early);
  } else {
    answer = handler_.answer(r);
    if (fault.withoutETag) {
      std::erase_if(answer.headers, [](const auto& header) { return header.first == "ETag"; });
    }
  }
  // A HEAD answer has no body to cut or stall.
  const bool shaped = r.method != "HEAD" && (fault.cutAfter || fault.stallAfter);
  return queue(r, answer, shaped ? shapedResponse(answer, fault, resumer_, r.connection) : plainResponse(answer));
}

#endif  // QUORVANE_SERVER_FAULTS

void HttpServer::onCompleted(void*, MHD_Connection*, void** reqCls, MHD_RequestTerminationCode) {
  // The pointer is null if no Exchange was made, and deleting null does nothing.
  delete static_cast<Exchange*>(*reqCls);
  *reqCls = nullptr;
}

}  // namespace quorvane::server
