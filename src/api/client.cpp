#include "api/client.h"

#include <curl/curl.h>

#include <algorithm>

#include <strings.h>

#include <cstring>

#include "api/listing.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "base/text.h"

namespace quorvane::api {

namespace {

constexpr std::string_view kStoreUser = "quorvane";

// The start of a failure answer's body, kMaxFailureBody bytes of it, without the device
// key `key`. What arrived before a read failure still counts. The key is removed before
// the cut, so that one that straddles it is not quoted in part.
std::string readFailureBody(Body& body, std::string_view key) {
  const std::size_t limit = kMaxFailureBody + keyEchoMargin(key);
  std::string text;
  char buf[4096];
  while (text.size() < limit) {
    auto n = body.read(std::span<char>(buf, std::min(sizeof buf, limit - text.size())));
    if (!n || *n == 0) break;
    text.append(buf, *n);
  }
  return withoutKey(text, key, kMaxFailureBody);
}


// ---- pairing answers ---------------------------------------------------------------

const char* jsonKind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::null: return "null";
    default: return "number";
  }
}

Error wrongType(std::string_view member, const nlohmann::json& v, std::string_view want) {
  return errorf("json: cannot read {} {} into a member of type {}", jsonKind(v), quote(member), want);
}

// The answer must be an object (null reads as an empty one); members it lacks or that
// are null leave the field as it is.
Status expectObject(const nlohmann::json& answer) {
  if (answer.is_object() || answer.is_null()) return {};
  return fail(errorf("json: cannot read {} into an object", jsonKind(answer)));
}

Status readText(const nlohmann::json& obj, std::string_view member, std::string& out) {
  if (!obj.is_object()) return {};
  auto it = obj.find(member);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(wrongType(member, *it, "string"));
  out = it->get<std::string>();
  return {};
}

Status readInt(const nlohmann::json& obj, std::string_view member, int64_t& out) {
  if (!obj.is_object()) return {};
  auto it = obj.find(member);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
    out = it->get<int64_t>();
    return {};
  }
  return fail(wrongType(member, *it, "int64"));
}

}  // namespace

// ---- dates ---------------------------------------------------------------------------

namespace {

// Time counts nanoseconds in 64 bits: about 292 years either side of 1970. A date
// beyond that would overflow the conversion; it is no date at all.
std::optional<Time> timeFromSeconds(int64_t t) {
  constexpr auto limit = std::chrono::duration_cast<std::chrono::seconds>(Time::duration::max()).count();
  if (t > limit || t < -limit) return std::nullopt;
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(t)));
}

}  // namespace

std::optional<Time> parseHTTPDate(std::string_view text) {
  if (text.empty() || text.size() > 128 || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string input(text);
  time_t t = curl_getdate(input.c_str(), nullptr);
  if (t == -1) return std::nullopt;
  return timeFromSeconds(t);
}

Time RemoteFile::modified() const { return parseHTTPDate(LastModified).value_or(Time{}); }

// ---- the client -----------------------------------------------------------------------

Client New(std::string_view baseURL, std::string_view token) { return New(baseURL, token, kDefaultTimeout); }

Client New(std::string_view baseURL, std::string_view token, std::chrono::milliseconds timeout) {
  Client c;
  c.BaseURL = std::string(trimTrailingSlashes(baseURL));
  c.Token = std::string(token);
  c.HTTP = std::make_shared<const HttpClient>(timeout);
  return c;
}

HttpRequest Client::request(std::string_view method, std::string_view path, std::optional<std::string_view> body) const {
  HttpRequest req;
  req.method = std::string(method);
  req.url = BaseURL + "/saves/" + escapePath(path);
  req.body = body;
  req.auth = BasicAuth{std::string(kStoreUser), Token};
  // A followed PUT would go on without its body and store an empty save; one to
  // another host would lose the credentials and read as a device turned off.
  req.followRedirects = false;
  // The content itself, never a compressed form of it: what is written on the card and
  // compared with the listing's hash must be the save's own bytes.
  req.headers.emplace_back("Accept-Encoding", "identity");
  return req;
}

ErrorOr<HttpResponse> Client::doRequest(const Context& ctx, HttpRequest req) const {
  auto response = HTTP->send(ctx, std::move(req));
  if (!response) return fail(response.error());
  if (response->status < 300) return response;

  std::string body = readFailureBody(*response->body, Token);
  int status = response->status;
  response->body.reset();
  switch (status) {
    case 401: return fail(ErrTurnedOff);
    case 402: return fail(ErrNeedsPlan);
    case 507: return fail(ErrStorageFull);
    default: return fail(statusError(status, std::move(body), redacted(response->location), Token));
  }
}

ErrorOr<Listing> Client::List(const Context& ctx, std::string_view folder) const {
  HttpRequest req = request("PROPFIND", std::string(folder) + "/", std::nullopt);
  req.headers.emplace_back("Depth", "1");
  auto response = doRequest(ctx, std::move(req));
  if (!response) {
    const StatusError* se = response.error().as<StatusError>();
    if (se != nullptr && se->Code == 404) return Listing{};
    return fail(response.error());
  }
  std::string base(trimTrailingSlashes("/saves/" + escapePath(folder)));
  auto listing = readListing(*response->body, folder, base, kMaxListingBody, Token);
  response->body.reset();
  if (!listing) return fail(wrap("reading the save list", listing.error()));
  return listing;
}

ErrorOr<std::unique_ptr<Body>> Client::Download(const Context& ctx, std::string_view path) const {
  auto response = doRequest(ctx, request("GET", path, std::nullopt));
  if (!response) return fail(response.error());
  const std::string& encoding = response->contentEncoding;
  if (!encoding.empty() && strcasecmp(encoding.c_str(), "identity") != 0) {
    return fail(errorf("Quorvane sent the save encoded as {}, which was not asked for", quote(redacted(encoding))));
  }
  return std::move(response->body);
}

Status Client::Upload(const Context& ctx, std::string_view path, std::string_view content) const {
  auto response = doRequest(ctx, request("PUT", path, content));
  if (!response) return fail(response.error());
  return confirmStored(ctx, path, *response, sha256Hex(content));
}

ErrorOr<std::string> Client::storedHash(const Context& ctx, std::string_view path) const {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return fail(errorf("{} is not in a folder of the store", quote(path)));
  const std::string_view folder = path.substr(0, slash);
  HttpRequest req = request("PROPFIND", path, std::nullopt);
  req.headers.emplace_back("Depth", "0");
  auto response = doRequest(ctx, std::move(req));
  if (!response) return fail(response.error());
  auto listing = readListing(*response->body, folder, "/saves/" + escapePath(folder), kMaxListingBody, Token);
  response->body.reset();
  if (!listing) return fail(wrap("reading the save list", listing.error()));
  for (const RemoteFile& file : listing->files) {
    if (file.Path == path) return file.SHA256;
  }
  return fail(errorf("the store's answer does not list {}", quote(path)));
}

Status Client::confirmStored(const Context& ctx, std::string_view path, const HttpResponse& answer,
                             std::string_view sentHash) const {
  if (sentHash.empty()) return {};
  std::string held = answer.etag;
  if (held.empty()) {
    // A store that says nothing of what it kept may have kept nothing: what it lists is
    // its word for what it holds.
    auto listed = storedHash(ctx, path);
    if (!listed) {
      return fail(wrap(fmt::format("Quorvane answered {} without an ETag, and what it holds could not be read; the "
                                   "save was not recorded as sent",
                                   answer.status),
                       listed.error()));
    }
    if (listed->empty()) {
      return fail(errorf("Quorvane answered {} without an ETag and lists the save without one; the save was not "
                         "recorded as sent",
                         answer.status));
    }
    held = std::move(*listed);
  }
  if (hashOfETag(held) == sentHash) return {};
  return fail(errorf("Quorvane answered {} but holds other content (ETag {}); the save was not recorded as sent",
                     answer.status, quote(redacted(held))));
}

Status Client::Upload(const Context& ctx, std::string_view path, BodySource source) const {
  HttpRequest req = request("PUT", path, std::nullopt);
  const std::string sentHash = source.sha256;
  req.source = std::move(source);
  auto response = doRequest(ctx, std::move(req));
  if (!response) return fail(response.error());
  return confirmStored(ctx, path, *response, sentHash);
}

ErrorOr<nlohmann::json> Client::postJSON(const Context& ctx, std::string_view path, const nlohmann::json& body) const {
  HttpRequest req;
  req.method = "POST";
  req.url = BaseURL + std::string(path);
  req.headers.emplace_back("Content-Type", "application/json");
  const std::string json = body.dump();
  req.body = json;
  // No credentials go with these, so a redirect loses nothing; and the service may
  // move its pairing pages.
  req.followRedirects = true;
  auto response = HTTP->send(ctx, std::move(req));
  if (!response) return fail(response.error());

  if (response->status >= 300) {
    std::string text = readFailureBody(*response->body, Token);
    response->body.reset();
    return fail(statusError(response->status, std::move(text), redacted(response->location), Token));
  }
  auto text = readAtMost(*response->body, kMaxJSONBody + 1);
  response->body.reset();
  if (!text) return fail(text.error());
  if (text->size() > kMaxJSONBody) return fail(errorf("the answer is larger than {} bytes", kMaxJSONBody));
  // The reader's own messages quote what it read, and a pairing answer carries the
  // device key the client does not know yet: only where the answer broke is told.
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) return fail(errorf("the answer is not JSON ({} bytes)", text->size()));
  return parsed;
}

ErrorOr<Pairing> Client::StartPairing(const Context& ctx) const {
  auto answer = postJSON(ctx, "/v1/devices/pairings", {{"platform", "quorvane_handheld"}});
  if (!answer) return fail(answer.error());
  Pairing p;
  Status st = expectObject(*answer);
  if (st) st = readText(*answer, "code", p.Code);
  if (st) st = readText(*answer, "pollToken", p.PollToken);
  if (st) st = readText(*answer, "verificationUrl", p.VerificationURL);
  if (st) st = readText(*answer, "expiresAt", p.ExpiresAt);
  if (st) st = readInt(*answer, "intervalSeconds", p.IntervalSeconds);
  if (!st) return fail(st.error());
  return p;
}

ErrorOr<std::optional<Claimed>> Client::PollPairing(const Context& ctx, std::string_view pollToken) const {
  auto answer = postJSON(ctx, "/v1/devices/pairings/poll", {{"pollToken", pollToken}});
  if (!answer) {
    const StatusError* se = answer.error().as<StatusError>();
    if (se != nullptr && se->Code == 404) return fail(ErrCodeExpired);
    return fail(answer.error());
  }
  std::string status;
  Claimed claimed;
  Status st = expectObject(*answer);
  if (st) st = readText(*answer, "status", status);
  if (st) st = readText(*answer, "apiKey", claimed.Token);
  if (st && answer->is_object()) {
    auto device = answer->find("device");
    if (device != answer->end() && !device->is_null()) {
      if (!device->is_object()) {
        st = fail(wrongType("device", *device, "object"));
      } else {
        st = readText(*device, "name", claimed.DeviceName);
      }
    }
  }
  if (!st) return fail(st.error());
  if (status != "claimed") return std::optional<Claimed>();
  return std::optional<Claimed>(std::move(claimed));
}

}  // namespace quorvane::api
