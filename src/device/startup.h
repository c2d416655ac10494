// Start-up facilities shared by every command: the data directory, the service
// address, the version and the log.
#pragma once

#include <string>

#include "base/error.h"

namespace quorvane::device {

// "true" in release builds; anything else is a development build. Set at build time.
extern const char* const releaseFlag;
bool isRelease();

// The service address used when QUORVANE_SERVER is unset.
inline constexpr const char* defaultServer = "https://quorvane.com";

// QUORVANE_DATA when set and not empty, else the folder "data" beside the executable
// (symbolic links resolved), else "data" relative to the working directory.
std::string dataDir();

// QUORVANE_SERVER without any trailing "/", or the default address. Read at every call.
std::string server();

// "dev" in development builds; in release builds the first 12 hex digits of the
// executable's SHA-256, or "unknown" when it cannot be hashed. The digest is kept in
// "executable.sha256" in the data folder for as long as the executable is unchanged.
std::string version();

// Whether `dir` can serve as the data folder: none when it is a folder this process can
// read, write and enter; otherwise an error that says what is wrong with it ("the data
// folder "X" is a file, not a folder", "cannot use the data folder "X": ..."), so that a
// mistaken QUORVANE_DATA is not mistaken for an unlinked device.
Status checkDataDir(const std::string& dir);

// Creates `dir` (0755) and points the log at dir/quorvane.log and standard error.
// A log over 1 MiB is first moved to quorvane.log.1. Failures leave the log on
// standard error alone; nothing is reported.
void setupLog(const std::string& dir);

}  // namespace quorvane::device
