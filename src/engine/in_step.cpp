#include "engine/in_step.h"

#include <cerrno>
#include <string_view>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/log.h"
#include "base/sha256.h"
#include "engine/state.h"

namespace quorvane::engine {
namespace {

// Limit on the note: two digests and their names.
constexpr std::size_t kMaxNote = 4096;

std::string notePath(const std::string& dataDir) { return joinPath(dataDir, "in-step.json"); }

// Each field goes in with its length first, so that no two views digest alike (a remote
// path may hold any byte).
void add(Sha256& h, std::string_view text) {
  h.update(std::to_string(text.size()));
  h.update(":");
  h.update(text);
}

void add(Sha256& h, int64_t n) {
  h.update(std::to_string(n));
  h.update(";");
}

void addStatus(Sha256& h, const struct stat& st) {
  const FileStamp s = stampOf(st);
  add(h, static_cast<int64_t>(s.device));
  add(h, static_cast<int64_t>(s.inode));
  add(h, s.size);
  add(h, s.modified);
  add(h, s.changed);
}

}  // namespace

std::string deviceDigest(const std::map<std::string, foundSave>& saves, const struct stat& stateFile) {
  Sha256 h;
  addStatus(h, stateFile);
  for (const auto& [remote, save] : saves) {
    add(h, remote);
    add(h, save.local);
    addStatus(h, save.st);
  }
  return h.hexDigest();
}

std::string serviceDigest(const std::vector<api::RemoteFile>& files) {
  Sha256 h;
  for (const api::RemoteFile& f : files) {
    add(h, f.Path);
    add(h, f.Size);
    add(h, f.SHA256);
    add(h, f.LastModified);
  }
  return h.hexDigest();
}

std::optional<InStepNote> readInStep(const std::string& dataDir) {
  auto text = readRegularFile(notePath(dataDir), kMaxNote);
  if (!text) return std::nullopt;
  const auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  const auto device = doc.find("device");
  const auto service = doc.find("service");
  if (device == doc.end() || service == doc.end() || !device->is_string() || !service->is_string()) return std::nullopt;
  return InStepNote{device->get<std::string>(), service->get<std::string>()};
}

void writeInStep(const std::string& dataDir, const InStepNote& note) {
  const std::string text = nlohmann::json{{"device", note.Device}, {"service", note.Service}}.dump();
  if (auto written = writeFile(notePath(dataDir), text); !written) logf("sync state: {}", written.error().message());
}

Status forgetInStep(const std::string& dataDir) {
  const std::string path = notePath(dataDir);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove", path, errno));
  return {};
}

}  // namespace quorvane::engine
