// What the rest of the program needs to know of the service's save store: the listing
// entry and the errors that stand for states of the user's account.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::api {

using Time = std::chrono::system_clock::time_point;

// One file of a folder listing.
struct RemoteFile {
  std::string Path;    // "<folder>/<name>", percent-decoded, e.g. "gba/Star Quest (USA).srm"
  int64_t Size = 0;    // getcontentlength; 0 when missing or empty
  std::string SHA256;  // getetag without leading and trailing double quotes
  // getlastmodified as the service wrote it ("Sun, 06 Nov 1994 08:49:37 GMT"); empty
  // when missing. Kept as text: only a conflict asks for the date, so a pass reads
  // none of the thousands a listing holds unless one is needed.
  std::string LastModified;

  // LastModified read as an HTTP date (parseHTTPDate); Time{} when missing or unreadable.
  Time modified() const;
};

// What a folder listing holds: its files and the paths of its sub-folders
// ("<folder>/<name>"), both in the order the answer gave them.
struct Listing {
  std::vector<RemoteFile> files;
  std::vector<std::string> folders;
};

// 401 on a store request: "this device was turned off on the website".
extern const Error ErrTurnedOff;
// 402 on a store request: "Quorvane needs a plan".
extern const Error ErrNeedsPlan;
// 507 on a store request: "your saves use all of your plan's storage".
extern const Error ErrStorageFull;
// 404 on a pairing poll: "the code expired".
extern const Error ErrCodeExpired;

// The payload of an error for an unexpected answer status; find it with
// err.as<StatusError>(). Its message is "Quorvane answered <Code>: <Body trimmed>", and
// for an answer with a Location (a redirect the client did not follow)
// "Quorvane answered <Code> with Location "<Location>": <Body trimmed>".
struct StatusError {
  int Code = 0;
  std::string Body;      // the first 4096 bytes of the answer's body, the device key removed
  std::string Location;  // the answer's Location header, the device key removed; may be empty
};

// A new error carrying StatusError{code, body, location}. The texts are taken as they
// are: callers remove the device key `key` first (withoutKey); the message is cleared of
// it once more after the Location is quoted.
Error statusError(int code, std::string body, std::string location = {}, std::string_view key = {});

// What stands in a service's text where the device key was.
inline constexpr std::string_view kKeyRemoved = "[device key removed]";

// `text` with every form of the device key `key` replaced by kKeyRemoved, so that a
// service that echoes a request never puts the key into a log, a screen or a message:
// the key's secret (all of it but the "qv_" every key starts with) in any letter case,
// and the Base64 forms of the key and of the Basic credentials made of it
// ("quorvane:<key>"); any of their characters may be percent-encoded, escaped as JSON,
// C or an XML character reference does. An empty key removes nothing.
//
// Only the text before byte `keep` is kept, a key that starts there removed whole: to
// quote the start of a text, hand it over with keyEchoMargin(key) bytes more than are
// kept, and no key is cut in two by the cut.
std::string withoutKey(std::string_view text, std::string_view key, std::size_t keep = std::string_view::npos);

// How many bytes a form of `key` that withoutKey removes can take at most.
std::size_t keyEchoMargin(std::string_view key);

// The content hash that an ETag of the store stands for: the tag without its leading
// and trailing double quotes.
std::string hashOfETag(std::string_view etag);

}  // namespace quorvane::api
