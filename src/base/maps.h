// Filling ordered maps from input that is usually in order already.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace quorvane {

// map[key] = value for a map keyed by std::string. A key greater than every key in the
// map goes in at the end without a search from the root, so input in ascending order
// (a file written from such a map, a folder listed in byte order) costs no comparisons
// beyond one per entry; any other key is placed as usual.
template <typename Map, typename Value>
void assignInOrder(Map& map, std::string_view key, Value&& value) {
  if (map.empty() || map.rbegin()->first < key) {
    map.emplace_hint(map.end(), std::string(key), std::forward<Value>(value));
  } else {
    map.insert_or_assign(std::string(key), std::forward<Value>(value));
  }
}

}  // namespace quorvane
