// One HTTP request as the server's parts see it, from its headers to its answer, and
// the Handler that gives the answer. libmicrohttpd parses it; the parts read headers,
// query arguments, cookies and forms through it.
#pragma once

#include <microhttpd.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/web.h"

namespace quorvane::server {

// Where a large request body goes as it arrives (a store upload).
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual void consume(std::string_view chunk) = 0;
};

inline constexpr std::size_t kMaxSmallBody = 64 * 1024;

// One request in progress.
struct Request {
  MHD_Connection* connection = nullptr;
  std::string method;
  std::string rawPath;        // as sent, before any decoding, without the query
  std::string clientAddress;  // numeric
  std::string body;           // small bodies (JSON, forms, PROPFIND), up to kMaxSmallBody
  bool bodyTooLarge = false;
  std::unique_ptr<BodySink> sink;      // set by Handler::begin to take the body instead
  std::optional<Answer> early;         // a refusal decided before the body arrived
  std::optional<std::string> account;  // the store account, once its credentials checked out
  std::optional<std::string> device;   // and the id of the device whose key it was

  std::optional<std::string> header(const char* name) const;
  std::optional<std::string> queryArgument(const char* name) const;
  // The value of the cookie `name` in the request's Cookie header; none when absent.
  std::optional<std::string> cookie(const char* name) const;
  // The user name and password of a Basic Authorization header.
  std::optional<std::pair<std::string, std::string>> basicAuth() const;
  // The fields of a form body (application/x-www-form-urlencoded, as the pages' forms
  // send it), decoded; a field named twice keeps its last value. Empty for a body of
  // another type, one that is too large, and fields without a name.
  std::map<std::string, std::string> form() const;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // The request line and headers are in: refuse early (r.early) or set r.sink.
  virtual void begin(Request& r) = 0;
  // The whole body is in.
  virtual Answer answer(Request& r) = 0;
};

}  // namespace quorvane::server
