#include "cli/config.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "cli/startup.h"

namespace quorvane::cli {
namespace {

// Takes the member `key` when it is a text; anything else leaves `field` empty.
void readText(const nlohmann::json& doc, const char* key, std::string& field) {
  auto it = doc.find(key);
  if (it != doc.end() && it->is_string()) field = it->get<std::string>();
}

}  // namespace

Config loadConfig(const std::string& dir) {
  Config cfg;
  auto bytes = readFile(joinPath(dir, "config.json"));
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
  // The token is a secret: a leftover temporary file with wider permissions is removed
  // rather than reused, so the new one is created 0600.
  std::string tmp = joinPath(dir, "config.json.tmp");
  ::unlink(tmp.c_str());
  return replaceFile(joinPath(dir, "config.json"), tmp, text, 0600);
}

}  // namespace quorvane::cli
