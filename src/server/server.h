// A local Quorvane service for tests, demos and self-hosting on a LAN: the save store
// (PROPFIND / GET / PUT under /saves/), device pairing with a /link page, release
// downloads and the /plan page, plus fault injection for tests. It speaks HTTPS when
// given a certificate and its key.
//
// Layout of the data folder (everything survives a restart):
//   accounts.json       accounts, their switches and devices (keys stored as SHA-256)
//   accounts.lock       serialises changes made by the service and by the subcommands
//   store/<account>/journal   one JSON line per stored version: path, digest, size, time,
//                             the sending device (or a restore mark)
//   store/<account>/downloads one JSON line per download: device, path, digest, time
//   tls/                cert.pem and key.pem, made on the first start on a network
//                       address without a certificate of the user's own
//   blobs/<sha256>      contents, by digest (written atomically, shared between versions)
//   releases/           served as /downloads/quorvane-handheld/
// Store paths never become file names: they are keys of the journal, so no request
// can reach a file outside the data folder.
//
// The parts: store.h (the store), pairing.h (pairing and /link), releases.h, faults.h,
// http.h (the HTTP glue), web.h (answers and text helpers), accounts.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::server {

struct Options {
  std::string dataDir;
  // "host:port"; port 0 picks a free one. Only numeric IPv4 addresses.
  std::string listen = "127.0.0.1:0";
  // The address that pages and pairings name; defaults to http://<listen address>.
  std::string publicURL;
  std::chrono::milliseconds pairingLifetime = std::chrono::minutes(10);
  int64_t pollIntervalSeconds = 5;
  // PEM files of the certificate (its chain may follow it) and of its private key:
  // both set, the service speaks HTTPS only. Neither set and a listen address other
  // than loopback: it speaks HTTPS with a self-signed certificate of its own, made in
  // <data>/tls/ on the first start (see tls_self_signed.h).
  std::string tlsCertFile;
  std::string tlsKeyFile;
  // A connection that sends nothing for this long is closed.
  std::chrono::seconds idleTimeout{10};
  // /link and /signin: after a few failed attempts from one address or for one account,
  // the next attempt counts only after this wait, doubled with every further failure.
  std::chrono::milliseconds linkRetryWait{1000};
  // The time stamped on each stored version; absent means the system clock. Tests that
  // simulate time give theirs, so that stored times follow the simulation.
  std::function<std::chrono::system_clock::time_point()> clock = nullptr;
};

// One injected fault. It applies to requests whose method matches (empty: any) and
// whose raw path (before decoding, without the query) starts with pathPrefix; the
// first `after` of them pass untouched, the next one takes the fault, then it is gone.
struct Fault {
  std::string method{};
  std::string pathPrefix{};
  int after = 0;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  int status = 0;                      // answer this status with `body` instead (0: answer normally)
  std::string body{};
  std::string contentType = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers{};  // added to the status answer
  std::optional<std::size_t> cutAfter{};    // break the connection after this many body bytes
  std::optional<std::size_t> stallAfter{};  // after this many body bytes, wait `stall`
  std::chrono::milliseconds stall{0};
  // Carry the request out (an upload is stored), then close the connection without an
  // answer: the client sees a failure for something that happened, as when an answer
  // is lost on the way or comes after the client stopped waiting.
  bool dropAnswer = false;
  // Carry the request out and answer as ever, but without an ETag header: a store that
  // says nothing of the content it keeps.
  bool withoutETag = false;
};

// The account switches that make store requests fail the way a real account can.
struct Switches {
  bool turnedOff = false;    // 401
  bool needsPlan = false;    // 402
  bool storageFull = false;  // 507 on PUT
};

// One stored version of a file.
struct Version {
  std::string sha256;
  int64_t size = 0;
  std::chrono::system_clock::time_point modified;
  // The id of the device whose upload this was (see deviceIdOf); empty for a restore
  // and for versions stored before devices were recorded.
  std::string device;
  // Made by "Make this the current version" on the history page: a copy of an earlier
  // version's content.
  bool restored = false;
};

// An account's data folder, used by the command-line subcommands while a service may
// be running on it (the service picks changes up on its next request).
Status addAccount(const std::string& dataDir, std::string_view account, std::string_view password);
// A fresh API key for a new device of `account` (created without a password if new).
ErrorOr<std::string> issueKey(const std::string& dataDir, std::string_view account, std::string_view deviceName);
Status setSwitches(const std::string& dataDir, std::string_view account, const Switches& switches);

class Service {
 public:
  // Starts serving in background threads.
  static ErrorOr<std::unique_ptr<Service>> Start(Options options);
  ~Service();  // stops serving; waits for running requests
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // "http://127.0.0.1:PORT" ("https://..." with TLS), or the public address; never
  // ending in "/".
  std::string baseURL() const;
  uint16_t port() const;
  // The self-signed certificate in use: its file, its SHA-256 fingerprint, whether it
  // was made by this start, and hosts it fails to name. Empty file when none is in use.
  struct OwnCertificate {
    std::string file;
    std::string fingerprint;
    bool made = false;
    std::vector<std::string> missingHosts;
  };
  const OwnCertificate& ownCertificate() const;
  const std::string& dataDir() const;

  Status addAccount(std::string_view account, std::string_view password);
  ErrorOr<std::string> issueKey(std::string_view account, std::string_view deviceName);
  Status setSwitches(std::string_view account, const Switches& switches);

  // Claims an open pairing for `account` as the /link page does (no password check).
  Status claimPairing(std::string_view code, std::string_view account, std::string_view deviceName);
  void setPairingLifetime(std::chrono::milliseconds lifetime);

  void injectFault(Fault fault);
  void clearFaults();

  // Writes a file below the releases folder (folders created as needed).
  Status writeReleaseFile(std::string_view relativePath, std::string_view content);

  // Every version ever stored at `path` for `account`, oldest first; the last is the
  // current content. Empty when nothing was stored there.
  std::vector<Version> versions(std::string_view account, std::string_view path) const;
  // The contents of those versions, oldest first.
  ErrorOr<std::vector<std::string>> history(std::string_view account, std::string_view path) const;
  // The current content, or a not-found error.
  ErrorOr<std::string> content(std::string_view account, std::string_view path) const;

  // How many requests of each method reached the service so far (for tests that check
  // a client's traffic).
  int requestCount(std::string_view method) const;
  // How many connections clients opened so far.
  int connectionCount() const;

  struct Impl;

 private:
  explicit Service(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::server
