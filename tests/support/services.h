// Helpers for the tests that talk to a service: the in-process local service, raw
// requests, echoed keys, child processes and a WebDAV server nobody here wrote.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/client.h"
#include "server/server.h"
#include "support/test_support.h"
#include "support/tls.h"

namespace quorvane::testing {

// An in-process local service on a fresh data folder, with one account "alice" and a
// device key for it. With Tls::On it speaks HTTPS with a certificate for 127.0.0.1 and
// localhost from an authority of its own, whose PEM file is caFile: trust it with
// `ScopedEnv trust(api::kExtraTrustVariable, svc.caFile)`.
enum class Tls { Off, On };

struct LocalService {
  TempDir dir;
  std::unique_ptr<server::Service> service;
  std::string key;
  std::string caFile;
  server::Options options;

  explicit LocalService(Tls tls = Tls::Off, server::Options base = {}) : options(std::move(base)) {
    options.dataDir = dir / "data";
    if (tls == Tls::On) {
      TestCertificates certs = makeTestCertificates();
      caFile = dir / "ca.pem";
      writeTestFile(caFile, certs.caPem);
      writeTestFile(dir / "cert.pem", certs.certPem);
      writeTestFile(dir / "key.pem", certs.keyPem);
      options.tlsCertFile = dir / "cert.pem";
      options.tlsKeyFile = dir / "key.pem";
    }
    start();
  }

  void start() {
    auto s = server::Service::Start(options);
    if (!s) throw std::runtime_error(s.error().message());
    service = std::move(*s);
    if (key.empty()) {
      auto k = service->issueKey("alice", "Test handheld");
      if (!k) throw std::runtime_error(k.error().message());
      key = *k;
    }
  }
  void restart() {
    service.reset();
    start();
  }
  server::Service* operator->() { return service.get(); }
};

// Requests a stop of `source` after `delay`, from another thread.
class StopLater {
 public:
  StopLater(std::stop_source source, std::chrono::milliseconds delay)
      : thread_([source, delay]() mutable {
          std::this_thread::sleep_for(delay);
          source.request_stop();
        }) {}

 private:
  std::jthread thread_;
};

// A TCP connection to 127.0.0.1:port from the loopback address `from` (any address of
// 127.0.0.0/8 will do on Linux, so tests can play several clients); -1 on failure.
inline int connectFrom(uint16_t port, const char* from = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `raw` bytes as they are to 127.0.0.1:port (from the address `from`) and returns
// the answer's status code (0 when none came), so that tests can send paths that a
// client would normalise.
inline int rawRequest(uint16_t port, const std::string& raw, const char* from = "127.0.0.1") {
  int fd = connectFrom(port, from);
  if (fd < 0) return 0;
  (void)!::write(fd, raw.data(), raw.size());
  std::string answer;
  char buf[4096];
  ssize_t n;
  while (answer.find("\r\n") == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, n);
  ::close(fd);
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.")) return 0;
  return std::stoi(answer.substr(9, 3));
}

// The standard Base64 form of `bytes`, with padding (as in a Basic Authorization).
inline std::string base64(std::string_view bytes) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? digits[n & 63] : '=';
  }
  return out;
}

// `text` lower-cased with the escapes a service may echo a request in undone
// (percent-encoding, JSON's \u, C's \x, XML's character references).
inline std::string unescapedLower(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    auto number = [&](std::size_t at, std::size_t len, int base) -> long {
      if (at + len > text.size()) return -1;
      std::string digits(text.substr(at, len));
      char* end = nullptr;
      long v = std::strtol(digits.c_str(), &end, base);
      return end == digits.c_str() + len ? v : -1;
    };
    long v = -1;
    std::size_t used = 1;
    if (text[i] == '%') v = number(i + 1, 2, 16), used = 3;
    if (v < 0 && text.substr(i, 2) == "\\u") v = number(i + 2, 4, 16), used = 6;
    if (v < 0 && text.substr(i, 2) == "\\x") v = number(i + 2, 2, 16), used = 4;
    if (v < 0 && text.substr(i, 3) == "&#x") v = number(i + 3, 2, 16), used = 6;
    if (v < 0 && text.substr(i, 2) == "&#") v = number(i + 2, 3, 10), used = 6;
    if (v < 0) v = static_cast<unsigned char>(text[i]), used = 1;
    out += static_cast<char>(std::tolower(static_cast<int>(v)));
    i += used;
  }
  return out;
}

// The forms in which a service may echo a device key: quoted, escaped, in another
// case, with or without the prefix every key shares, in a failure body longer than
// what is quoted of it.
inline std::vector<std::pair<std::string, std::string>> echoedKeyForms(const std::string& key) {
  const std::string secret = key.substr(3);  // after "qv_"
  auto each = [&](const char* format) {
    std::string out;
    for (unsigned char c : key) out += fmt::format(fmt::runtime(format), static_cast<int>(c));
    return out;
  };
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return {
      {"the Basic credentials", "bad auth quorvane:" + key},
      {"the Basic header", "Authorization: Basic " + testing::base64("quorvane:" + key) + "\r\n"},
      {"twice in a form", "key=" + key + "&again=" + key},
      {"in Base64", "key in base64: " + testing::base64(key)},
      {"without its prefix", "token " + secret + " unknown"},
      {"in upper case", "KEY " + upper},
      {"percent-encoded", "/saves/?k=qv%5F" + secret},
      {"percent-encoded, every byte", "k=" + each("%{:02X}")},
      {"JSON-escaped", R"({"key":"qv\u005f)" + secret + R"("})"},
      {"JSON-escaped, every byte", each("\\u{:04x}")},
      {"XML references", each("&#x{:02x};")},
      {"across the cut of a long body", std::string(api::kMaxFailureBody - 10, '.') + key + std::string(100, '.')},
  };
}

// True when no 12 characters in a row of the key's secret appear in `text`, however
// escaped.
inline bool noKeyIn(std::string_view text, const std::string& key) {
  const std::string plain = unescapedLower(text);
  std::string secret = key.substr(3);
  for (char& c : secret) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::size_t at = 0; at + 12 <= secret.size(); ++at) {
    if (plain.find(secret.substr(at, 12)) != std::string::npos) return false;
  }
  return true;
}


// A free loopback port at the time of the call.
inline uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A child process that runs until the object goes away (then SIGTERM, and wait). Its
// standard output goes to a pipe whose first line firstLine() reads.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::string firstLine() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// True when an executable `rclone` is on the search path.
inline bool haveRclone() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string candidate = std::string(dirs.substr(0, colon)) + "/rclone";
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return false;
}

// A WebDAV server that nobody here wrote: Debian's rclone serving `root` under /saves
// with SHA-256 entity tags and the Basic credentials quorvane / `key`, on a free
// loopback port. ready() tells whether it answered within a few seconds.
class RcloneWebDav {
 public:
  RcloneWebDav(const std::string& root, const std::string& key) {
    std::string addr = "127.0.0.1:" + std::to_string(freePort());
    baseURL_ = "http://" + addr;
    process_ = std::make_unique<Child>(std::vector<std::string>{
        "rclone", "serve", "webdav", "--etag-hash", "sha256", "--baseurl", "/saves", "--addr", addr, "--user",
        "quorvane", "--pass", key, "--config", "/dev/null", root});
    auto probe = api::New(baseURL_, key, std::chrono::seconds(2));
    // Any answer to a listing, even of a missing folder, means it is up.
    ready_ = eventually([&] { return probe.List(Context(), "probe").has_value(); }, std::chrono::seconds(10),
                        std::chrono::milliseconds(50));
  }
  bool ready() const { return ready_; }
  const std::string& baseURL() const { return baseURL_; }

 private:
  std::unique_ptr<Child> process_;
  std::string baseURL_;
  bool ready_ = false;
};

}  // namespace quorvane::testing
