// The transport under the client: connections reused, cancellation, time-outs,
// failures to connect, redirects, and a CONNECT proxy on the way.
#include "api/client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "api/client_fixture.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "support/test_support.h"

namespace quorvane::api {
namespace {

using namespace std::chrono_literals;
using server::Fault;
using testing::LocalService;
using testing::StopLater;

// Processor time used by the calling thread so far.
std::chrono::microseconds threadCpu() {
  struct rusage ru {};
  getrusage(RUSAGE_THREAD, &ru);
  return std::chrono::seconds(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         std::chrono::microseconds(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// A pass makes dozens of requests, some at once: they share a few connections instead
// of opening one each (and, over https, one handshake each).
TEST_F(ClientTest, RequestsReuseConnectionsAlsoAcrossThreads) {
  const int before = svc->connectionCount();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(client.Upload(Context(), "gba/z.srm", "v" + std::to_string(i)));
    ASSERT_TRUE(client.List(Context(), "gba"));
    EXPECT_EQ(download("gba/z.srm"), "v" + std::to_string(i));
  }
  EXPECT_EQ(svc->connectionCount() - before, 1);

  const Client copy = client;  // copies share the connections too
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) EXPECT_TRUE((t % 2 ? copy : client).List(Context(), "gba").has_value());
    });
  }
  threads.clear();
  EXPECT_LE(svc->connectionCount() - before, 4);
}

TEST_F(ClientTest, CancellationReturnsPromptly) {
  ASSERT_TRUE(client.Upload(Context(), "gba/a.srm", std::string(100000, 'a')));
  using Clock = std::chrono::steady_clock;

  {  // while waiting for the answer
    svc->injectFault(Fault{.method = "PROPFIND", .delay = 30s});
    std::stop_source stop;
    StopLater later(stop, 100ms);
    auto start = Clock::now();
    auto listing = client.List(Context(stop.get_token()), "gba");
    ASSERT_FALSE(listing);
    EXPECT_TRUE(listing.error().is(ErrCanceled)) << listing.error().message();
    EXPECT_LT(Clock::now() - start, 10s);
  }
  {  // while the caller reads the body; the reader waits for data rather than spinning
    svc->injectFault(Fault{.method = "GET", .stallAfter = 100, .stall = 30s});
    std::stop_source stop;
    auto body = client.Download(Context(stop.get_token()), "gba/a.srm");
    ASSERT_TRUE(body);
    StopLater later(stop, 300ms);
    auto start = Clock::now();
    auto cpuBefore = threadCpu();
    auto bytes = readAtMost(**body, 1 << 20);
    auto cpuUsed = threadCpu() - cpuBefore;
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(bytes.error().is(ErrCanceled)) << bytes.error().message();
    EXPECT_LT(Clock::now() - start, 10s);
    // A reader that spins instead of waiting burns about the whole 300 ms stall.
    EXPECT_LT(cpuUsed, 150ms) << "the stalled read kept the processor busy";
  }
  {  // a context's deadline
    svc->injectFault(Fault{.method = "PUT", .delay = 30s});
    auto st = client.Upload(Context().withTimeout(100ms), "gba/a.srm", "x");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrDeadlineExceeded)) << st.error().message();
  }
  {  // already cancelled: nothing is sent
    std::stop_source stop;
    stop.request_stop();
    int before = svc->requestCount("PUT");
    auto st = client.Upload(Context(stop.get_token()), "gba/a.srm", "x");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrCanceled));
    EXPECT_EQ(svc->requestCount("PUT"), before);
  }
  {  // the client's handles, given back by the transfers cut short above, serve whole ones
    auto listing = client.List(Context(), "gba");
    ASSERT_TRUE(listing) << listing.error().message();
    EXPECT_EQ(listing->files.size(), 1u);
    auto body = client.Download(Context(), "gba/a.srm");
    ASSERT_TRUE(body) << body.error().message();
    auto bytes = readAtMost(**body, 1 << 20);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(*bytes, std::string(100000, 'a'));
  }
}

// Waiting on a slow service costs no wake-ups but the answer's: no timer wakes the
// waiting thread (each wake-up takes a handheld's processor out of its sleep).
TEST_F(ClientTest, AWaitOnASlowServiceSleeps) {
  ASSERT_TRUE(client.Upload(Context(), "gba/a.srm", "x"));
  auto voluntarySwitches = [] {
    struct rusage ru {};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_nvcsw;
  };
  svc->injectFault(Fault{.method = "PROPFIND", .delay = 1500ms});
  std::stop_source stop;  // a context that can be cancelled, as the engine's is
  const long before = voluntarySwitches();
  auto listing = client.List(Context(stop.get_token()).withTimeout(30s), "gba");
  const long slept = voluntarySwitches() - before;
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->files.size(), 1u);
  // The answer wakes it once or twice; a timer would wake it several times a second.
  EXPECT_LE(slept, 3) << "the thread was woken " << slept << " times while the service was silent";
}

// The requests of one client take turns with the same curl handles: nothing a request
// set may carry over to the next, neither its credentials nor its method.
TEST(HttpClientTest, NothingOfOneRequestCarriesOverToTheNext) {
  LocalService svc;
  ASSERT_TRUE(New(svc->baseURL(), svc.key, 10s).Upload(Context(), "gba/a.srm", "abc"));
  const HttpClient http(10s);
  const std::string url = svc->baseURL() + "/saves/gba/a.srm";
  const BasicAuth auth{"quorvane", svc.key};
  auto send = [&](HttpRequest req) -> std::pair<int, std::string> {
    auto r = http.send(Context(), std::move(req));
    if (!r) return {0, r.error().message()};
    auto bytes = readAtMost(*r->body, 1 << 20);
    return {r->status, bytes ? *bytes : bytes.error().message()};
  };
  EXPECT_EQ(send({.method = "HEAD", .url = url, .auth = auth}), std::make_pair(200, std::string()));
  EXPECT_EQ(send({.url = url}).first, 401);  // no credentials of the request before
  EXPECT_EQ(send({.url = url, .auth = auth}), std::make_pair(200, std::string("abc")));  // a GET, not a HEAD
}

TEST_F(ClientTest, TimeOutCoversTheWholeExchange) {
  Client quick = New(svc->baseURL(), svc.key, 300ms * testing::timeScale());
  ASSERT_TRUE(quick.Upload(Context(), "gba/a.srm", std::string(100000, 'a')));

  svc->injectFault(Fault{.method = "PROPFIND", .delay = 30s});
  auto listing = quick.List(Context(), "gba");
  ASSERT_FALSE(listing);
  EXPECT_TRUE(listing.error().is(ErrTimedOut)) << listing.error().message();
  EXPECT_EQ(listing.error().as<TransportFailure>(), nullptr) << "the client's own time-out is ErrTimedOut alone";

  // The clock keeps running after Download has returned.
  svc->injectFault(Fault{.method = "GET", .stallAfter = 100, .stall = 30s});
  auto body = quick.Download(Context(), "gba/a.srm");
  ASSERT_TRUE(body) << body.error().message();
  auto bytes = readAtMost(**body, 1 << 20);
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(bytes.error().is(ErrTimedOut)) << bytes.error().message();
}

TEST_F(ClientTest, ConnectionFailuresComeBackAsErrors) {
  uint16_t port = testing::freePort();
  auto listing = New(fmt::format("http://127.0.0.1:{}", port), "k", 5s).List(Context(), "gba");
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().as<StatusError>(), nullptr);
  EXPECT_NE(listing.error().message().find("127.0.0.1"), std::string::npos) << listing.error().message();
  // What kind of failure it was travels with the error, for the screen to say.
  const auto* failure = listing.error().as<TransportFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->kind, TransportFailure::Network);
  EXPECT_EQ(failure->curlCode, 7);  // CURLE_COULDNT_CONNECT
}

TEST_F(ClientTest, StoreRequestsFollowNoRedirect) {
  ASSERT_TRUE(client.Upload(Context(), "gba/a.srm", "kept"));
  auto storeRequests = [&] { return svc->requestCount("PROPFIND") + svc->requestCount("GET") + svc->requestCount("PUT"); };
  // A move on the same service, and one to another host name for it (as a move to
  // "www." would be): followed, a PUT would store an empty file and the other host
  // would see no credentials.
  const std::string sameHost = svc->baseURL() + "/saves/gba/a.srm";
  const std::string otherHost = fmt::format("http://localhost:{}/saves/gba/a.srm", svc->port());
  for (int status : {301, 302, 303, 307, 308}) {
    for (const std::string& location : {sameHost, otherHost}) {
      for (std::string method : {"PROPFIND", "GET", "PUT"}) {
        SCOPED_TRACE(fmt::format("{} answered {} to {}", method, status, location));
        svc->injectFault(Fault{.method = method, .pathPrefix = "/saves/", .status = status, .body = "moved\n",
                               .headers = {{"Location", location}}});
        const int before = storeRequests();
        Status st = storeRequest(method, "new content");
        ASSERT_FALSE(st) << "a redirect is never success";
        EXPECT_FALSE(st.error().is(ErrTurnedOff)) << st.error().message();
        const StatusError* se = st.error().as<StatusError>();
        ASSERT_NE(se, nullptr) << st.error().message();
        EXPECT_EQ(se->Code, status);
        EXPECT_EQ(se->Location, location);
        EXPECT_EQ(st.error().message(), fmt::format("Quorvane answered {} with Location {}: moved", status, quote(location)));
        EXPECT_EQ(storeRequests(), before + 1) << "the redirect was followed";
      }
    }
  }
  EXPECT_EQ(svc->history("alice", "gba/a.srm").value(), std::vector<std::string>{"kept"});
}

// A CONNECT proxy on loopback, as some home networks have: it answers "200 Connection
// established" itself, then relays the bytes of the tunnel both ways.
class ConnectProxy {
 public:
  ConnectProxy() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot start the proxy");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::jthread([this] { acceptLoop(); });
  }
  ~ConnectProxy() {
    (void)!::write(stop_[1], "x", 1);
    acceptor_.join();
    tunnels_.clear();  // joins them; each sees the stop pipe
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  int tunnelsOpened() const { return opened_; }

 private:
  bool stopping() const {
    pollfd p{stop_[0], POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) tunnels_.emplace_back([this, client] { tunnel(client); });
    }
  }

  void tunnel(int client) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) return (void)::close(client);
      head.append(buf, static_cast<std::size_t>(n));
    }
    // "CONNECT 127.0.0.1:PORT HTTP/1.1"
    unsigned port = 0;
    if (!head.starts_with("CONNECT 127.0.0.1:") || std::sscanf(head.c_str() + 18, "%u", &port) != 1) {
      (void)!::write(client, "HTTP/1.1 403 Forbidden\r\n\r\n", 27);
      return (void)::close(client);
    }
    int server = testing::connectFrom(static_cast<uint16_t>(port));
    if (server < 0) return (void)::close(client);
    ++opened_;
    const std::string established = "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n";
    (void)!::write(client, established.data(), established.size());
    pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    bool open = true;
    while (open && ::poll(fds, 3, -1) > 0 && fds[2].revents == 0) {
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        open = n > 0 && ::write(fds[1 - i].fd, buf, static_cast<std::size_t>(n)) == n;
      }
    }
    ::close(server);
    ::close(client);
  }

  int listen_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> opened_{0};
  std::jthread acceptor_;
  std::vector<std::jthread> tunnels_;
};

// Only the proxy named here may be used, whatever the environment of the test run.
struct ProxyEnvironment {
  explicit ProxyEnvironment(const std::string& url)
      : https("https_proxy", url), httpsUpper("HTTPS_PROXY", std::nullopt), http("http_proxy", std::nullopt),
        all("all_proxy", std::nullopt), allUpper("ALL_PROXY", std::nullopt), none("no_proxy", std::nullopt),
        noneUpper("NO_PROXY", std::nullopt) {}
  testing::ScopedEnv https, httpsUpper, http, all, allUpper, none, noneUpper;
};

TEST(ProxyTest, AnswersComeFromTheServiceNotFromTheProxy) {
  LocalService svc(testing::Tls::On);
  testing::ScopedEnv trust(kExtraTrustVariable, svc.caFile);
  ConnectProxy proxy;
  ProxyEnvironment env(proxy.url());
  Client client = New(svc->baseURL(), svc.key, 10s);

  ASSERT_TRUE(client.Upload(Context(), "gba/a.srm", "through the tunnel"));
  EXPECT_EQ(svc->content("alice", "gba/a.srm").value(), "through the tunnel");

  // The proxy's own "200 Connection established" is no answer of the service's.
  auto missing = client.Download(Context(), "gba/none.srm");
  ASSERT_FALSE(missing) << "a 404 read as a save";
  ASSERT_NE(missing.error().as<StatusError>(), nullptr) << missing.error().message();
  EXPECT_EQ(missing.error().as<StatusError>()->Code, 404);

  svc->injectFault(Fault{.method = "PUT", .status = 500, .body = "disk full"});
  auto refused = client.Upload(Context(), "gba/a.srm", "never stored");
  ASSERT_FALSE(refused) << "an upload that failed reported as done";
  EXPECT_EQ(refused.error().message(), "Quorvane answered 500: disk full");

  auto listing = client.List(Context(), "gba");
  ASSERT_TRUE(listing) << listing.error().message();
  ASSERT_EQ(listing->files.size(), 1u);
  EXPECT_EQ(listing->files[0].SHA256, sha256Hex("through the tunnel"));
  EXPECT_EQ(svc->history("alice", "gba/a.srm").value(), std::vector<std::string>{"through the tunnel"});
  // One tunnel, reused by every request after the first.
  EXPECT_EQ(proxy.tunnelsOpened(), 1);
}

}  // namespace
}  // namespace quorvane::api
