// The ids of finished epochs kept as ranges: membership must match a plain
// set whatever order ids come in, and the ranges must stay as few as the ids
// allow, so a long stream's finished ids cost little.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "tidelock/internal/id_ranges.h"

namespace tidelock {
namespace {

using internal::IdRanges;

// The number of maximal runs of consecutive ids in a set.
size_t Runs(const std::set<uint64_t>& ids) {
  size_t runs = 0;
  uint64_t last = 0;
  for (uint64_t id : ids) {
    if (runs == 0 || id != last + 1) ++runs;
    last = id;
  }
  return runs;
}

TEST(IdRanges, MergesAdjacentAndOverlappingIds) {
  struct Case {
    const char* name;
    std::vector<uint64_t> added;
    size_t ranges;
  };
  const Case cases[] = {
      {"empty", {}, 0},
      {"one", {7}, 1},
      {"ascending run", {1, 2, 3, 4}, 1},
      {"descending run", {4, 3, 2, 1}, 1},
      {"gap stays", {1, 3}, 2},
      {"gap filled joins both sides", {1, 3, 2}, 1},
      {"repeat changes nothing", {5, 5, 5}, 1},
      {"inside a range", {1, 2, 3, 2}, 1},
      {"extends the front", {5, 6, 4}, 1},
      {"new range before all", {10, 11, 1}, 2},
      {"zero", {0, 1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdRanges ranges;
    std::set<uint64_t> want;
    for (uint64_t id : c.added) {
      ranges.Add(id);
      want.insert(id);
    }
    EXPECT_EQ(ranges.size(), c.ranges);
    EXPECT_EQ(ranges.empty(), c.added.empty());
    for (uint64_t id = 0; id <= 13; ++id) EXPECT_EQ(ranges.Contains(id), want.count(id) == 1) << "id " << id;
  }
}

// Ids in shuffled order: membership always matches, and the ranges are
// exactly the runs of the ids added so far, so they never outgrow the gaps.
TEST(IdRanges, MatchesASetAndStaysMinimalInAnyOrder) {
  std::mt19937_64 rng(18);
  for (int round = 0; round < 20; ++round) {
    std::vector<uint64_t> ids;
    for (uint64_t id = 1; id <= 300; ++id) {
      if (rng() % 4 != 0) ids.push_back(id);
    }
    std::shuffle(ids.begin(), ids.end(), rng);
    IdRanges ranges;
    std::set<uint64_t> want;
    for (uint64_t id : ids) {
      ranges.Add(id);
      want.insert(id);
      ASSERT_EQ(ranges.size(), Runs(want)) << "after adding " << id;
    }
    for (uint64_t id = 0; id <= 301; ++id) ASSERT_EQ(ranges.Contains(id), want.count(id) == 1) << "id " << id;
  }
}

TEST(IdRanges, ALongAscendingStreamCostsOneRange) {
  IdRanges ranges;
  for (uint64_t id = 1; id <= 100000; ++id) ranges.Add(id);
  EXPECT_EQ(ranges.size(), 1u);
  EXPECT_TRUE(ranges.Contains(1));
  EXPECT_TRUE(ranges.Contains(100000));
  EXPECT_FALSE(ranges.Contains(100001));
  ranges.clear();
  EXPECT_TRUE(ranges.empty());
  EXPECT_FALSE(ranges.Contains(1));
}

}  // namespace
}  // namespace tidelock
