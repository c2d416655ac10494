// config.json reading: any file gives a configuration, and a configuration read back
// after it is written is the same.
#include <fcntl.h>

#include <cstdlib>
#include <string>

#include "base/files.h"
#include "device/config.h"
#include "fuzz.h"

namespace {

// The directory is made once, by the static initialiser on the first call, and each later input
// overwrites the config.json in it. mkdtemp replaces the X's inside pattern itself, so what is
// returned is the real path.
const std::string& folder() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quorvane-fuzz-config-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    ::setenv("QUORVANE_SERVER", "http://127.0.0.1:1", 1);
    return pattern;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane;
  const std::string& dir = folder();
  // O_TRUNC matters because the file of the input before is still there, and a shorter input would
  // otherwise keep its tail.
  if (writeAll(UniqueFd(::open((dir + "/config.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)).get(),
               fuzz::asText(data, size)) != 0) {
    std::abort();
  }
  device::Config cfg = device::loadConfig(dir);
  // Only a linked configuration goes on to the write and read-back check.
  if (!device::linked(cfg)) return 0;
  if (!device::saveConfig(dir, cfg)) fuzz::violated("a configuration that was read cannot be written", cfg.Token);
  device::Config again = device::loadConfig(dir);
  if (again.Token != cfg.Token || again.DeviceName != cfg.DeviceName) {
    fuzz::violated("config.json does not read back as written", cfg.Token);
  }
  return 0;
}
