// A set of ids kept as closed ranges, for ids that leave a larger store in
// roughly ascending order: a run of consecutive ids costs one range. Not
// part of the public API.
#ifndef TIDELOCK_INTERNAL_ID_RANGES_H_
#define TIDELOCK_INTERNAL_ID_RANGES_H_

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tidelock::internal {

class IdRanges {
 public:
  // Adds id, merging it with a range it touches; adding an id already held
  // changes nothing.
  void Add(uint64_t id);
  bool Contains(uint64_t id) const;

  // How many ranges hold the ids: the set's size in memory.
  size_t size() const { return ranges_.size(); }
  bool empty() const { return ranges_.empty(); }
  void clear() { ranges_.clear(); }

 private:
  // Ascending, neither overlapping nor touching.
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;
};

}  // namespace tidelock::internal

#endif  // TIDELOCK_INTERNAL_ID_RANGES_H_
