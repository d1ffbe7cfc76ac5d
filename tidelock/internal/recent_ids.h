// A set of ids that remembers only the newest ones: a fixed bitmap over the
// kHorizon ids up to the newest one added, so its memory never grows with
// the ids it has held, in whatever order and with whatever gaps they come.
// Not part of the public API.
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

  // Bit id % kHorizon stands for id, for the ids from top_ - kHorizon + 1 to
  // top_; allocated on the first Add.
  std::vector<uint64_t> words_;
  uint64_t top_ = 0;  // the newest id added; 0 while none is
};

}  // namespace tidelock::internal

#endif  // TIDELOCK_INTERNAL_RECENT_IDS_H_
