// An in-memory save store for engine tests: keeps every uploaded version, and fails
// on demand.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace quorvane::testing {

// A body served from memory, optionally failing after some bytes.
class StringBody : public api::Body {
 public:
  explicit StringBody(std::string content, std::optional<Error> failAfter = std::nullopt)
      : content_(std::move(content)), fail_(std::move(failAfter)) {}
  quorvane::ErrorOr<std::size_t> read(std::span<char> buf) override;

 private:
  std::string content_;
  std::size_t pos_ = 0;
  std::optional<Error> fail_;
};

// `t` as a service lists it: "Sun, 06 Nov 1994 08:49:37 GMT", to the second.
std::string httpDate(api::Time t);

// A pass lists folders from several threads at once: List takes the lock; the rest is
// used from the pass's thread, and by the test once the pass is over.
class MemoryRemote : public engine::Remote {
 public:
  struct Stored {
    std::string content;
    api::Time modified{};
    std::optional<std::string> listedHash;  // what the listing says instead of the real hash
    std::optional<std::string> servedBody;  // what GET returns instead of the content
  };

  quorvane::ErrorOr<std::unique_ptr<api::Body>> Download(const Context& ctx, const std::string& path) override;
  quorvane::ErrorOr<api::Listing> List(const Context& ctx, const std::string& folder) override;
  Status Upload(const Context& ctx, const std::string& path, std::string_view content) override;

  // Stores `content` as the current content of `path`, as if uploaded elsewhere.
  void put(const std::string& path, std::string content, api::Time modified = {}) {
    files[path] = Stored{std::move(content), modified, std::nullopt, std::nullopt};
  }

  // Current content of every path.
  std::map<std::string, Stored> files;
  // Every upload in order: (path, content).
  std::vector<std::pair<std::string, std::string>> uploads;
  std::vector<std::string> listed;  // folders asked for, in order
  int downloads = 0;

  // Called before each operation ("list", "download", "upload") with the path; an
  // error it returns is the operation's answer.
  std::function<std::optional<Error>(const std::string& op, const std::string& path)> fault;
  // Makes the download body fail midway.
  std::optional<Error> bodyFault;
  // The time stamped on uploads.
  api::Time uploadTime{};

 private:
  std::mutex listMutex_;
};

}  // namespace quorvane::testing
