// What every part of the local service shares: the answer to a request and the small
// text helpers of the web (markup, dates, paths, pages).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"  // percentDecode, which the paths here go through
#include "base/unique_fd.h"
#include "server/html.h"

namespace quorvane::server {

// The answer to one request.
struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  UniqueFd file;  // sent instead of body when valid
  uint64_t fileSize = 0;
};

// A plain-text answer: the message and a newline.
Answer text(int status, std::string_view message);
Answer json(int status, const nlohmann::json& value);
Answer html(int status, const Html& page);

// For XML texts and HTML alike (a page's text goes through Html, html.h).
std::string markupEscape(std::string_view s);

// "Tue, 03 Jun 2025 18:04:11 GMT".
std::string httpDate(std::chrono::system_clock::time_point t);
// "2025-06-03T18:04:11Z".
std::string isoTime(std::chrono::system_clock::time_point t);

// A store or release path as sent, split into decoded segments.
struct SplitPath {
  std::vector<std::string> segments;
  bool trailingSlash = false;
  std::string joined() const;
};

// Refuses bad escapes, empty, "." and ".." segments, and segments that decode to "/"
// or NUL, so that what a path names never depends on how it was encoded.
std::optional<SplitPath> splitPath(std::string_view raw);

// A small complete HTML page.
Html htmlPage(std::string_view title, const Html& body);

}  // namespace quorvane::server
