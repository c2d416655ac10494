/*
 * Builds answers of the usual kinds and converts text, times and paths between their web form and
 * the one used inside. splitPath checks and decodes a request's path, and joined turns the result
 * into the key under which the store looks files up.
 */
#include "server/web.h"

#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace quorvane::server {

namespace {

// The calendar fields of `t` in UTC. (fmt would format a system_clock time point in the
// local zone, which neither an HTTP date nor an ISO time with "Z" may be.)
std::tm utc(std::chrono::system_clock::time_point t) { return fmt::gmtime(std::chrono::system_clock::to_time_t(t)); }

}  // namespace

Answer text(int status, std::string_view message) {
  Answer a;
  a.status = status;
  // The newline is added to an empty message too, so a caller that needs an empty body has to
  // clear it.
  a.body = std::string(message) + "\n";
  return a;
}

Answer json(int status, const nlohmann::json& value) {
  Answer a;
  a.status = status;
  a.body = value.dump();
  a.contentType = "application/json";
  return a;
}

Answer html(int status, const Html& page) {
  Answer a;
  a.status = status;
  a.body = page.str();
  a.contentType = "text/html; charset=utf-8";
  return a;
}


// Works one character at a time into a new string, so the "&" of an escape it has added is not
// escaped again: "a<b" becomes "a&lt;b".
std::string markupEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string httpDate(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", utc(t));
}

std::string isoTime(std::chrono::system_clock::time_point t) { return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", utc(t)); }

// splitPath lets no empty segment through, so an empty `s` means that the first segment is still
// to come. Without segments the result is "", the store's root.
std::string SplitPath::joined() const {
  std::string s;
  for (const auto& seg : segments) {
    if (!s.empty()) s += '/';
    s += seg;
  }
  return s;
}

std::optional<SplitPath> splitPath(std::string_view raw) {
  SplitPath p;
  if (raw.empty()) return p;
  if (raw.back() == '/') {
    p.trailingSlash = true;
    // Only one slash is taken off: "a/" names the folder "a", while "a//" leaves "a/", whose empty
    // last segment is refused.
    raw.remove_suffix(1);
    if (raw.empty()) return p;
  }
  std::size_t start = 0;
  while (true) {
    auto slash = raw.find('/', start);
    std::string_view seg = raw.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Decoded only after the split, so an escaped slash cannot add a level: "a%2Fb" is one
    // segment, decodes to "a/b" and is refused.
    auto decoded = percentDecode(seg, false);
    if (!decoded || decoded->empty() || *decoded == "." || *decoded == ".." ||
        decoded->find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      return std::nullopt;
    }
    p.segments.push_back(std::move(*decoded));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return p;
}

Html htmlPage(std::string_view title, const Html& body) {
  // The doubled braces in the style sheet come out as single ones; {0} puts the title into both
  // the head and the heading.
  return htmlf(
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>{0}</title><style>body{{font-family:sans-serif;max-width:32em;margin:2em auto;padding:0 1em}}"
      "label{{display:block;margin:.8em 0}}input{{font-size:1.2em;width:100%}}</style></head>"
      "<body><h1>{0}</h1>\n{1}\n</body></html>\n",
      title, body);
}

}  // namespace quorvane::server
