/*
 * Serves listings, downloads and uploads from one map of paths, so that engine tests can run
 * passes without a network. Each operation first checks for cancellation, then asks the test's
 * fault hook, and only then touches the stored files. An upload replaces the current copy and is
 * also added to a history, which lets tests see versions that were later overwritten.
 */
#include "engine/memory_remote.h"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <ctime>

#include "base/sha256.h"
#include "base/text.h"

namespace quorvane::testing {

std::string httpDate(api::Time t) {
  // Fixed English names, since strftime would follow the locale.
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm {};
  ::gmtime_r(&secs, &tm);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// With a failure set, reads stop just past the middle. For 10 bytes and a large buffer the first
// read gives 10 / 2 - 0 + 1 = 6 bytes, and the next fails because 6 >= 5. A body of 0 or 1 bytes
// fails at once. Without a failure, 0 marks the end.
quorvane::ErrorOr<std::size_t> StringBody::read(std::span<char> buf) {
  if (fail_ && pos_ >= content_.size() / 2) return fail(*fail_);
  std::size_t n = std::min(buf.size(), content_.size() - pos_);
  if (fail_) n = std::min(n, content_.size() / 2 - pos_ + 1);
  std::memcpy(buf.data(), content_.data() + pos_, n);
  pos_ += n;
  return n;
}

quorvane::ErrorOr<std::unique_ptr<api::Body>> MemoryRemote::Download(const Context& ctx, const std::string& path) {
  if (auto err = ctx.err()) return fail(*err);
  if (fault) {
    if (auto err = fault("download", path)) return fail(*err);
  }
  ++downloads;
  auto it = files.find(path);
  if (it == files.end()) return fail(api::statusError(404, "not found"));
  // A servedBody makes the download disagree with the listed hash and size, which still follow the
  // stored content.
  std::string body = it->second.servedBody.value_or(it->second.content);
  return std::unique_ptr<api::Body>(std::make_unique<StringBody>(std::move(body), bodyFault));
}

quorvane::ErrorOr<api::Listing> MemoryRemote::List(const Context& ctx, const std::string& folder) {
  std::lock_guard lock(listMutex_);
  if (auto err = ctx.err()) return fail(*err);
  // Noted before the fault hook runs, so a folder whose listing fails still appears here.
  listed.push_back(folder);
  if (fault) {
    if (auto err = fault("list", folder)) return fail(*err);
  }
  api::Listing listing;
  std::string prefix = folder + "/";
  for (const auto& [path, stored] : files) {
    // Only direct children count: for "gba", "gba/A.srm" is listed and "gba/sub/A.srm" is not. An
    // unknown folder gives an empty listing, not an error.
    if (!path.starts_with(prefix) || path.find('/', prefix.size()) != std::string::npos) continue;
    listing.files.push_back(api::RemoteFile{path, static_cast<int64_t>(stored.content.size()),
                                            stored.listedHash.value_or(sha256Hex(stored.content)),
                                            httpDate(stored.modified)});
  }
  return listing;
}

Status MemoryRemote::Upload(const Context& ctx, const std::string& path, std::string_view content) {
  if (auto err = ctx.err()) return fail(*err);
  if (fault) {
    if (auto err = fault("upload", path)) return fail(*err);
  }
  uploads.emplace_back(path, std::string(content));
  // Replaces the whole entry, so an earlier listedHash or servedBody no longer applies.
  files[path] = Stored{std::string(content), uploadTime, std::nullopt, std::nullopt};
  return {};
}

}  // namespace quorvane::testing
