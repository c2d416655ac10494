// state.json reading: any text gives a state (damage costs a re-hash, never a crash),
// and what the engine writes reads back as the same state.
#include "engine/state_json.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane;
  engine::State state = engine::parseState(fuzz::asText(data, size));
  std::string written = engine::encodeState(state);
  if (engine::parseState(written) != state) fuzz::violated("state.json does not read back as written", written);
  return 0;
}
