// The tail's pending list: a ring that grows while wrapped must keep its
// order, and a popped slot must let go of what it held.
#include "tidelock/internal/ring.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

namespace tidelock {
namespace {

TEST(Ring, KeepsOrderAcrossWrapAndGrowth) {
  internal::Ring<int> ring;
  std::deque<int> want;
  int next = 0;
  // Pushes outrun pops, so the ring grows at several head positions.
  for (int round = 0; round < 60; ++round) {
    for (int i = 0; i < 3 + round % 5; ++i) {
      ring.push_back(next);
      want.push_back(next++);
    }
    for (int i = 0; i < 2 + round % 3 && !want.empty(); ++i) {
      ASSERT_EQ(ring.front(), want.front());
      ring.pop_front();
      want.pop_front();
    }
    ASSERT_EQ(ring.size(), want.size());
    ASSERT_EQ(ring.back(), want.back());
    ASSERT_EQ(std::vector<int>(ring.begin(), ring.end()), std::vector<int>(want.begin(), want.end()));
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(ring[i], want[i]);
  }
  ring.clear();
  EXPECT_TRUE(ring.empty());
  ring.push_back(7);
  EXPECT_EQ(ring.front(), 7);
}

TEST(Ring, PopReleasesTheSlot) {
  internal::Ring<std::shared_ptr<int>> ring;
  auto held = std::make_shared<int>(1);
  ring.push_back(held);
  ring.push_back(std::make_shared<int>(2));
  EXPECT_EQ(held.use_count(), 2);
  ring.pop_front();
  EXPECT_EQ(held.use_count(), 1);
  ring.clear();
  ring.push_back(held);
  ring = {};
  EXPECT_EQ(held.use_count(), 1);
}

// A type that says how to reset itself is reset that way, and its next
// emplace_back gets the reset slot, not a fresh value.
TEST(Ring, PopUsesTheTypesOwnReset) {
  struct Entry {
    std::shared_ptr<int> held;
    int stale = 0;
    void Reset() { held.reset(); }
  };
  internal::Ring<Entry> ring;
  auto value = std::make_shared<int>(3);
  ring.emplace_back() = Entry{value, 9};
  ring.pop_front();
  EXPECT_EQ(value.use_count(), 1) << "the popped slot let go of its value";
  // The only slot in use so far comes round again after a full turn.
  for (int i = 0; i < 7; ++i) ring.emplace_back();
  for (int i = 0; i < 7; ++i) ring.pop_front();
  Entry& again = ring.emplace_back();
  EXPECT_EQ(again.held, nullptr);
  EXPECT_EQ(again.stale, 9) << "Reset left the rest for the caller to set";
}

}  // namespace
}  // namespace tidelock
