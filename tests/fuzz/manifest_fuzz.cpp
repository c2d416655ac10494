// The release manifest reader: any JSON gives an entry or an error, never a crash.
#include <nlohmann/json.hpp>

#include "fuzz.h"
#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane;
  auto doc = nlohmann::json::parse(fuzz::asText(data, size), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return 0;
  for (std::string_view arch : {"amd64", "arm64", ""}) {
    auto entry = update::releaseFor(doc, arch);
    if (entry && *entry && arch.empty()) fuzz::violated("an entry for no processor");
  }
  return 0;
}
