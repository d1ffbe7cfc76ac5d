/*
 * Add widens first_ and top_, grows the ring to their span, clears skipped slots, then sets the
 * id's bit; Contains checks the horizon and ring window before reading it.
 */
#include "tidelock/internal/recent_ids.h"

#include <algorithm>

namespace tidelock::internal {

bool RecentIds::Bit(uint64_t id) const {
  const uint64_t slot = id % Capacity();
  return (words_[slot / kWordBits] >> (slot % kWordBits) & 1) != 0;
}

void RecentIds::Put(uint64_t id, bool held) {
  const uint64_t slot = id % Capacity();
  const uint64_t mask = uint64_t{1} << (slot % kWordBits);
  if (held) {
    words_[slot / kWordBits] |= mask;
  } else {
    words_[slot / kWordBits] &= ~mask;
  }
}

void RecentIds::Grow(uint64_t span) {
  const uint64_t want = std::min(span, kHorizon);
  if (Capacity() >= want) return;
  uint64_t capacity = Capacity();
  while (capacity < want) capacity *= 2;
  std::vector<uint64_t> grown(capacity / kWordBits, 0);
  // Walks only the ids inside the old ring's window, putting each held bit at its slot modulo the
  // new capacity.
  for (uint64_t id = top_ - std::min(top_ - first_, Capacity() - 1); id <= top_; ++id) {
    if (Bit(id)) grown[(id % capacity) / kWordBits] |= uint64_t{1} << (id % capacity % kWordBits);
  }
  words_ = std::move(grown);
}

void RecentIds::Add(uint64_t id) {
  if (words_.empty()) {
    words_.assign(1, 0);
    first_ = top_ = id;
  } else if (id < top_ && top_ - id >= kHorizon) {
    return;
  }
  first_ = std::min(first_, id);
  Grow(std::max(top_, id) - first_ + 1);
  if (id > top_) {
    // The slots of the ids between the old top and id stood for ids now
    // out of the ring: they hold nothing yet.
    if (id - top_ >= Capacity()) {
      // A jump of a whole ring or more leaves no held id inside the new window.
      std::fill(words_.begin(), words_.end(), 0);
    } else {
      for (uint64_t skipped = top_ + 1; skipped < id; ++skipped) Put(skipped, false);
    }
    top_ = id;
  }
  Put(id, true);
}

bool RecentIds::Contains(uint64_t id, uint64_t newest) const {
  if (id == 0 || id > newest || newest - id >= kHorizon) return false;
  // The window check matters: with capacity 64 and top_ 100, id 36 has top_ - id = 64, and its
  // slot 36 now stands for 100.
  if (words_.empty() || id < first_ || id > top_ || top_ - id >= Capacity()) return false;
  return Bit(id);
}

void RecentIds::clear() {
  words_ = {};
  first_ = top_ = 0;
}

}  // namespace tidelock::internal
