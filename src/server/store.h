// The save store: every version of every file of every account, kept as one journal
// line per version (store/<account>/journal) and the contents by digest (blobs/).
// Store paths never become file names: they are keys of the journal, so no request
// can reach a file outside the data folder.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sha256.h"
#include "server/records.h"
#include "server/request.h"
#include "server/web.h"

namespace quorvane::server {

inline constexpr int64_t kMaxUpload = 80LL * 1024 * 1024;

// A PUT's body on its way into blobs/tmp-<random>, hashed as it arrives so that memory
// stays small. The temporary file goes when the Upload does, unless it became a blob.
class Upload final : public BodySink {
 public:
  Upload(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  ~Upload() override;
  void consume(std::string_view chunk) override;

  bool tooLarge() const { return received_ > kMaxUpload; }

  // The id of the device that sends it, recorded with the version.
  std::string device;

 private:
  friend class Store;
  UniqueFd fd_;
  std::string path_;  // emptied once the file became a blob
  Sha256 hasher_;
  int64_t received_ = 0;
  int writeErrno_ = 0;
};

class Store {
 public:
  using SysTime = std::chrono::system_clock::time_point;

  // Removes the temporary files of uploads that a crash interrupted. Versions are
  // stamped with `clock` (the system clock when absent).
  explicit Store(std::string dataDir, std::function<std::chrono::system_clock::time_point()> clock = nullptr);

  ErrorOr<std::unique_ptr<Upload>> beginUpload();

  // The answers to PROPFIND (depth 1), GET/HEAD and PUT on `p` for `account`.
  Answer list(const std::string& account, const SplitPath& p);
  Answer get(const std::string& account, const SplitPath& p);
  Answer put(const std::string& account, const SplitPath& p, Upload& upload);

  std::vector<Version> versions(const std::string& account, const std::string& path);
  // Every file of the account with its versions, oldest first.
  std::map<std::string, std::vector<Version>> allFiles(const std::string& account);
  ErrorOr<std::string> readBlob(const std::string& sha) const;
  ErrorOr<UniqueFd> openBlob(const std::string& sha) const;

  // Stores the content of the version `sha` of `path` again, as its newest version
  // (marked restored), so that devices fetch it by the usual rules; nothing is removed.
  // Fails when `sha` is not in that file's history or its content is gone. When `sha`
  // is the current version already, nothing is added and `added` is false.
  struct Restored {
    Version version;
    bool added = false;
  };
  ErrorOr<Restored> restore(const std::string& account, const std::string& path, const std::string& sha);

 private:
  struct AccountFiles {
    std::map<std::string, std::vector<Version>> files;  // path -> versions, oldest first
    std::set<std::string> folders;                       // every folder that holds something
  };

  std::string journalPath(const std::string& account) const;
  SysTime now() const;
  std::string blobPath(const std::string& sha) const;
  // With mu_ held: the account's files, its journal read once per process.
  AccountFiles& files(const std::string& account);
  // With mu_ held: one journal line, written at once and flushed before it counts.
  Status appendJournal(const std::string& account, const std::string& path, const Version& v);

  std::string dataDir_;
  std::function<std::chrono::system_clock::time_point()> clock_;
  std::mutex mu_;
  std::map<std::string, AccountFiles> accounts_;
};

}  // namespace quorvane::server
