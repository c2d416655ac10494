// The store listing reader, fed in pieces of varying size as a network would: whatever
// the service sends, entries keep to the listed folder and the device key is never
// quoted in an error.
#include <algorithm>

#include "api/listing.h"
#include "fuzz.h"
#include "support/pieces_body.h"

namespace {

constexpr std::string_view kKey = "fuzzkey0123456789";

using quorvane::testing::PiecesBody;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane;
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64 * 97;  // 1 byte up to a few KiB at a time
  std::string_view text = fuzz::asText(data + 1, size - 1);
  PiecesBody body(text, piece);
  auto listing = api::readListing(body, "gba", "/saves/gba", 1 << 20, kKey);
  if (!listing) {
    if (listing.error().message().find(kKey) != std::string::npos) fuzz::violated("key in error", listing.error().message());
    return 0;
  }
  for (const api::RemoteFile& f : listing->files) {
    std::string_view name = std::string_view(f.Path).substr(std::min<std::size_t>(4, f.Path.size()));
    if (!f.Path.starts_with("gba/") || name.empty() || name == "." || name == ".." ||
        name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
      fuzz::violated("a listed file outside the folder", f.Path);
    }
  }
  for (const std::string& folder : listing->folders) {
    if (!folder.starts_with("gba/")) fuzz::violated("a listed folder outside the folder", folder);
  }
  return 0;
}
