// The Service: the parts of the local service put together, and the routes from a
// request to the part that answers it.
#include "server/server.h"

#include <fcntl.h>

#include <cstring>

#include "base/files.h"
#include "base/sha256.h"
#include "base/text.h"
#include "server/accounts.h"
#include "server/activity.h"
#include "server/history.h"
#include "server/http.h"
#include "server/pairing.h"
#include "server/releases.h"
#include "server/store.h"
#include "server/tls_self_signed.h"

namespace quorvane::server {

namespace {

constexpr std::size_t kMaxRawPath = 4096;
constexpr std::size_t kMaxPemFile = 1 << 20;

bool isStorePath(std::string_view path) { return path == "/saves" || path.starts_with("/saves/"); }

// The path below /saves/ of a store request, decoded; none when it does not decode.
std::optional<SplitPath> storePathOf(std::string_view rawPath) {
  // The path must have passed isStorePath, or substr could start beyond its end. /saves and
  // /saves/ both leave an empty rest, and /saves/a/b leaves a/b.
  std::string_view rest = rawPath.substr(std::string_view("/saves").size());
  if (!rest.empty()) rest.remove_prefix(1);
  return splitPath(rest);
}

// The journal is JSON text, which cannot carry bytes that are not UTF-8: such a name
// can never be stored, and is refused before its body is taken.
bool storableName(const SplitPath& p) { return validUtf8(p.joined()); }

ErrorOr<std::string> readPem(const std::string& path) {
  auto fd = openFile(path, O_RDONLY);
  if (!fd) return fail(fd.error());
  // Asking for one byte more than the limit tells a file of exactly kMaxPemFile bytes, which is
  // accepted, from a longer one, without reading the rest of it.
  auto text = readUpTo(fd->get(), kMaxPemFile + 1, path);
  if (!text) return fail(text.error());
  if (text->size() > kMaxPemFile) return fail(errorf("{} is larger than {} bytes", path, kMaxPemFile));
  return text;
}

}  // namespace

// Owns the parts and is the Handler the HTTP server calls: begin when the headers are in, answer
// after the body. What begin leaves in the request (early, sink, account, device) is all that
// passes between the two. Members are built in the order they are declared, so options has to come
// first, and accounts, store and activity before the parts that are handed them.
struct Service::Impl final : Handler {
  Impl(Options o, bool tls)
      : options(std::move(o)),
        accounts(options.dataDir),
        store(options.dataDir, options.clock),
        pairings(options.dataDir, accounts, options.pairingLifetime, options.pollIntervalSeconds,
                 options.linkRetryWait),
        activity(options.dataDir),
        pages(options.dataDir, accounts, store, activity, options.linkRetryWait, tls) {}

  Options options;
  std::string base;
  OwnCertificate own;
  AccountsCache accounts;
  Store store;
  Pairings pairings;
  DeviceActivity activity;
  AccountPages pages;
  std::unique_ptr<HttpServer> server;  // last: it stops first

  // Store requests are authenticated before their body is read, so that nobody
  // unknown can make the service store anything.
  void begin(Request& r) override {
    // This limit holds for every route, so it stands before the test that lets requests outside
    // the store go on without credentials.
    if (r.rawPath.size() > kMaxRawPath) {
      r.early = text(414, "path too long");
      return;
    }
    if (!isStorePath(r.rawPath)) return;
    // No refusal means that r.account and r.device are now set. Of the accepted requests only a
    // PUT goes on, as it is the one whose body needs a sink.
    r.early = authenticate(r);
    if (r.early || r.method != "PUT") return;
    // A path that does not decode at all is not refused here: storeAnswer gives it a 400 later.
    // Only one that decodes to bytes that are not UTF-8 ends at this point.
    if (auto p = storePathOf(r.rawPath); p && !storableName(*p)) {
      r.early = text(400, "the path is not valid UTF-8 text: nothing was stored");
      return;
    }
    auto length = r.header("Content-Length");
    // A declared length lets an oversized upload be turned down before a temporary upload is begun
    // for it. A number too large for the type comes back from strtoll as the largest value, and so
    // is refused too.
    if (length && std::strtoll(length->c_str(), nullptr, 10) > kMaxUpload) {
      r.early = text(413, "too large");
      return;
    }
    auto upload = store.beginUpload();
    if (!upload) {
      r.early = text(500, upload.error().message());
      return;
    }
    (*upload)->device = r.device.value_or("");
    r.sink = std::move(*upload);
  }

  // Picks the part by path, the store first. The pairing routes check the method here, while the
  // store, the link page, the account pages and the releases are handed the whole request and
  // answer for the method themselves.
  Answer answer(Request& r) override {
    const std::string& path = r.rawPath;
    if (isStorePath(path)) return storeAnswer(r);
    if (path == "/v1/devices/pairings") return r.method == "POST" ? pairings.start(r, base) : text(405, "use POST");
    if (path == "/v1/devices/pairings/poll") return r.method == "POST" ? pairings.poll(r) : text(405, "use POST");
    if (path == "/link") return pairings.linkPage(r);
    if (path == "/plan") return planPage();
    if (AccountPages::handles(path)) return pages.answer(r);
    if (path.starts_with(kReleasesPrefix)) return serveRelease(options.dataDir, r);
    if (path == "/") {
      return html(200, htmlPage("Quorvane (local service)",
                                Html::literal("<p><a href=\"/link\">Link a handheld</a> · "
                                              "<a href=\"/history\">Your saves and devices</a> · "
                                              "<a href=\"/plan\">Plans</a></p>")));
    }
    return text(404, "not found");
  }

  // Returns the refusal, or none once r.account and r.device are filled in. The password of the
  // Basic header is the device key; it is hashed and looked up by digest, because the accounts
  // hold no plain keys. The user name is the same fixed word for every device and tells nothing
  // about the account.
  std::optional<Answer> authenticate(Request& r) {
    auto credentials = r.basicAuth();
    Answer denied = text(401, "unknown device");
    denied.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Quorvane\"");
    // Missing credentials, a wrong user name, an unknown key and a device or account that is
    // turned off all get this same 401, so the answer does not tell them apart.
    if (!credentials || credentials->first != "quorvane" || credentials->second.empty()) return denied;
    std::optional<Answer> refusal;
    auto read = accounts.read([&](const Accounts& a) {
      auto device = a.devices.find(sha256Hex(credentials->second));
      if (device == a.devices.end()) {
        refusal = std::move(denied);
        return;
      }
      auto account = a.accounts.find(device->second.account);
      Switches sw = account == a.accounts.end() ? Switches{} : account->second.switches;
      // The order decides which answer wins when several switches are on: an account that both
      // needs a plan and has its storage full gets 402 for a PUT, not 507. A full storage stops
      // only PUT, so saves can still be listed and fetched.
      if (sw.turnedOff || device->second.turnedOff) {
        refusal = std::move(denied);
      } else if (sw.needsPlan) {
        refusal = text(402, "this account needs a plan");
      } else if (sw.storageFull && r.method == "PUT") {
        refusal = text(507, "storage full");
      } else {
        r.account = device->second.account;
        r.device = deviceIdOf(device->first);
      }
    });
    // When the accounts cannot be read the request is refused with 500, not let through without a
    // check.
    if (!read) return text(500, read.error().message());
    // Noted only for an accepted request: a known device that is refused, for example with 402,
    // does not count as having been in contact.
    if (!refusal && r.device) activity.contacted(*r.device, now());
    return refusal;
  }

  // Runs after the body is in and relies on begin having set r.account and, for a PUT, r.sink. The
  // checks go from the body's size to the path to the account, so a path that does not decode
  // gives 400 whatever the method.
  Answer storeAnswer(Request& r) {
    if (r.bodyTooLarge) return text(413, "too large");
    auto p = storePathOf(r.rawPath);
    if (!p) return text(400, "bad store path");
    if (!r.account) return text(401, "unknown device");  // begin() authenticated
    if (r.method == "PROPFIND") return store.list(*r.account, *p);
    if (r.method == "GET" || r.method == "HEAD") {
      Answer a = store.get(*r.account, *p);
      // Only a GET that delivered content is a download. A HEAD, which carries no body, and
      // answers with another status leave no entry in the activity.
      if (r.method == "GET" && a.status == 200 && r.device) {
        activity.downloaded(*r.account, *r.device, p->joined(), etagOf(a), now());
      }
      return a;
    }
    if (r.method == "PUT") {
      if (!r.sink) return text(500, "no upload");
      // The cast relies on begin, which fills the sink of a store request from store.beginUpload
      // and nothing else. Another kind of sink set there would break it.
      return store.put(*r.account, *p, static_cast<Upload&>(*r.sink));
    }
    Answer a = text(405, "method not allowed");
    a.headers.emplace_back("Allow", "PROPFIND, GET, HEAD, PUT");
    return a;
  }

  // Contacts and downloads take their time from the same clock option that is given to the store,
  // so under a simulated clock they line up with the stored versions.
  std::chrono::system_clock::time_point now() const {
    return options.clock ? options.clock() : std::chrono::system_clock::now();
  }

  // The digest without the quotes that an ETag header puts round it: "ab12" in quotes becomes
  // ab12. An answer without the header, or with a value too short to hold both quotes, gives an
  // empty string.
  static std::string etagOf(const Answer& a) {
    for (const auto& [name, value] : a.headers) {
      if (name == "ETag" && value.size() >= 2) return value.substr(1, value.size() - 2);
    }
    return "";
  }

  static Answer planPage() {
    return html(200, htmlPage("Choose a plan",
                              Html::literal("<p>This local service has no plans to sell. An account whose plan switch "
                                            "is on can be switched back with <code>quorvane-server set --needs-plan "
                                            "off</code>.</p>")));
  }
};

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Running requests call into the other members of Impl, so the server has to stop while they all
// still exist.
Service::~Service() { impl_->server.reset(); }

// Settles the folders and the certificate first, then builds Impl, and starts the server last,
// since requests may arrive from that moment. Any failure on the way returns an error and no
// Service.
ErrorOr<std::unique_ptr<Service>> Service::Start(Options options) {
  if (options.dataDir.empty()) return fail(Error("the data folder is not set"));
  if (auto st = makeDirs(options.dataDir, 0700); !st) return fail(st.error());
  if (auto st = makeDirs(joinPath(options.dataDir, "releases"), 0755); !st) return fail(st.error());

  ServerOptions http;
  http.listen = options.listen;
  http.idleTimeout = options.idleTimeout;
  // True when just one of the two is set. After this check, testing the certificate's name alone
  // is enough to know about both.
  if (options.tlsCertFile.empty() != options.tlsKeyFile.empty()) {
    return fail(Error("HTTPS needs both --tls-cert and --tls-key"));
  }
  if (!options.tlsCertFile.empty()) {
    auto cert = readPem(options.tlsCertFile);
    if (!cert) return fail(cert.error());
    auto key = readPem(options.tlsKeyFile);
    if (!key) return fail(key.error());
    http.tlsCertPem = std::move(*cert);
    http.tlsKeyPem = std::move(*key);
  }
  OwnCertificate own;
  const std::string listenHost = options.listen.substr(0, options.listen.rfind(':'));
  if (options.tlsCertFile.empty() && !isLoopbackHost(listenHost)) {
    // Saves and device keys must not cross a network in plain text.
    auto made = selfSignedCertificate(options.dataDir, hostsToCertify(listenHost, options.publicURL));
    if (!made) return fail(wrap("the certificate for HTTPS", made.error()));
    http.tlsCertPem = std::move(made->certPem);
    http.tlsKeyPem = std::move(made->keyPem);
    own = OwnCertificate{made->certFile, made->fingerprint, made->made, made->missingHosts};
  }
  if (!http.tlsCertPem.empty() && options.publicURL.starts_with("http://")) {
    return fail(errorf("the service speaks HTTPS, but the public address {} starts with http://", options.publicURL));
  }

  // Taken before Impl is built, because the account pages are told in its constructor whether the
  // service speaks HTTPS.
  const bool tls = !http.tlsCertPem.empty();
  auto impl = std::make_unique<Impl>(std::move(options), tls);
  impl->own = std::move(own);
  auto started = HttpServer::Start(http, *impl);
  if (!started) return fail(started.error());
  impl->server = std::move(*started);
  // The options were moved into Impl above, so from there on they must be read through impl.
  const std::string host = impl->options.listen.substr(0, impl->options.listen.rfind(':'));
  impl->base = impl->options.publicURL.empty()
                   ? fmt::format("{}://{}:{}", impl->server->tls() ? "https" : "http", host, impl->server->port())
                   : impl->options.publicURL;
  while (!impl->base.empty() && impl->base.back() == '/') impl->base.pop_back();
  return std::unique_ptr<Service>(new Service(std::move(impl)));
}

std::string Service::baseURL() const { return impl_->base; }
uint16_t Service::port() const { return impl_->server->port(); }
const Service::OwnCertificate& Service::ownCertificate() const { return impl_->own; }
const std::string& Service::dataDir() const { return impl_->options.dataDir; }

Status Service::addAccount(std::string_view account, std::string_view password) {
  // The server:: prefix is needed here and in the next two methods: the bare name would find the
  // member itself and not the free function that changes the data folder.
  return server::addAccount(impl_->options.dataDir, account, password);
}

ErrorOr<std::string> Service::issueKey(std::string_view account, std::string_view deviceName) {
  return server::issueKey(impl_->options.dataDir, account, deviceName);
}

Status Service::setSwitches(std::string_view account, const Switches& switches) {
  return server::setSwitches(impl_->options.dataDir, account, switches);
}

Status Service::claimPairing(std::string_view code, std::string_view account, std::string_view deviceName) {
  // Checked before the pairing is touched, so a bad name cannot use up the code.
  if (!validAccountName(account)) return fail(errorf("bad account name {}", account));
  return impl_->pairings.claim(code, account, deviceName);
}

void Service::setPairingLifetime(std::chrono::milliseconds lifetime) { impl_->pairings.setLifetime(lifetime); }

#ifdef QUORVANE_SERVER_FAULTS
void Service::injectFault(Fault fault) { impl_->server->faults().add(std::move(fault)); }

void Service::clearFaults() { impl_->server->faults().clear(); }
#endif

Status Service::writeReleaseFile(std::string_view relativePath, std::string_view content) {
  return writeRelease(impl_->options.dataDir, relativePath, content);
}

std::vector<Version> Service::versions(std::string_view account, std::string_view path) const {
  return impl_->store.versions(std::string(account), std::string(path));
}

// All or nothing: one blob that cannot be read fails the whole call. A digest that occurs in
// several versions, as after a restore, is read and listed once for each.
ErrorOr<std::vector<std::string>> Service::history(std::string_view account, std::string_view path) const {
  std::vector<std::string> out;
  for (const Version& v : versions(account, path)) {
    auto bytes = impl_->store.readBlob(v.sha256);
    if (!bytes) return fail(bytes.error());
    out.push_back(std::move(*bytes));
  }
  return out;
}

ErrorOr<std::string> Service::content(std::string_view account, std::string_view path) const {
  auto all = versions(account, path);
  if (all.empty()) return fail(errorf("{} has no file {}", account, path));
  // versions runs from oldest to newest, so the last entry is the current one, and only its blob
  // is read.
  return impl_->store.readBlob(all.back().sha256);
}

int Service::requestCount(std::string_view method) const { return impl_->server->requestCount(method); }
int Service::connectionCount() const { return impl_->server->connectionCount(); }

}  // namespace quorvane::server
