// HTTP dates from a listing: any text gives a time that Time can hold, or none.
#include "api/client.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane;
  auto t = api::parseHTTPDate(fuzz::asText(data, size));
  if (t && size == 0) fuzz::violated("a date from nothing");
  return 0;
}
