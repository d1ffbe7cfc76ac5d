// The filters' pool gives its threads back: a trickle of tasks reuses the
// thread idled last, so the others reach their idle end, and after a burst
// only a few idle threads stay. A forked child begins with no threads and
// none of the parent's waiting tasks. The tests move the pool's idle clock
// themselves and wait on counts, bounded only for a hang.
#include "tidelock/internal/task_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/forked_child.h"
#include "tests/support/gate.h"
#include "tests/support/held_pool.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {
namespace {

using internal::TaskPool;
using internal::TestPeer;
using Counts = TaskPool::Counts;
using testsupport::Gate;
using testsupport::OpenOnExit;
using testsupport::PoolQuiet;
using testsupport::PoolUntil;

constexpr auto kHung = std::chrono::seconds(30);

TEST(TaskPool, ATrickleReusesOneThreadAndIdleThreadsBeyondAFewEnd) {
  constexpr int kBurst = 16;
  ASSERT_TRUE(PoolQuiet());
  // A burst holds kBurst threads at once, started where none is idle.
  auto release = std::make_shared<Gate>();
  auto entered = std::make_shared<std::atomic<int>>(0);
  {
    OpenOnExit openOnExit({release});
    for (int i = 0; i < kBurst; ++i) {
      ASSERT_TRUE(TaskPool::Get().Run([release, entered] {
        ++*entered;
        release->Wait();
      }));
    }
    ASSERT_TRUE(PoolUntil([&](const Counts&) { return entered->load() == kBurst; }));
  }
  ASSERT_TRUE(PoolQuiet());
  ASSERT_GE(TestPeer::PoolCounts().idle, kBurst);

  // A trickle, one task at a time: each finds the thread the last one ran on.
  std::set<std::thread::id> trickleThreads;
  for (int i = 0; i < 8; ++i) {
    auto ran = std::make_shared<std::atomic<std::thread::id>>();
    ASSERT_TRUE(TaskPool::Get().Run([ran] { ran->store(std::this_thread::get_id()); }));
    ASSERT_TRUE(PoolQuiet());
    trickleThreads.insert(ran->load());
  }
  EXPECT_EQ(trickleThreads.size(), 1u) << "a trickle went round the idle threads, so none reaches its end";

  // Past their idle time, all but the few end; those few wait on.
  const Counts before = TestPeer::PoolCounts();
  TestPeer::AdvancePoolIdleClock(std::chrono::seconds(2));
  // Once the clock has moved they end at once; one still spinning when it
  // moved parks and ends a second later. The bound is for a hang, and short
  // of the tens of seconds an idle thread must not keep its place.
  EXPECT_TRUE(PoolUntil([](const Counts& c) { return c.idle <= 4; }, std::chrono::seconds(10)))
      << "idle threads outlived their idle time";
  const Counts after = TestPeer::PoolCounts();
  EXPECT_EQ(after.idle, 4) << "the pool keeps four idle threads";
  EXPECT_EQ(after.alive, after.idle);
  EXPECT_EQ(after.started, before.started);
  // The kept threads still take tasks.
  auto ran = std::make_shared<Gate>();
  ASSERT_TRUE(TaskPool::Get().Run([ran] { ran->Open(); }));
  EXPECT_TRUE(ran->WaitFor(kHung));
  EXPECT_EQ(TestPeer::PoolCounts().started, before.started) << "a kept thread was not reused";
}

// What a forked child checks of itself: empty when it passed.
std::string forkedChild(const std::atomic<bool>& parentsTaskRan) {
  const Counts inherited = TestPeer::PoolCounts();
  if (inherited.idle != 0) return "the child has the parent's idle pool threads";
  if (inherited.waiting != 0) return "the child kept the parent's task waiting for a thread";
  TestPeer::FailThreadStarts(false);
  Gate ran;
  if (!TaskPool::Get().Run([&ran] { ran.Open(); }) || !ran.WaitFor(kHung)) return "the child's own task never ran";
  // The thread idles only once it has found no waiting task.
  if (!PoolUntil([](const Counts& c) { return c.idle == 1; })) return "the child's own task never ran";
  if (parentsTaskRan.load()) return "the child ran the parent's waiting task";
  return "";
}

// While every pool thread is blocked, tasks waiting for one pile up only as
// long as their owners live: those of evaluations that are over are dropped
// as the queue grows, and a live owner's task still runs once a thread
// comes free.
TEST(TaskPool, TheWaitingTasksOfOwnersGoneAreDropped) {
  constexpr int kGone = 10'000;
  auto liveRan = std::make_shared<std::atomic<bool>>(false);
  size_t most = 0;
  {
    testsupport::HeldPool held;
    TaskPool::Get().RunWhenFree(liveRan, [liveRan] { liveRan->store(true); });
    for (int i = 0; i < kGone; ++i) {
      auto owner = std::make_shared<int>(i);
      TaskPool::Get().RunWhenFree(owner, [] {});
      owner.reset();
      most = std::max(most, TestPeer::PoolCounts().waiting);
    }
    EXPECT_LE(most, 256u) << "tasks of owners gone stayed queued";
    EXPECT_FALSE(liveRan->load());
  }
  EXPECT_TRUE(PoolUntil([&](const Counts& c) { return c.waiting == 0 && liveRan->load(); }))
      << "the live owner's task never ran";
}

// The parent forks while every pool thread but one is held, or while all
// are and a task waits for one. The child has neither the idle thread nor
// the waiting task: its own task runs on a thread of its own, which then
// finds nothing of the parent's.
TEST(TaskPool, AForkedChildBeginsWithNoIdleThreadsAndNoWaitingTasks) {
  if (testsupport::kForkedChildStartsNoThread)
    GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts threads";
  for (const bool taskWaits : {false, true}) {
    SCOPED_TRACE(taskWaits ? "a task waits for a thread" : "a thread is idle");
    auto parentsTaskRan = std::make_shared<std::atomic<bool>>(false);
    {
      testsupport::HeldPool held;
      if (taskWaits) {
        TaskPool::Get().RunWhenFree(parentsTaskRan, [parentsTaskRan] { parentsTaskRan->store(true); });
        ASSERT_EQ(TestPeer::PoolCounts().waiting, 1u);
      } else {
        held.ReleaseOne();
        ASSERT_TRUE(PoolUntil([](const Counts& c) { return c.idle == 1; }));
      }
      // Thread starts already fail while the pool is held; the child lets them start.
      EXPECT_EQ(testsupport::InChild([&] { return forkedChild(*parentsTaskRan); }, false), "");
    }
    if (taskWaits) {
      // The parent's own threads, let go, took its waiting task.
      EXPECT_TRUE(PoolUntil([&](const Counts& c) { return c.waiting == 0 && parentsTaskRan->load(); }));
    }
  }
}

}  // namespace
}  // namespace tidelock
