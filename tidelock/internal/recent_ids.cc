#include "tidelock/internal/recent_ids.h"

#include <algorithm>

namespace tidelock::internal {

void RecentIds::Add(uint64_t id) {
  if (words_.empty()) words_.assign(kHorizon / kWordBits, 0);
  if (id > top_) {
    // The slots of the ids between the old top and id stood for ids that
    // are now out of the horizon: they hold nothing yet.
    if (id - top_ > kHorizon) {
      std::fill(words_.begin(), words_.end(), 0);
    } else {
      for (uint64_t skipped = top_ + 1; skipped < id; ++skipped) {
        words_[(skipped % kHorizon) / kWordBits] &= ~(uint64_t{1} << (skipped % kWordBits));
      }
    }
    top_ = id;
  } else if (top_ - id >= kHorizon) {
    return;
  }
  words_[(id % kHorizon) / kWordBits] |= uint64_t{1} << (id % kWordBits);
}

bool RecentIds::Contains(uint64_t id, uint64_t newest) const {
  if (id == 0 || id > newest || newest - id >= kHorizon) return false;
  // The slot of an id above top_ may still stand for an older id.
  if (id > top_ || top_ - id >= kHorizon) return false;
  return (words_[(id % kHorizon) / kWordBits] >> (id % kWordBits) & 1) != 0;
}

void RecentIds::clear() {
  words_ = {};
  top_ = 0;
}

}  // namespace tidelock::internal
