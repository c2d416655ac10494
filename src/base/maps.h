// Filling ordered maps, and sorted vectors that stand in for them, from input that is
// usually in order already.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// map.find(key), trying `hint` first: keys looked up in ascending order, each with the
// entry after the last one found as its hint, cost one comparison each instead of a
// search from the root.
template <typename Map>
typename Map::iterator findFrom(Map& map, typename Map::iterator hint, const typename Map::key_type& key) {
  if (hint != map.end() && hint->first == key) return hint;
  return map.find(key);
}

// Leaves `items` as a map filled from them in turn would hold them: in ascending order
// of key(item), and of items with the same key only the last. Input already in strict
// order (the usual case) costs one comparison per item and moves nothing; otherwise
// positions are sorted rather than the items, which may be large, so each item moves
// once.
template <typename T, typename KeyOf>
void sortKeepingLast(std::vector<T>& items, KeyOf key) {
  auto before = [&](const T& a, const T& b) { return key(a) < key(b); };
  auto notBefore = [&](const T& a, const T& b) { return !before(a, b); };
  if (std::adjacent_find(items.begin(), items.end(), notBefore) == items.end()) return;
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return before(items[a], items[b]); });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Equal keys keep their given order here: a later one has this key.
    if (i + 1 < order.size() && !before(items[order[i]], items[order[i + 1]])) continue;
    sorted.push_back(std::move(items[order[i]]));
  }
  items = std::move(sorted);
}

}  // namespace quorvane
