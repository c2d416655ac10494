// Stem: the name without its last extension, never more and never reaching past the
// last "/".
#include "firmware/firmware.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane;
  std::string_view name = fuzz::asText(data, size);
  std::string stem = firmware::Stem(name);
  if (!name.starts_with(stem)) fuzz::violated("the stem is not a prefix", name);
  // Nothing was cut, which is right only without a dot after the last "/": "a.b/c" stays whole.
  if (stem.size() == name.size()) {
    auto slash = name.rfind('/');
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
      fuzz::violated("an extension was kept", name);
    }
    return 0;
  }
  // The stem is a shorter prefix here, since violated() aborts, so the index is in range. For
  // "a.b.srm" the stem must be "a.b", leaving "srm" after the dot.
  if (name[stem.size()] != '.' || name.substr(stem.size() + 1).find_first_of("./") != std::string_view::npos) {
    fuzz::violated("more than the last extension was cut", name);
  }
  return 0;
}
