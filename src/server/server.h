// The self-hosted Quorvane server, for one household's devices on a LAN, for demos and
// for tests: the save store (PROPFIND / GET / PUT under /saves/), device pairing with a
// /link page, the account pages, release downloads and the /plan page. It speaks HTTPS
// when given a certificate and its key. Fault injection exists only in the test build
// (quorvane_server_testing, see faults.h).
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
// The parts: store.h (the store), pairing.h (pairing and /link), history.h (the account
// pages), releases.h, accounts.h, http.h (the HTTP glue) and request.h (one request),
// web.h (answers and text helpers), html.h (pages), faults.h (tests only).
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
#include "server/accounts.h"
#include "server/records.h"
#ifdef QUORVANE_SERVER_FAULTS
#include "server/faults.h"
#endif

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

#ifdef QUORVANE_SERVER_FAULTS
  // Test build only: the next request that `fault` matches takes it (see Fault).
  void injectFault(Fault fault);
  void clearFaults();
#endif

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
