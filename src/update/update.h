// Self-update: compare the running executable with the newest release the service
// publishes, put a newer one in its place, and re-execute it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::update {

// One entry of the release manifest ("latest.json"), keyed there by processor.
struct release {
  std::string SHA256;  // lower-case hexadecimal digest of the executable
  int64_t Size = 0;    // its length in bytes
  std::string Path;    // relative to the download folder
};

// The manifest member this build reads: its own processor, so that a PC build never
// installs the handheld's executable. Empty where no release is published.
#if defined(__aarch64__)
inline constexpr std::string_view architecture = "arm64";
#elif defined(__x86_64__)
inline constexpr std::string_view architecture = "amd64";
#else
inline constexpr std::string_view architecture = "";
#endif

// How long one update check may take, manifest, download and writing included.
inline constexpr std::chrono::seconds updateDeadline{120};

// A manifest larger than this is refused unread: it is a few hundred bytes in truth.
inline constexpr std::size_t maxManifestBytes = 1 << 20;

// Apply refuses a service address that is not https: the digest that vouches for the
// download would come over the same unprotected connection.
extern const Error ErrNotHttps;  // "the service address is not https; updates are off"

// Whether `address` starts with "https://" (the scheme in any letter case).
bool isHttps(std::string_view address);

// GETs `address` with "Cache-Control: no-cache" and parses the answer as JSON into
// `destination`. Fails with the transport's error, "<address> answered <status>" for
// any status but 200, or the parse error.
Status getJSON(const Context& ctx, const std::string& address, nlohmann::json& destination);

// The entry for `arch` of a parsed manifest; nullopt when the manifest has none. A
// manifest that is not an object, or whose entry has members of the wrong type, fails.
ErrorOr<std::optional<release>> releaseFor(const nlohmann::json& manifest, std::string_view arch);

// Puts the newest release for this processor in place of the running executable.
// True when the program file now holds a release newer than the running code, so that
// the caller should restart into it: installed by this call, or already put in place
// by another updater (the app and the daemon may check at once, and the one that did
// not install must not go on running the old code). False with no error when the
// running code is current or no release exists for this processor. One updater at a
// time writes beside the executable: a second one waits for the first, within its
// deadline. The download goes to a name of its own ("<exe>.new-XXXXXX", created new);
// what crashed downloads left there is removed. The running code stays the old one
// until Restart(). Fails with ErrNotHttps, asking nothing of the network, when
// `server` is not an https address; redirects are followed, but never to http.
ErrorOr<bool> Apply(const Context& ctx, const std::string& server);

// Apply() for the executable at `exe` (symbolic links in it are resolved: the file
// they lead to is replaced), running code whose digest is `running`, under a deadline
// of `limit` from now.
ErrorOr<bool> applyTo(const Context& ctx, const std::string& server, const std::string& exe,
                      const std::string& running, std::chrono::steady_clock::duration limit);

// The running process's own argument list, program name first (/proc/self/cmdline).
ErrorOr<std::vector<std::string>> commandLine();

// Replaces the running process with the file at executable(), with the same arguments
// and environment. Returns only on failure.
Error Restart();

}  // namespace quorvane::update
