// quorvane-server: the local Quorvane service as a program.
//
//   quorvane-server --listen 127.0.0.1:PORT --data DIR [--public-url URL]
//                       [--pairing-seconds N] [--poll-interval N]
//                       [--tls-cert CERT.pem --tls-key KEY.pem]
//       serves until SIGINT or SIGTERM; the first line on standard output is the base
//       address (PORT 0 picks a free port). With a certificate and its key it speaks
//       HTTPS only; without them on an address other than loopback it speaks HTTPS with
//       a self-signed certificate of its own (<data>/tls/), whose file and SHA-256
//       fingerprint the next lines give.
//   quorvane-server issue-key --data DIR --account NAME [--device NAME]
//       prints a new API key for a device of the account (made if new).
//   quorvane-server add-account --data DIR --account NAME
//       sets the account's password (for the /link page) from the first line of stdin.
//   quorvane-server set --data DIR --account NAME [--turned-off on|off]
//                       [--needs-plan on|off] [--storage-full on|off]
//   quorvane-server install-unit --data DIR --listen HOST:PORT [--public-url URL]
//                       [--tls-cert FILE --tls-key FILE] [--unit-dir DIR]
//       writes quorvane-server.service (into /etc/systemd/system unless --unit-dir)
//       that serves with these options at every boot.
// The subcommands change the data folder only; a service running on it picks the
// change up with its next request, so nothing administrative listens on the network.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "server/accounts.h"
#include "server/server.h"
#include "server/unit.h"

namespace {

using namespace quorvane;

int usage() {
  std::fputs(
      "usage: quorvane-server --listen HOST:PORT --data DIR [--public-url URL] [--pairing-seconds N] "
      "[--poll-interval N] [--tls-cert FILE --tls-key FILE]\n"
      "       quorvane-server issue-key --data DIR --account NAME [--device NAME]\n"
      "       quorvane-server add-account --data DIR --account NAME   (password on stdin)\n"
      "       quorvane-server set --data DIR --account NAME [--turned-off on|off] [--needs-plan on|off] "
      "[--storage-full on|off]\n"
      "       quorvane-server install-unit --data DIR --listen HOST:PORT [--public-url URL] "
      "[--tls-cert FILE --tls-key FILE] [--unit-dir DIR]\n",
      stderr);
  return 2;
}

int failWith(const Error& err) {
  std::fprintf(stderr, "quorvane-server: %s\n", err.message().c_str());
  return 1;
}

// "--name value" pairs; none when an option lacks its value or is not allowed.
std::optional<std::map<std::string, std::string>> parseOptions(int argc, char** argv, int first,
                                                                std::initializer_list<std::string_view> allowed) {
  std::map<std::string, std::string> out;
  for (int i = first; i < argc; i += 2) {
    std::string name = argv[i];
    if (!name.starts_with("--") || i + 1 >= argc) return std::nullopt;
    name = name.substr(2);
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) return std::nullopt;
    out[name] = argv[i + 1];
  }
  return out;
}

std::optional<bool> onOff(const std::string& s) {
  if (s == "on") return true;
  if (s == "off") return false;
  return std::nullopt;
}

int serve(const std::map<std::string, std::string>& opts) {
  if (!opts.contains("listen") || !opts.contains("data")) return usage();
  server::Options options;
  options.listen = opts.at("listen");
  options.dataDir = opts.at("data");
  if (opts.contains("public-url")) options.publicURL = opts.at("public-url");
  if (opts.contains("tls-cert") != opts.contains("tls-key")) return usage();
  if (opts.contains("tls-cert")) {
    options.tlsCertFile = opts.at("tls-cert");
    options.tlsKeyFile = opts.at("tls-key");
  }
  try {
    if (opts.contains("pairing-seconds")) options.pairingLifetime = std::chrono::seconds(std::stol(opts.at("pairing-seconds")));
    if (opts.contains("poll-interval")) options.pollIntervalSeconds = std::stol(opts.at("poll-interval"));
  } catch (const std::exception&) {
    return usage();
  }

  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto service = server::Service::Start(options);
  if (!service) return failWith(service.error());
  std::printf("%s\n", (*service)->baseURL().c_str());
  const auto& own = (*service)->ownCertificate();
  if (!own.file.empty()) {
    std::printf("HTTPS with the self-signed certificate %s (%s)\nSHA-256 fingerprint %s\n", own.file.c_str(),
                own.made ? "made now" : "made at an earlier start", own.fingerprint.c_str());
    for (const std::string& host : own.missingHosts) {
      std::fprintf(stderr,
                   "quorvane-server: the certificate does not name %s: clients that use that name refuse it "
                   "(remove %s's folder to make a new one at the next start)\n",
                   host.c_str(), own.file.c_str());
    }
  }
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stopSignals, &sig);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  if (command.starts_with("--")) {
    auto opts = parseOptions(argc, argv, 1, {"listen", "data", "public-url", "pairing-seconds", "poll-interval", "tls-cert", "tls-key"});
    return opts ? serve(*opts) : usage();
  }
  if (command == "issue-key") {
    auto opts = parseOptions(argc, argv, 2, {"data", "account", "device"});
    if (!opts || !opts->contains("data") || !opts->contains("account")) return usage();
    auto key = server::issueKey(opts->at("data"), opts->at("account"),
                                    opts->contains("device") ? opts->at("device") : "Handheld");
    if (!key) return failWith(key.error());
    std::printf("%s\n", key->c_str());
    return 0;
  }
  if (command == "add-account") {
    auto opts = parseOptions(argc, argv, 2, {"data", "account"});
    if (!opts || !opts->contains("data") || !opts->contains("account")) return usage();
    std::string password;
    std::getline(std::cin, password);
    if (auto st = server::addAccount(opts->at("data"), opts->at("account"), password); !st) return failWith(st.error());
    return 0;
  }
  if (command == "set") {
    auto opts = parseOptions(argc, argv, 2, {"data", "account", "turned-off", "needs-plan", "storage-full"});
    if (!opts || !opts->contains("data") || !opts->contains("account")) return usage();
    auto accounts = server::loadAccounts(opts->at("data"));
    if (!accounts) return failWith(accounts.error());
    auto it = accounts->accounts.find(opts->at("account"));
    if (it == accounts->accounts.end()) return failWith(errorf("no account {}", opts->at("account")));
    server::Switches sw = it->second.switches;
    for (auto [name, field] : {std::pair{"turned-off", &sw.turnedOff}, std::pair{"needs-plan", &sw.needsPlan},
                               std::pair{"storage-full", &sw.storageFull}}) {
      if (!opts->contains(name)) continue;
      auto v = onOff(opts->at(name));
      if (!v) return usage();
      *field = *v;
    }
    if (auto st = server::setSwitches(opts->at("data"), opts->at("account"), sw); !st) return failWith(st.error());
    return 0;
  }
  if (command == "install-unit") {
    auto opts = parseOptions(argc, argv, 2, {"data", "listen", "public-url", "tls-cert", "tls-key", "unit-dir"});
    if (!opts || !opts->contains("data") || !opts->contains("listen")) return usage();
    if (opts->contains("tls-cert") != opts->contains("tls-key")) return usage();
    auto get = [&](const char* name) { return opts->contains(name) ? opts->at(name) : std::string(); };
    auto exe = server::runningExecutable();
    if (!exe) return failWith(exe.error());
    server::UnitSettings settings{*exe, get("data"), get("listen"), get("public-url"), get("tls-cert"), get("tls-key")};
    const std::string folder = opts->contains("unit-dir") ? opts->at("unit-dir") : std::string(server::kSystemUnitFolder);
    auto written = server::writeUnit(folder, settings);
    if (!written) return failWith(written.error());
    std::printf("wrote %s\nstart it now and at every boot with: systemctl daemon-reload && systemctl enable --now %s\n",
                written->c_str(), std::string(server::kUnitName).c_str());
    return 0;
  }
  return usage();
}
