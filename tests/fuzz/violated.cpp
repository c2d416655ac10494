/*
 * Prints the broken rule and its input to stderr, then aborts so the fuzzer sees a crash.
 */
#include <cstdio>
#include <cstdlib>

#include "fuzz.h"

namespace quorvane::fuzz {

void violated(const char* what, std::string_view detail) {
  std::fprintf(stderr, "fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace quorvane::fuzz
