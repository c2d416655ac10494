#include "engine/in_step.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "engine/state.h"

namespace quorvane::engine {
namespace {

// Limit on the note: a hash for the device and one for each system's folder.
constexpr std::size_t kMaxNote = 1 << 20;

std::string notePath(const std::string& dataDir) { return joinPath(dataDir, "in-step.json"); }

// A hash of a view, field by field (see Hash64). It only tells one view from the next:
// a false "same" needs two views of 2^64 to meet, and costs one skipped pass, which the
// next change ends. It is cheap where a pass's view of thousands of saves is a
// megabyte (SHA-256 would cost the shortcut much of what it saves).
class ViewHash {
 public:
  // Each text goes in with its length first, so that no two views hash alike by where
  // their fields split (a remote path may hold any byte).
  void add(std::string_view text) {
    add(static_cast<int64_t>(text.size()));
    h_.add(text);
  }
  void add(int64_t n) {
    char bytes[sizeof n];
    std::memcpy(bytes, &n, sizeof n);
    h_.add(std::string_view(bytes, sizeof bytes));
  }
  void addStatus(const struct stat& st) {
    const FileStamp s = stampOf(st);
    add(static_cast<int64_t>(s.device));
    add(static_cast<int64_t>(s.inode));
    add(s.size);
    add(s.modified);
    add(s.changed);
  }
  uint64_t value() const { return h_.value(); }

 private:
  Hash64 h_;
};

// A hash as the note writes it: 16 hexadecimal digits.
std::string hexText(uint64_t n) { return fmt::format("{:016x}", n); }

// A hash as the note writes it, read back.
std::optional<uint64_t> hexNumber(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 16);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

}  // namespace

uint64_t filesDigest(const std::vector<api::RemoteFile>& files) {
  ViewHash h;
  for (const api::RemoteFile& f : files) {
    h.add(f.Path);
    h.add(f.Size);
    h.add(f.SHA256);
    h.add(f.LastModified);
  }
  return h.value();
}

uint64_t deviceDigest(const std::vector<foundSave>& saves, const struct stat& stateFile) {
  ViewHash h;
  h.addStatus(stateFile);
  for (const foundSave& save : saves) {
    h.add(save.remote);
    h.add(save.local);
    h.addStatus(save.st);
  }
  return h.value();
}

std::optional<InStepNote> readInStep(const std::string& dataDir) {
  auto text = readRegularFile(notePath(dataDir), kMaxNote);
  if (!text) return std::nullopt;
  const auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  const auto device = doc.find("device");
  const auto listings = doc.find("listings");
  if (device == doc.end() || listings == doc.end() || !listings->is_object()) return std::nullopt;
  const auto deviceHash = hexNumber(*device);
  if (!deviceHash) return std::nullopt;
  InStepNote note{*deviceHash, {}};
  for (const auto& [folder, seen] : listings->items()) {
    if (!seen.is_object()) return std::nullopt;
    auto answer = seen.find("answer"), files = seen.find("files");
    if (files == seen.end()) return std::nullopt;
    auto f = hexNumber(*files);
    if (!f) return std::nullopt;
    ListingSeen& listing = note.Listings[folder];
    listing.Files = *f;
    if (answer == seen.end()) continue;  // written anew each time
    listing.Answer = hexNumber(*answer);
    if (!listing.Answer) return std::nullopt;
  }
  return note;
}

void writeInStep(const std::string& dataDir, const InStepNote& note) {
  // A folder name that is not UTF-8 is written changed, so that it matches nothing.
  nlohmann::json listings = nlohmann::json::object();
  for (const auto& [folder, seen] : note.Listings) {
    nlohmann::json& listing = listings[folder];
    listing["files"] = hexText(seen.Files);
    if (seen.Answer) listing["answer"] = hexText(*seen.Answer);
  }
  const std::string text = nlohmann::json{{"device", hexText(note.Device)}, {"listings", std::move(listings)}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto written = writeFile(notePath(dataDir), text); !written) logf("sync state: {}", written.error().message());
}

void forgetInStep(const std::string& dataDir) {
  const std::string path = notePath(dataDir);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) logf("sync state: {}", sysError("remove", path, errno).message());
}

}  // namespace quorvane::engine
