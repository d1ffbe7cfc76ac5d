/*
 * Keeps IdRanges' ranges sorted, disjoint and non-touching as ids are added, so Add and Contains
 * each find their place with one binary search.
 */
#include "tidelock/internal/id_ranges.h"

#include <algorithm>
#include <iterator>

namespace tidelock::internal {

void IdRanges::Add(uint64_t id) {
  // The first range that ends at or just before id, or lies beyond it.
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), id,
                             [](const std::pair<uint64_t, uint64_t>& r, uint64_t v) { return r.second + 1 < v; });
  // No range touches id: with ranges {1,3},{7,9} and id 5, it stops at {7,9}, whose first 7
  // exceeds 6, so {5,5} goes in before it.
  if (it == ranges_.end() || it->first > id + 1) {
    ranges_.insert(it, {id, id});
    return;
  }
  if (id >= it->first && id <= it->second) return;
  if (it->first == id + 1) {
    it->first = id;
    return;
  }
  // Here id is it->second + 1; when that closes the gap to the next range, the two merge.
  it->second = id;
  if (auto next = it + 1; next != ranges_.end() && next->first == id + 1) {
    it->second = next->second;
    ranges_.erase(next);
  }
}

bool IdRanges::Contains(uint64_t id) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), id,
                             [](uint64_t v, const std::pair<uint64_t, uint64_t>& r) { return v < r.first; });
  return it != ranges_.begin() && id <= std::prev(it)->second;
}

}  // namespace tidelock::internal
