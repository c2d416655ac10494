#include "api/client.h"

#include <locale.h>
#include <time.h>

#include <charconv>
#include <cstring>

#include <pugixml.hpp>

#include "base/quote.h"

namespace quorvane::api {

namespace {

constexpr std::string_view kStoreUser = "quorvane";

bool keptAsIs(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each %XX becomes its byte; "+" stays "+". None when a "%" lacks two hex digits.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The start of a failure answer's body. What arrived before a read failure still counts.
std::string readFailureBody(Body& body) {
  std::string text;
  char buf[kMaxFailureBody];
  while (text.size() < kMaxFailureBody) {
    auto n = body.read(std::span<char>(buf, kMaxFailureBody - text.size()));
    if (!n || *n == 0) break;
    text.append(buf, *n);
  }
  return text;
}

// ---- the listing -------------------------------------------------------------------

std::string_view localName(const pugi::xml_node& node) {
  std::string_view name = node.name();
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The element's own character data (text and CDATA children), entities decoded,
// white space kept.
std::string ownText(const pugi::xml_node& node) {
  std::string text;
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return text;
}

struct Entry {
  std::string href;
  std::optional<std::string> length, etag, modified;
  bool collection = false;
};

// The properties of all propstat blocks, merged: later texts replace earlier ones.
void readProperties(const pugi::xml_node& response, Entry& entry) {
  for (pugi::xml_node propstat : response.children()) {
    if (localName(propstat) != "propstat") continue;
    for (pugi::xml_node prop : propstat.children()) {
      if (localName(prop) != "prop") continue;
      for (pugi::xml_node p : prop.children()) {
        std::string_view name = localName(p);
        if (name == "getcontentlength") {
          entry.length = ownText(p);
        } else if (name == "getetag") {
          entry.etag = ownText(p);
        } else if (name == "getlastmodified") {
          entry.modified = ownText(p);
        } else if (name == "resourcetype") {
          for (pugi::xml_node kind : p.children()) {
            if (localName(kind) == "collection") entry.collection = true;
          }
        }
      }
    }
  }
}

Result<int64_t> parseContentLength(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\f\v";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return 0;
  std::string_view s = text.substr(first, text.find_last_not_of(space) - first + 1);
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars takes a leading "-" but not "+"; a second sign ("+-5") is still refused.
  if (ec != std::errc() || end != digits.data() + digits.size() || (digits.size() < s.size() && digits.front() == '-')) {
    return fail(errorf("getcontentlength {} is not a decimal integer", quote(s)));
  }
  return value;
}

std::string stripQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// A name that a caller could not safely use as one path segment.
bool unusableName(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos;
}

Result<Listing> parseListing(std::string_view xml, std::string_view folder, std::string_view base) {
  pugi::xml_document doc;
  // No DOCTYPE processing (pugixml never expands declared entities), white-space-only
  // texts kept so element texts stand exactly as sent.
  unsigned options = pugi::parse_default | pugi::parse_ws_pcdata;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), options, pugi::encoding_utf8);
  if (!parsed) {
    if (parsed.status == pugi::status_no_document_element) return fail(Error("unexpected end of input"));
    return fail(errorf("XML error at byte {}: {}", parsed.offset, parsed.description()));
  }
  pugi::xml_node root = doc.document_element();

  std::vector<Entry> entries;
  for (pugi::xml_node response : root.children()) {
    if (localName(response) != "response") continue;
    Entry entry;
    for (pugi::xml_node href : response.children()) {
      if (localName(href) == "href") entry.href = ownText(href);
    }
    readProperties(response, entry);
    entries.push_back(std::move(entry));
  }

  // Reading the document fails as a whole on a bad length, as a decoder of the whole
  // answer would, before any entry is looked at.
  std::vector<int64_t> sizes;
  sizes.reserve(entries.size());
  for (const Entry& entry : entries) {
    auto size = entry.length ? parseContentLength(*entry.length) : Result<int64_t>(0);
    if (!size) return fail(size.error());
    sizes.push_back(*size);
  }

  Listing listing;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    auto decoded = percentDecode(entry.href);
    if (!decoded) continue;
    if (trimTrailingSlashes(entry.href) == base) continue;  // the folder itself
    std::string_view trimmed = trimTrailingSlashes(*decoded);
    std::string_view name = trimmed.substr(trimmed.rfind('/') == std::string_view::npos ? 0 : trimmed.rfind('/') + 1);
    // Path is a key that callers also turn into local file names: keep it to one plain
    // segment below the listed folder.
    if (unusableName(name)) continue;
    std::string path = fmt::format("{}/{}", folder, name);
    if (entry.collection) {
      listing.folders.push_back(std::move(path));
      continue;
    }
    RemoteFile file;
    file.Path = std::move(path);
    file.Size = sizes[i];
    file.SHA256 = entry.etag ? stripQuotes(*entry.etag) : std::string();
    if (entry.modified) file.Modified = parseHTTPDate(*entry.modified).value_or(Time{});
    listing.files.push_back(std::move(file));
  }
  return listing;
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

std::optional<Time> parseHTTPDate(std::string_view text) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string input(text);
  if (input.find('\0') != std::string::npos) return std::nullopt;

  // strptime alone is too lenient (it skips white space and takes one-digit fields), so
  // a form counts only when formatting the result again gives back the same text.
  struct Form {
    const char* layout;
    bool zoneFollows;  // RFC 850 ends in a zone abbreviation of its own
  };
  static constexpr Form forms[] = {
      {"%a, %d %b %Y %H:%M:%S GMT", false},
      {"%A, %d-%b-%y %H:%M:%S", true},
      {"%a %b %e %H:%M:%S %Y", false},
  };
  for (const Form& form : forms) {
    std::string body = input;
    if (form.zoneFollows) {
      auto space = body.rfind(' ');
      if (space == std::string::npos) continue;
      std::string_view zone = std::string_view(body).substr(space + 1);
      bool letters = zone.size() >= 3 && zone.size() <= 5 &&
                     zone.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string_view::npos;
      if (!letters) continue;
      body.resize(space);
    }
    struct tm tm {};
    const char* end = strptime_l(body.c_str(), form.layout, &tm, cLocale);
    if (end == nullptr || *end != '\0') continue;
    char again[96];
    std::size_t n = strftime_l(again, sizeof again, form.layout, &tm, cLocale);
    if (n == 0 || std::string_view(again, n) != body) continue;
    static constexpr int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int year = tm.tm_year + 1900;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (tm.tm_mday > days[tm.tm_mon] || (tm.tm_mon == 1 && tm.tm_mday == 29 && !leap)) continue;
    if (tm.tm_sec > 59) continue;
    time_t t = timegm(&tm);
    return std::chrono::system_clock::from_time_t(t);
  }
  return std::nullopt;
}

// ---- the client -----------------------------------------------------------------------

std::string escapePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size() * 3);
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    // "/" separates the segments and is the only byte kept outside the set.
    if (c == '/' || keptAsIs(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

Client New(std::string_view baseURL, std::string_view token) { return New(baseURL, token, kDefaultTimeout); }

Client New(std::string_view baseURL, std::string_view token, std::chrono::milliseconds timeout) {
  Client c;
  c.BaseURL = std::string(trimTrailingSlashes(baseURL));
  c.Token = std::string(token);
  c.HTTP = std::make_shared<const HttpClient>(timeout);
  return c;
}

HttpRequest Client::request(std::string_view method, std::string_view path, std::optional<std::string> body) const {
  HttpRequest req;
  req.method = std::string(method);
  req.url = BaseURL + "/saves/" + escapePath(path);
  req.body = std::move(body);
  req.auth = BasicAuth{std::string(kStoreUser), Token};
  return req;
}

Result<HttpResponse> Client::doRequest(const Context& ctx, HttpRequest req) const {
  auto response = HTTP->send(ctx, std::move(req));
  if (!response) return fail(response.error());
  if (response->status < 300) return response;

  std::string body = readFailureBody(*response->body);
  int status = response->status;
  response->body.reset();
  switch (status) {
    case 401: return fail(ErrTurnedOff);
    case 402: return fail(ErrNeedsPlan);
    case 507: return fail(ErrStorageFull);
    default: return fail(statusError(status, std::move(body)));
  }
}

Result<Listing> Client::List(const Context& ctx, std::string_view folder) const {
  HttpRequest req = request("PROPFIND", std::string(folder) + "/", std::nullopt);
  req.headers.emplace_back("Depth", "1");
  auto response = doRequest(ctx, std::move(req));
  if (!response) {
    const StatusError* se = response.error().as<StatusError>();
    if (se != nullptr && se->Code == 404) return Listing{};
    return fail(response.error());
  }
  auto xml = readAtMost(*response->body, kMaxListingBody + 1);
  response->body.reset();
  if (!xml) return fail(wrap("reading the save list", xml.error()));
  if (xml->size() > kMaxListingBody) {
    return fail(wrap("reading the save list", errorf("the listing is larger than {} bytes", kMaxListingBody)));
  }
  std::string base(trimTrailingSlashes("/saves/" + escapePath(folder)));
  auto listing = parseListing(*xml, folder, base);
  if (!listing) return fail(wrap("reading the save list", listing.error()));
  return listing;
}

Result<std::unique_ptr<Body>> Client::Download(const Context& ctx, std::string_view path) const {
  auto response = doRequest(ctx, request("GET", path, std::nullopt));
  if (!response) return fail(response.error());
  return std::move(response->body);
}

Status Client::Upload(const Context& ctx, std::string_view path, std::string_view content) const {
  auto response = doRequest(ctx, request("PUT", path, std::string(content)));
  if (!response) return fail(response.error());
  return {};
}

Result<nlohmann::json> Client::postJSON(const Context& ctx, std::string_view path, const nlohmann::json& body) const {
  HttpRequest req;
  req.method = "POST";
  req.url = BaseURL + std::string(path);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = body.dump();
  auto response = HTTP->send(ctx, std::move(req));
  if (!response) return fail(response.error());

  if (response->status >= 300) {
    std::string text = readFailureBody(*response->body);
    response->body.reset();
    return fail(statusError(response->status, std::move(text)));
  }
  auto text = readAtMost(*response->body, kMaxJSONBody + 1);
  response->body.reset();
  if (!text) return fail(text.error());
  if (text->size() > kMaxJSONBody) return fail(errorf("the answer is larger than {} bytes", kMaxJSONBody));
  try {
    return nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(e.what()));
  }
}

Result<Pairing> Client::StartPairing(const Context& ctx) const {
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

Result<std::optional<Claimed>> Client::PollPairing(const Context& ctx, std::string_view pollToken) const {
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
