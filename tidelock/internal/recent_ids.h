// A set of ids that remembers only the newest ones: a bitmap over the ids
// up to kHorizon below the newest one added. It grows with the span of the
// ids it holds, up to kHorizon bits (8 KiB), and no further, in whatever
// order and with whatever gaps the ids come. Not part of the public API.
#ifndef TIDELOCK_INTERNAL_RECENT_IDS_H_
#define TIDELOCK_INTERNAL_RECENT_IDS_H_

#include <cstdint>
#include <vector>

namespace tidelock::internal {

class RecentIds {
 public:
  static constexpr uint64_t kHorizon = 65536;

  // Adds id; one kHorizon or more below the newest id added is forgotten at once.
  void Add(uint64_t id);
  // Whether id is held, where `newest` is the newest id the caller's counter
  // has issued (at least every id added): false for ids kHorizon or more
  // below it, which are forgotten, and for ids above it.
  bool Contains(uint64_t id, uint64_t newest) const;
  void clear();

 private:
  static constexpr uint64_t kWordBits = 64;

  uint64_t Capacity() const { return words_.size() * kWordBits; }
  bool Bit(uint64_t id) const;
  void Put(uint64_t id, bool held);
  // Doubles the ring until it spans `span` ids, or kHorizon.
  void Grow(uint64_t span);

  // A ring: bit id % Capacity() stands for id, for the ids from
  // top_ - Capacity() + 1 (but not below first_) to top_. Its size is a
  // power of two words, so the last growth reaches kHorizon exactly.
  std::vector<uint64_t> words_;
  uint64_t first_ = 0;  // the oldest id added since the set was empty
  uint64_t top_ = 0;    // the newest id added
};

}  // namespace tidelock::internal

#endif  // TIDELOCK_INTERNAL_RECENT_IDS_H_
