// The entry point every fuzz target defines (the libFuzzer convention, so the same
// target runs under libFuzzer or under the small driver of the normal test run).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace quorvane::fuzz {

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken promise of the code under test: prints it and aborts, so that both
// libFuzzer and the driver keep the input.
[[noreturn]] void violated(const char* what, std::string_view detail = {});

}  // namespace quorvane::fuzz
