// What the server keeps for an account that its parts, its program and the tests all
// name: the account's switches and the stored versions of a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvane::server {

// The account switches that make store requests fail the way a real account can.
struct Switches {
  bool turnedOff = false;    // 401
  bool needsPlan = false;    // 402
  bool storageFull = false;  // 507 on PUT
};

// One stored version of a file.
struct Version {
  std::string sha256;
  int64_t size = 0;
  std::chrono::system_clock::time_point modified;
  // The id of the device whose upload this was (see deviceIdOf); empty for a restore
  // and for versions stored before devices were recorded.
  std::string device;
  // Made by "Make this the current version" on the history page: a copy of an earlier
  // version's content.
  bool restored = false;
};

}  // namespace quorvane::server
