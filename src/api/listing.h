// The reader of a store listing (a WebDAV multistatus answer), fed as the answer
// arrives: only the entries it keeps are held, never the whole answer or a tree of it.
#pragma once

#include <cstddef>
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
Result<Listing> readListing(Body& body, std::string_view folder, std::string_view base, std::size_t maxBytes,
                            std::string_view key);

// The plain form of XML was not kept to (see plain_xml.h): nothing of the answer can be
// used, and the listing must be asked for again and read with readListing.
extern const Error ErrNotPlainListing;

// readListing at about a third of its cost, for a listing in the plain form. Whatever
// it does not fail with ErrNotPlainListing, readListing would have read alike from the
// same bytes: the same entries, or the same error (short of `maxBytes`, where the two
// may notice the excess at different points).
Result<Listing> readPlainListing(Body& body, std::string_view folder, std::string_view base, std::size_t maxBytes,
                                 std::string_view key);

}  // namespace quorvane::api
