// The ids of finished epochs, remembered over a fixed horizon: membership
// must match a plain set for every id within it, whatever order and gaps
// the ids come with, and every id beyond it reads as not held.
#include "tidelock/internal/recent_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace tidelock {
namespace {

using internal::RecentIds;

constexpr uint64_t kHorizon = RecentIds::kHorizon;

// What the set must answer: held when added and within the horizon below newest.
bool want(const std::set<uint64_t>& added, uint64_t id, uint64_t newest) {
  return added.count(id) == 1 && id <= newest && newest - id < kHorizon;
}

// Ids issued by one counter, every other one or a random share of them
// added, in the order they finish (roughly ascending, shuffled a little):
// checked against a plain set around the horizon's edge.
TEST(RecentIds, MatchesASetWithinTheHorizonAndForgetsBeyondIt) {
  struct Case {
    const char* name;
    int keepOneIn;   // an id is added with this chance: 1 in keepOneIn
    size_t shuffle;  // ids shuffled within blocks of this many
  };
  const Case cases[] = {
      {"every id", 1, 1},
      {"every other id", 2, 1},
      {"a few, shuffled", 7, 64},
      {"half, shuffled", 2, 1000},
  };
  std::mt19937_64 rng(22);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t issued = 2 * kHorizon + 123;
    std::vector<uint64_t> ids;
    for (uint64_t id = 1; id <= issued; ++id) {
      const bool keep = c.keepOneIn == 2 && c.shuffle == 1 ? id % 2 == 0 : rng() % c.keepOneIn == 0;
      if (keep) ids.push_back(id);
    }
    for (size_t at = 0; at < ids.size(); at += c.shuffle) {
      std::shuffle(ids.begin() + at, ids.begin() + std::min(ids.size(), at + c.shuffle), rng);
    }
    RecentIds set;
    std::set<uint64_t> added;
    uint64_t newest = 0;
    for (uint64_t id : ids) {
      set.Add(id);
      added.insert(id);
      newest = std::max(newest, id);
    }
    for (uint64_t id = 0; id <= issued + 2; ++id) {
      ASSERT_EQ(set.Contains(id, issued), want(added, id, issued)) << "id " << id;
    }
    // Asked with a newer counter, the horizon moves on.
    const uint64_t later = issued + kHorizon / 2;
    for (uint64_t id = issued - kHorizon; id <= issued; ++id) {
      ASSERT_EQ(set.Contains(id, later), want(added, id, later)) << "id " << id << " later";
    }
    set.clear();
    for (uint64_t id : {newest, uint64_t{1}}) EXPECT_FALSE(set.Contains(id, issued)) << "id " << id << " after clear";
  }
}

// A jump of the counter by more than the horizon leaves nothing of the ids
// before it; a jump by less keeps the ones still within it.
TEST(RecentIds, AJumpOverTheHorizonForgetsEverythingBeforeIt) {
  const struct {
    const char* name;
    uint64_t jump;
  } cases[] = {{"within", kHorizon / 2}, {"exactly the horizon", kHorizon}, {"beyond", 5 * kHorizon}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecentIds set;
    for (uint64_t id = 1; id <= 100; ++id) set.Add(id);
    const uint64_t far = 100 + c.jump;
    set.Add(far);
    for (uint64_t id = 1; id <= 100; ++id) {
      ASSERT_EQ(set.Contains(id, far), far - id < kHorizon) << "id " << id;
    }
    EXPECT_TRUE(set.Contains(far, far));
    // An id between the two was never added, whatever its slot held before.
    EXPECT_FALSE(set.Contains(far - 1, far));
    // An id added after the jump but from beyond the horizon is dropped,
    // and does not show up as the id within it that shares its slot.
    set.Add(far - kHorizon - 3);
    EXPECT_FALSE(set.Contains(far - 3, far));
  }
}

}  // namespace
}  // namespace tidelock
