// The per-thread free blocks behind shared value fields: a freed block is
// reused by the next allocation of its type, no more than the cap is kept,
// and blocks freed on a thread that ends are given back.
#include "tidelock/internal/recycling_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace tidelock {
namespace {

struct Payload {
  int64_t words[8] = {};
};

using Alloc = internal::RecyclingAllocator<Payload>;
using Blocks = internal::FreeBlocks<Payload>;
constexpr size_t kKept = Blocks::kKept;

TEST(RecyclingAllocator, ReusesFreedBlocksUpToTheCap) {
  if (!TIDELOCK_RECYCLE_BLOCKS) GTEST_SKIP() << "recycling is off (build option, or a sanitizer)";
  Alloc alloc;
  // Start from an empty list, whatever an earlier run left in it.
  std::vector<Payload*> taken;
  for (size_t i = 0; i < kKept; ++i) taken.push_back(alloc.allocate(1));
  const size_t before = Blocks::KeptHere();
  Payload* first = alloc.allocate(1);
  alloc.deallocate(first, 1);
  EXPECT_EQ(Blocks::KeptHere(), before + 1);
  EXPECT_EQ(alloc.allocate(1), first) << "the freed block comes back first";
  alloc.deallocate(first, 1);

  // A burst past the cap keeps only the cap.
  std::vector<Payload*> burst;
  for (size_t i = 0; i < kKept * 3; ++i) burst.push_back(alloc.allocate(1));
  for (Payload* p : burst) alloc.deallocate(p, 1);
  EXPECT_EQ(Blocks::KeptHere(), kKept);

  // Arrays are not kept.
  Payload* many = alloc.allocate(4);
  alloc.deallocate(many, 4);
  EXPECT_EQ(Blocks::KeptHere(), kKept);
  for (Payload* p : taken) alloc.deallocate(p, 1);
}

TEST(RecyclingAllocator, BlocksCrossThreadsAndAThreadsEndGivesItsBlocksBack) {
  // Made here, dropped on another thread, which keeps them until it ends.
  auto shared = std::allocate_shared<Payload>(Alloc());
  std::vector<std::shared_ptr<Payload>> more;
  for (int i = 0; i < 10; ++i) more.push_back(std::allocate_shared<Payload>(Alloc()));
  // Those are kept as their control block's type; these as Payload's own.
  Alloc alloc;
  std::vector<Payload*> blocks;
  for (int i = 0; i < 10; ++i) blocks.push_back(alloc.allocate(1));
  size_t keptThere = 0;
  std::thread other([&] {
    shared.reset();
    more.clear();
    for (Payload* p : blocks) alloc.deallocate(p, 1);
    keptThere = Blocks::KeptHere();
    // Allocations there take its own blocks first.
    auto again = std::allocate_shared<Payload>(Alloc());
    again->words[0] = 7;
  });
  other.join();
  if (TIDELOCK_RECYCLE_BLOCKS) {
    EXPECT_EQ(keptThere, blocks.size());
  }
  // The thread's end drained its list; a leak check (LeakSanitizer, with
  // recycling off) or valgrind sees the rest.
  auto here = std::allocate_shared<Payload>(Alloc());
  EXPECT_EQ(here->words[0], 0);
}

}  // namespace
}  // namespace tidelock
