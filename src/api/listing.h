// The reader of a store listing (a WebDAV multistatus answer), fed as the answer
// arrives: only the entries it keeps are held, never the whole answer or a tree of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"
#include "api/store.h"
#include "base/error.h"

namespace quorvane::api {

// Reads `body` (at most `maxBytes` of it) as the listing of `folder`. `base` is
// "/saves/" and the encoded folder without trailing "/": the entry with that address is
// the folder itself. Elements are matched by their local name whatever their prefix;
// a document type declaration is refused (a listing never needs one, and entities it
// declares could multiply the text). `key` is the device key, removed from any of the
// service's text quoted in an error.
ErrorOr<Listing> readListing(Body& body, std::string_view folder, std::string_view base, std::size_t maxBytes,
                            std::string_view key);

}  // namespace quorvane::api
