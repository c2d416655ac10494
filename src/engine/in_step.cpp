#include "engine/in_step.h"

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/log.h"
#include "engine/state.h"

namespace quorvane::engine {
namespace {

// Limit on the note: two digests and their names.
constexpr std::size_t kMaxNote = 4096;

std::string notePath(const std::string& dataDir) { return joinPath(dataDir, "in-step.json"); }

// A 64-bit FNV-1a hash of a view, field by field. It only tells one view from the
// next, never content from content (that is SHA-256's job): a false "same" needs two
// views of 2^64 to meet, and costs one skipped pass, which the next change ends. It is
// a few instructions a byte, where a pass's view of thousands of saves is a megabyte.
class ViewHash {
 public:
  // Each text goes in with its length first, so that no two views hash alike by where
  // their fields split (a remote path may hold any byte).
  void add(std::string_view text) {
    add(static_cast<int64_t>(text.size()));
    for (const char c : text) mix(static_cast<unsigned char>(c));
  }
  void add(int64_t n) {
    for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(static_cast<uint64_t>(n) >> (8 * i)));
  }
  void addStatus(const struct stat& st) {
    const FileStamp s = stampOf(st);
    add(static_cast<int64_t>(s.device));
    add(static_cast<int64_t>(s.inode));
    add(s.size);
    add(s.modified);
    add(s.changed);
  }
  std::string hex() const { return fmt::format("{:016x}", h_); }

 private:
  void mix(unsigned char byte) { h_ = (h_ ^ byte) * 0x100000001b3ULL; }
  uint64_t h_ = 0xcbf29ce484222325ULL;
};

}  // namespace

std::string deviceDigest(const std::map<std::string, foundSave>& saves, const struct stat& stateFile) {
  ViewHash h;
  h.addStatus(stateFile);
  for (const auto& [remote, save] : saves) {
    h.add(remote);
    h.add(save.local);
    h.addStatus(save.st);
  }
  return h.hex();
}

std::string serviceDigest(const std::vector<api::RemoteFile>& files) {
  ViewHash h;
  for (const api::RemoteFile& f : files) {
    h.add(f.Path);
    h.add(f.Size);
    h.add(f.SHA256);
    h.add(f.LastModified);
  }
  return h.hex();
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
