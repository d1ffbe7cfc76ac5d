// The filters' pool gives its threads back: a trickle of tasks reuses the
// thread idled last, so the others reach their idle end, a second after
// their last task, and after a burst only a few idle threads stay. A task
// waiting for a thread takes an idle one, and one whose owner has gone is
// never run. A forked child begins with no threads and none of the parent's
// waiting tasks, also when the fork was made from a pool thread's task. The
// tests hold the pool's idle clock and move it themselves, and wait on
// counts, bounded only for a hang; nothing spins on one CPU.
#include "tidelock/internal/task_pool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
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
using testsupport::HeldPool;
using testsupport::OpenOnExit;
using testsupport::PoolQuiet;
using testsupport::PoolUntil;

constexpr auto kHung = std::chrono::seconds(30);

// The pool's idle clock moves only when the test moves it, while one lives.
struct HeldIdleClock {
  HeldIdleClock() { TestPeer::HoldPoolIdleClock(true); }
  HeldIdleClock(const HeldIdleClock&) = delete;
  HeldIdleClock& operator=(const HeldIdleClock&) = delete;
  ~HeldIdleClock() { TestPeer::HoldPoolIdleClock(false); }
};

// Moves the idle clock and waits until every idle thread has looked at it
// and acted on what it saw: ended, or waits on.
bool moveIdleClock(std::chrono::nanoseconds by) {
  TestPeer::AdvancePoolIdleClock(by);
  return PoolUntil([](const Counts& c) { return c.behindClock == 0; });
}

TEST(TaskPool, ATrickleReusesOneThreadAndIdleThreadsBeyondAFewEndASecondAfterTheirLastTask) {
  constexpr int kBurst = 16;
  HeldIdleClock clock;
  // A burst holds kBurst threads at once, and every idle one, so that each
  // thread's idle time starts after it.
  int64_t burst = 0;
  {
    HeldPool held(kBurst);
    burst = static_cast<int64_t>(held.Held());
  }
  ASSERT_TRUE(PoolQuiet());
  ASSERT_GE(burst, kBurst);
  ASSERT_EQ(TestPeer::PoolCounts().idle, burst);

  // A trickle, one task at a time: each finds the thread the last one ran on.
  std::set<std::thread::id> trickleThreads;
  for (int i = 0; i < 8; ++i) {
    auto ran = std::make_shared<std::atomic<std::thread::id>>();
    ASSERT_TRUE(TaskPool::Get().Run([ran] { ran->store(std::this_thread::get_id()); }));
    ASSERT_TRUE(PoolQuiet());
    trickleThreads.insert(ran->load());
  }
  EXPECT_EQ(trickleThreads.size(), 1u) << "a trickle went round the idle threads, so none reaches its end";

  // Idle for just under a second, every thread waits on; at a second, all
  // but four end, and those four wait on however long it takes.
  const Counts before = TestPeer::PoolCounts();
  ASSERT_TRUE(moveIdleClock(std::chrono::seconds(1) - std::chrono::nanoseconds(1)));
  const Counts under = TestPeer::PoolCounts();
  EXPECT_EQ(under.alive, before.alive) << "idle threads ended before their second was up";
  EXPECT_EQ(under.idle, before.idle);
  ASSERT_TRUE(moveIdleClock(std::chrono::nanoseconds(1)));
  const Counts after = TestPeer::PoolCounts();
  EXPECT_EQ(after.idle, 4) << "idle threads outlived their second, or the pool kept other than four";
  EXPECT_EQ(after.alive, after.idle);
  EXPECT_EQ(after.started, before.started);
  ASSERT_TRUE(moveIdleClock(std::chrono::hours(1)));
  EXPECT_EQ(TestPeer::PoolCounts().idle, 4) << "a kept thread ended";
  // The kept threads still take tasks.
  auto ran = std::make_shared<Gate>();
  ASSERT_TRUE(TaskPool::Get().Run([ran] { ran->Open(); }));
  EXPECT_TRUE(ran->WaitFor(kHung));
  EXPECT_EQ(TestPeer::PoolCounts().started, before.started) << "a kept thread was not reused";
}

// Where the process may run on one CPU only, nothing spins: a child pinned
// to one CPU after its parent looked (as a prefork server pins its workers)
// looks once at what it waits for and then sleeps. It starts no thread.
TEST(TaskPool, NothingSpinsWhereTheProcessMayRunOnOneCpuOnly) {
  (void)internal::CanSpin();  // the parent has looked
  EXPECT_EQ(testsupport::InChild([] {
              cpu_set_t one;
              CPU_ZERO(&one);
              if (sched_getaffinity(0, sizeof one, &one) != 0) return std::string("sched_getaffinity failed");
              int cpu = 0;
              while (!CPU_ISSET(cpu, &one)) ++cpu;
              CPU_ZERO(&one);
              CPU_SET(cpu, &one);
              if (sched_setaffinity(0, sizeof one, &one) != 0) return std::string("sched_setaffinity failed");
              if (internal::CanSpin()) return std::string("CanSpin() on one CPU");
              int looks = 0;
              (void)internal::SpinFor(std::chrono::milliseconds(10), [&looks] { return ++looks < 0; });
              if (looks != 1) return "SpinFor looked " + std::to_string(looks) + " times on one CPU, want 1";
              return std::string();
            }),
            "");
}

// A thread whose idle time is up, held at that point while Run takes it for
// a task, runs the task, even though more than four others are idle by the
// time it looks: they idled after it was taken, so the clock keeps them.
Gate* idleEndReached = nullptr;
Gate* idleEndGoes = nullptr;
void holdAtIdleEnd() {
  idleEndReached->Open();
  idleEndGoes->Wait();
}

TEST(TaskPool, AThreadTakenJustAsItReachesItsIdleEndRunsTheTask) {
  constexpr size_t kOthers = 5;  // more than the four kept
  HeldIdleClock clock;
  auto reached = std::make_shared<Gate>();
  auto goes = std::make_shared<Gate>();
  idleEndReached = reached.get();
  idleEndGoes = goes.get();
  HeldPool held(kOthers + 1);
  ASSERT_GE(held.Held(), kOthers + 1);
  held.ReleaseOne();
  ASSERT_TRUE(PoolUntil([](const Counts& c) { return c.idle == 1 && c.behindClock == 0; }));
  std::future<bool> taken;
  struct Unhook {
    Unhook() { TestPeer::OnPoolIdleEnd(&holdAtIdleEnd); }
    Unhook(const Unhook&) = delete;
    Unhook& operator=(const Unhook&) = delete;
    ~Unhook() { TestPeer::OnPoolIdleEnd(nullptr); }
  } hooked;
  OpenOnExit openOnExit({goes});
  TestPeer::AdvancePoolIdleClock(std::chrono::seconds(1));
  ASSERT_TRUE(reached->WaitFor(kHung)) << "the idle thread never reached its idle end";

  auto ran = std::make_shared<Gate>();
  taken = std::async(std::launch::async, [ran] { return TaskPool::Get().Run([ran] { ran->Open(); }); });
  ASSERT_TRUE(PoolUntil([](const Counts& c) { return c.idle == 0; })) << "Run did not take the idle thread";
  for (size_t i = 0; i < kOthers; ++i) held.ReleaseOne();
  ASSERT_TRUE(PoolUntil([](const Counts& c) { return c.idle == static_cast<int64_t>(kOthers); }));
  goes->Open();
  EXPECT_TRUE(ran->WaitFor(kHung)) << "the thread taken at its idle end ended with its task";
  ASSERT_EQ(taken.wait_for(kHung), std::future_status::ready);
  EXPECT_TRUE(taken.get());
  held.Release();
  const auto all = static_cast<int64_t>(held.Held());
  EXPECT_TRUE(PoolUntil([all](const Counts& c) { return c.idle == all && c.alive == all; })) << "a thread was lost";
}

// A task for RunWhenFree goes at once to a thread that is idle.
TEST(TaskPool, ATaskForAFreeThreadGoesToAnIdleOne) {
  HeldPool held;
  held.ReleaseOne();
  ASSERT_TRUE(PoolUntil([](const Counts& c) { return c.idle == 1; }));
  auto owner = std::make_shared<int>(0);
  auto ran = std::make_shared<Gate>();
  TaskPool::Get().RunWhenFree(owner, [ran] { ran->Open(); });
  EXPECT_EQ(TestPeer::PoolCounts().waiting, 0u) << "the task waits while a thread is idle";
  EXPECT_TRUE(ran->WaitFor(kHung)) << "the idle thread never ran the task";
}

// What a forked child checks of itself: empty when it passed.
std::string forkedChild(const std::atomic<bool>& parentsTaskRan, const std::atomic<bool>& parentsTaskDestroyed) {
  const Counts inherited = TestPeer::PoolCounts();
  if (inherited.alive != 0) return "the child counts the parent's pool threads alive";
  if (inherited.idle != 0) return "the child has the parent's idle pool threads";
  if (inherited.waiting != 0) return "the child kept the parent's task waiting for a thread";
  if (parentsTaskDestroyed.load()) return "the child's fork handler destroyed the parent's waiting task";
  TestPeer::FailThreadStarts(false);
  Gate ran;
  if (!TaskPool::Get().Run([&ran] { ran.Open(); }) || !ran.WaitFor(kHung)) return "the child's own task never ran";
  // The thread idles only once it has found no waiting task.
  if (!PoolUntil([](const Counts& c) { return c.idle == 1; })) return "the child's own task never ran";
  if (TestPeer::PoolCounts().alive != 1) return "the child counts other than its own pool thread alive";
  if (parentsTaskRan.load()) return "the child ran the parent's waiting task";
  return "";
}

// Sets its flag when destroyed.
struct DestroyWatch {
  explicit DestroyWatch(std::shared_ptr<std::atomic<bool>> destroyed) : destroyed(std::move(destroyed)) {}
  DestroyWatch(const DestroyWatch&) = delete;
  DestroyWatch& operator=(const DestroyWatch&) = delete;
  ~DestroyWatch() { destroyed->store(true); }
  std::shared_ptr<std::atomic<bool>> destroyed;
};

// The threads alive in this process, this one included (a thread that has
// ended may stay listed, as a zombie, until the process ends).
size_t threadsHere() {
  std::error_code err;
  size_t alive = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", err)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t end = line.rfind(')');  // the name may hold spaces
    if (end != std::string::npos && end + 2 < line.size() && line[end + 2] != 'Z') ++alive;
  }
  return alive;
}

// What the child of a fork made from a pool task checks on a thread of its
// own, while the thread that forked returns from the task into the pool's
// loop: that thread ends there, neither alive nor idle in the child's pool,
// and the child's own task gets a thread started for it.
std::string forkedFromATask() {
  if (!testsupport::Eventually([] { return threadsHere() == 1 || TestPeer::PoolCounts().idle != 0; })) {
    return "the thread that forked neither ended nor idled: " + std::to_string(threadsHere()) + " threads";
  }
  const Counts inherited = TestPeer::PoolCounts();
  if (inherited.idle != 0) return "the thread that forked idles in the child's pool";
  if (inherited.alive != 0) return "the child counts the thread that forked alive";
  Gate ran;
  if (!TaskPool::Get().Run([&ran] { ran.Open(); }) || !ran.WaitFor(kHung)) return "the child's own task never ran";
  if (!PoolUntil([](const Counts& c) { return c.idle == 1; })) return "the child's own thread never idled";
  const Counts own = TestPeer::PoolCounts();
  if (own.alive != 1) return "the child counts " + std::to_string(own.alive) + " pool threads alive, want 1";
  if (own.started != inherited.started + 1) return "the child's task found a thread it did not start";
  return "";
}

// While every pool thread is blocked, tasks waiting for one pile up only as
// long as their owners live: those of evaluations that are over are dropped
// as the queue grows, and by the thread that comes free, unrun; a live
// owner's task still runs once a thread comes free.
TEST(TaskPool, TheWaitingTasksOfOwnersGoneAreDropped) {
  constexpr int kGone = 10'000;
  auto liveRan = std::make_shared<std::atomic<bool>>(false);
  auto goneRan = std::make_shared<std::atomic<int>>(0);
  size_t most = 0;
  {
    testsupport::HeldPool held;
    TaskPool::Get().RunWhenFree(liveRan, [liveRan] { liveRan->store(true); });
    const auto addGone = [&](int i) {
      auto owner = std::make_shared<int>(i);
      TaskPool::Get().RunWhenFree(owner, [goneRan] { ++*goneRan; });
    };
    // The queue is pruned at a length the last prune set, which earlier
    // tests may have left high: the bound holds from the first prune here.
    for (size_t i = 0, last = 0; i < 1'000'000; ++i) {
      addGone(static_cast<int>(i));
      const size_t waiting = TestPeer::PoolCounts().waiting;
      if (waiting < last) break;
      last = waiting;
    }
    for (int i = 0; i < kGone; ++i) {
      addGone(i);
      most = std::max(most, TestPeer::PoolCounts().waiting);
    }
    EXPECT_LE(most, 256u) << "tasks of owners gone stayed queued";
    EXPECT_FALSE(liveRan->load());
  }
  EXPECT_TRUE(PoolUntil([&](const Counts& c) { return c.waiting == 0 && liveRan->load(); }))
      << "the live owner's task never ran";
  EXPECT_EQ(goneRan->load(), 0) << "tasks of owners gone were run";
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
    auto parentsTaskDestroyed = std::make_shared<std::atomic<bool>>(false);
    {
      testsupport::HeldPool held;
      if (taskWaits) {
        auto watch = std::make_shared<DestroyWatch>(parentsTaskDestroyed);
        TaskPool::Get().RunWhenFree(parentsTaskRan, [parentsTaskRan, watch] { parentsTaskRan->store(true); });
        ASSERT_EQ(TestPeer::PoolCounts().waiting, 1u);
      } else {
        held.ReleaseOne();
        ASSERT_TRUE(PoolUntil([](const Counts& c) { return c.idle == 1; }));
      }
      // Thread starts already fail while the pool is held; the child lets them start.
      EXPECT_EQ(testsupport::InChild([&] { return forkedChild(*parentsTaskRan, *parentsTaskDestroyed); }, false), "");
    }
    if (taskWaits) {
      // The parent's own threads, let go, took its waiting task.
      EXPECT_TRUE(PoolUntil([&](const Counts& c) { return c.waiting == 0 && parentsTaskRan->load(); }));
    }
  }
}

// A pool task forks. In the child the thread that forked lives on and
// returns from the task into the pool's loop, where it ends: the child's
// pool never counts it, idles it or hands it a task.
TEST(TaskPool, AThreadThatForkedFromItsTaskDoesNotJoinTheChildsPool) {
  if (testsupport::kForkedChildStartsNoThread)
    GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts threads";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  auto forked = std::make_shared<std::promise<pid_t>>();
  std::future<pid_t> child = forked->get_future();
  ASSERT_TRUE(TaskPool::Get().Run([forked, readEnd = out[0], writeEnd = out[1]] {
    const pid_t pid = fork();
    if (pid != 0) {
      forked->set_value(pid);
      return;
    }
    close(readEnd);
    std::thread([writeEnd] {
      const std::string report = forkedFromATask();
      (void)!write(writeEnd, report.data(), report.size());
      _exit(report.empty() ? 0 : 1);
    }).detach();
  }));
  ASSERT_EQ(child.wait_for(kHung), std::future_status::ready);
  close(out[1]);
  const pid_t pid = child.get();
  ASSERT_GT(pid, 0) << "fork failed";
  EXPECT_EQ(testsupport::ChildReport(pid, out[0]), "");
}

}  // namespace
}  // namespace tidelock
