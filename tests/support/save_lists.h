// What the firmware tests ask of a look's list of saves.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/firmware.h"

namespace quorvane::firmware {

// The remote paths of the saves, in the list's order.
inline std::vector<std::string> remotes(const std::vector<Save>& saves) {
  std::vector<std::string> out;
  for (const Save& s : saves) out.push_back(s.Remote);
  return out;
}
inline std::vector<std::string> remotes(const SaveList& list) { return remotes(list.saves); }

// The save listed under `remote`; null when none is.
inline const Save* find(const SaveList& list, std::string_view remote) {
  auto it = std::find_if(list.saves.begin(), list.saves.end(), [&](const Save& s) { return s.Remote == remote; });
  return it == list.saves.end() ? nullptr : &*it;
}

// The file listed under `remote`, or "(not listed)".
inline std::string localOf(const SaveList& list, std::string_view remote) {
  const Save* s = find(list, remote);
  return s == nullptr ? "(not listed)" : s->Local;
}

}  // namespace quorvane::firmware
