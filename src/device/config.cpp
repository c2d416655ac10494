#include "device/config.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/log.h"
#include "device/startup.h"

namespace quorvane::device {
namespace {

// Takes the member `key` when it is a text; anything else leaves `field` empty.
void readText(const nlohmann::json& doc, const char* key, std::string& field) {
  auto it = doc.find(key);
  if (it != doc.end() && it->is_string()) field = it->get<std::string>();
}

// A temporary name that no other writer uses: the app and the daemon may save at the
// same moment, and with one shared name either could rename the other's half-written
// file into place.
std::string uniqueTempName(const std::string& dir) {
  uint64_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != sizeof random) {
    static std::atomic<uint64_t> counter{0};
    random = (static_cast<uint64_t>(::getpid()) << 32) ^ ++counter;
  }
  return joinPath(dir, fmt::format("config.json.tmp-{:016x}", random));
}

}  // namespace

Config loadConfig(const std::string& dir) {
  Config cfg;
  auto bytes = readRegularFile(joinPath(dir, "config.json"), kMaxConfigFile);
  // Missing before the device is linked; anything else is worth a word, since the device
  // then counts as not linked.
  if (!bytes && !hasErrno(bytes.error(), ENOENT)) logf("device configuration: {}", bytes.error().message());
  if (bytes) {
    auto doc = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (doc.is_object()) {
      readText(doc, "server", cfg.Server);
      readText(doc, "token", cfg.Token);
      readText(doc, "deviceName", cfg.DeviceName);
    }
  }
  if (!cfg.Server.empty() && cfg.Server != server()) return Config{};
  return cfg;
}

Status saveConfig(const std::string& dir, const Config& cfg) {
  nlohmann::ordered_json doc;
  doc["server"] = server();
  doc["token"] = cfg.Token;
  doc["deviceName"] = cfg.DeviceName;
  // A name from the service that is not valid UTF-8 must not stop the save; its bad
  // bytes become U+FFFD instead.
  std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // The token is a secret: the temporary file is new, so it is created 0600.
  std::string tmp = uniqueTempName(dir);
  auto saved = replaceFile(joinPath(dir, "config.json"), tmp, text, 0600);
  if (!saved) ::unlink(tmp.c_str());  // a failed rename leaves it behind
  return saved;
}

}  // namespace quorvane::device
