// How many threads the callback runner keeps: instant callbacks run on one
// thread, however they are posted; slow ones get up to a thread per CPU;
// blocked ones take it to its cap and no further; a trickle after a storm
// keeps only the threads it needs; idle threads end at their idle time, but
// for the kept two. The tests post items of their own to the runner, as the
// contexts post their ends, step the supervisor's checks themselves where a
// count per check decides, move the runner's idle clock where an idle end
// decides, and wait on counts with bounds for a hang only.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/gate.h"
#include "tidelock/internal/cpus.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {
namespace {

using internal::CallbackRunner;
using internal::TestPeer;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::Gate;

constexpr auto kHung = seconds(30);

// What the items of one phase share with the test: how many ran, and on how
// many distinct threads. Held by the items, so it outlives a test that ends
// early.
class Phase {
 public:
  Phase() : id_(++phases) {}
  void Note() {
    thread_local uint64_t lastPhase = 0;
    if (lastPhase != id_) {
      lastPhase = id_;
      ++threads_;
    }
    ++ran_;
  }
  int64_t Runs() const { return ran_.load(); }
  int64_t Threads() const { return threads_.load(); }

 private:
  static inline std::atomic<uint64_t> phases{0};
  const uint64_t id_;
  std::atomic<int64_t> ran_{0};
  std::atomic<int64_t> threads_{0};
};

// Busy for d, as a callback that does a little work.
void spinFor(std::chrono::nanoseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// 64 threads, or one per usable CPU where that is more: the runner's cap,
// stated here rather than read back from the runner.
int64_t expectedCap() { return std::max<int64_t>(64, internal::UsableCpuCount()); }

// Takes the runner to its cap with callbacks that block, runs atCap there,
// and lets them go; answers once all have run, with every thread the storm
// added idle.
void blockedStorm(const std::function<void()>& atCap = [] {}) {
  const int64_t capAndSupervisor = expectedCap() + 1;
  auto release = std::make_shared<Gate>();
  testsupport::OpenOnExit openOnExit({release});
  auto blocked = std::make_shared<Phase>();
  const int64_t storm = expectedCap() + 64;
  TestPeer::PostToCallbackRunner(static_cast<size_t>(storm), [release, blocked](size_t) {
    release->Wait();
    blocked->Note();
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return TestPeer::CallbackRunnerCounts().alive >= capAndSupervisor; }))
      << "the runner stopped at " << TestPeer::CallbackRunnerCounts().alive << " threads, not " << capAndSupervisor;
  atCap();
  release->Open();
  ASSERT_TRUE(testsupport::Eventually([&] { return blocked->Runs() == storm; }))
      << blocked->Runs() << " of " << storm << " ran";
  ASSERT_TRUE(testsupport::Eventually([] {
    const auto c = TestPeer::CallbackRunnerCounts();
    return c.alive - c.idle <= 1;  // the supervisor may be up still
  }));
}

// Sets one of the runner's test switches while this lives: manual checks,
// where the supervisor checks only when the test steps it, or a held idle
// clock, which moves only as the test moves it.
class RunnerSwitch {
 public:
  explicit RunnerSwitch(void (*set)(bool)) : set_(set) { set_(true); }
  RunnerSwitch(const RunnerSwitch&) = delete;
  RunnerSwitch& operator=(const RunnerSwitch&) = delete;
  ~RunnerSwitch() { set_(false); }

 private:
  void (*const set_)(bool);
};

// Every runner thread idle but the supervisor.
bool allIdle() {
  return testsupport::Eventually([] {
    const auto c = TestPeer::CallbackRunnerCounts();
    return c.alive - c.idle == 1;
  });
}

// With manual checks: every runner thread idle, and the supervisor up and
// checked once with nothing queued, so that the next check counts from here.
void quietAndChecked() {
  auto waker = std::make_shared<Phase>();
  TestPeer::PostToCallbackRunner(1, [waker](size_t) { waker->Note(); });
  ASSERT_TRUE(testsupport::Eventually([&] { return waker->Runs() == 1; }));
  ASSERT_TRUE(allIdle());
  ASSERT_TRUE(TestPeer::StepCallbackRunnerCheck()) << "no supervisor";
}

// With manual checks, after quietAndChecked: the idle threads beyond the
// kept ones ended, and then `count` threads (at least the kept ones) each ran
// an item and went idle, at one moment of the idle clock if it is held.
void idleAfterAnItemEach(int64_t count) {
  TestPeer::AdvanceCallbackRunnerIdleClock(CallbackRunner::kIdleEnd);
  auto release = std::make_shared<Gate>();
  testsupport::OpenOnExit openOnExit({release});
  auto entered = std::make_shared<std::atomic<int64_t>>(0);
  TestPeer::PostToCallbackRunner(static_cast<size_t>(count), [release, entered](size_t) {
    ++*entered;
    release->Wait();
  });
  // Each step adds a thread once the ones at work are blocked in their
  // items (a step that saw one taken may add none where CPUs are few: then
  // the next, which saw none, does).
  for (int64_t steps = 0;; ++steps) {
    ASSERT_TRUE(testsupport::Eventually([&] {
      const auto c = TestPeer::CallbackRunnerCounts();
      return entered->load() == c.alive - c.idle - 1;
    })) << "a thread woken or started for the items took none";
    if (entered->load() == count) break;
    ASSERT_LT(steps, 2 * count) << "the checks added no thread for blocked items";
    ASSERT_TRUE(TestPeer::StepCallbackRunnerCheck());
  }
  release->Open();
  ASSERT_TRUE(allIdle());
}

// Instant callbacks need one thread: the runner adds none while a thread
// takes 64 or more in a check, however long the storm, and a post wakes or
// starts a thread only when none is busy or on its way, so one-item posts in
// quick succession (as askers that each end a context past its deadline
// make them) go to the thread that runs already. An idle thread whose idle
// time runs out while the work waits leaves it to that thread. The test
// steps the checks itself, each once more than 64 callbacks ran since the
// last, so that a thread stalled by the scheduler cannot pass for slow work,
// and moves the idle clock itself, so that a run long under load is no
// different from a quick one; it keeps a second thread idle throughout.
TEST(ContextRunnerThreads, InstantCallbacksKeepToOneThread) {
  struct Row {
    const char* name;
    // Posts the phase's items and steps the checks; answers how many items.
    std::function<int64_t(const std::shared_ptr<Phase>&)> run;
  };
  const Row rows[] = {
      {"a storm checked 20 times as it runs",
       [](const std::shared_ptr<Phase>& phase) {
         // Items of 1 us, topped up so that some always wait.
         constexpr size_t kRun = 100'000;
         auto stop = std::make_shared<std::atomic<bool>>(false);
         int64_t posted = 0;
         auto post = [&] {
           TestPeer::PostToCallbackRunner(kRun, [phase, stop](size_t) {
             if (!*stop) spinFor(microseconds(1));
             phase->Note();
           });
           posted += kRun;
         };
         post();
         for (int i = 0; i < 20; ++i) {
           // Counted before the top-up, so that the thread may run dry
           // after it and still have run 256.
           const int64_t before = phase->Runs();
           if (TestPeer::CallbackRunnerCounts().queued < kRun / 2) post();
           // The other thread's idle time runs out, as a long run under
           // load lets it: it looks at the waiting work and leaves it.
           TestPeer::AdvanceCallbackRunnerIdleClock(CallbackRunner::kIdleEnd);
           EXPECT_TRUE(testsupport::Eventually([&] { return phase->Runs() >= before + 256; }));
           EXPECT_TRUE(TestPeer::StepCallbackRunnerCheck());
         }
         *stop = true;
         return posted;
       }},
      {"one-item posts in quick succession",
       [](const std::shared_ptr<Phase>& phase) {
         constexpr int64_t kPosts = 5'000;
         for (int64_t i = 0; i < kPosts; ++i) TestPeer::PostToCallbackRunner(1, [phase](size_t) { phase->Note(); });
         return kPosts;
       }},
  };
  RunnerSwitch manual(&TestPeer::ManualCallbackRunnerChecks);
  quietAndChecked();
  idleAfterAnItemEach(CallbackRunner::kKeptThreads);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    quietAndChecked();
    auto phase = std::make_shared<Phase>();
    const int64_t posted = r.run(phase);
    ASSERT_TRUE(testsupport::Eventually([&] { return phase->Runs() == posted; }))
        << phase->Runs() << " of " << posted << " ran";
    EXPECT_EQ(phase->Threads(), 1) << "instant callbacks ran on " << phase->Threads() << " threads";
  }
}

// Six threads that each ran an item and went idle at one moment of the
// idle clock, which the test holds, and the supervisor checking only when
// stepped.
class ContextRunnerIdleThreads : public testing::Test {
 protected:
  static constexpr int64_t kThreads = 6;
  void SetUp() override {
    quietAndChecked();
    idleAfterAnItemEach(kThreads);
    ASSERT_EQ(TestPeer::CallbackRunnerCounts().idle, kThreads);
  }
  RunnerSwitch manual_{&TestPeer::ManualCallbackRunnerChecks};
  RunnerSwitch held_{&TestPeer::HoldCallbackRunnerIdleClock};
};

// An idle thread ends when it has been idle for the idle time, and not
// before; the kept two stay however long they idle, and take the next posts
// with no thread started.
TEST_F(ContextRunnerIdleThreads, EndAtTheIdleTimeButTheKeptTwo) {
  const auto before = TestPeer::CallbackRunnerCounts();
  TestPeer::AdvanceCallbackRunnerIdleClock(CallbackRunner::kIdleEnd - std::chrono::nanoseconds(1));
  EXPECT_EQ(TestPeer::CallbackRunnerCounts().alive, before.alive) << "idle threads ended before their idle time";
  TestPeer::AdvanceCallbackRunnerIdleClock(std::chrono::nanoseconds(1));
  auto c = TestPeer::CallbackRunnerCounts();
  EXPECT_EQ(c.idle, CallbackRunner::kKeptThreads) << "idle threads at their idle time, beyond the kept";
  EXPECT_EQ(c.alive, CallbackRunner::kKeptThreads + 1) << "the kept threads and the supervisor";
  TestPeer::AdvanceCallbackRunnerIdleClock(10 * CallbackRunner::kIdleEnd);
  c = TestPeer::CallbackRunnerCounts();
  EXPECT_EQ(c.idle, CallbackRunner::kKeptThreads) << "the kept threads after ten idle times";
  for (int i = 0; i < 3; ++i) {
    auto ran = std::make_shared<Gate>();
    TestPeer::PostToCallbackRunner(1, [ran](size_t) { ran->Open(); });
    ASSERT_TRUE(ran->WaitFor(kHung)) << "the post after the idle end never ran";
    ASSERT_TRUE(allIdle());
  }
  EXPECT_EQ(TestPeer::CallbackRunnerCounts().started, before.started) << "a post after the idle end started a thread";
}

// A thread woken for work that another took first runs nothing, and so
// keeps its idle time: the threads woken for one item end when they would
// have without the wake, all but the one that ran it (and one kept).
TEST_F(ContextRunnerIdleThreads, AWakeForWorkOthersTookKeepsTheIdleTime) {
  TestPeer::AdvanceCallbackRunnerIdleClock(milliseconds(CallbackRunner::kIdleEnd) / 2);
  // Let go, the pause wakes every idle thread for the one item.
  auto ran = std::make_shared<Phase>();
  TestPeer::PauseCallbackRunner(true);
  TestPeer::PostToCallbackRunner(1, [ran](size_t) { ran->Note(); });
  TestPeer::PauseCallbackRunner(false);
  ASSERT_TRUE(testsupport::Eventually([&] { return ran->Runs() == 1; }));
  ASSERT_TRUE(allIdle());
  TestPeer::AdvanceCallbackRunnerIdleClock(milliseconds(CallbackRunner::kIdleEnd) / 2);
  const auto c = TestPeer::CallbackRunnerCounts();
  EXPECT_EQ(c.idle, CallbackRunner::kKeptThreads) << "threads woken for work others took outlived their idle time";
  EXPECT_EQ(c.alive, c.idle + 1);
}

// Lets callbacks through as the test hands out passes, or all once open.
class Turnstile {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return passes_ > 0 || open_; });
    if (!open_) --passes_;
    ++through_;
  }
  void Allow(int64_t passes) {
    std::lock_guard<std::mutex> lock(mu_);
    passes_ += passes;
    cv_.notify_all();
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int64_t Through() {
    std::lock_guard<std::mutex> lock(mu_);
    return through_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t passes_ = 0;
  bool open_ = false;
  int64_t through_ = 0;
};

// Lets every callback through once the test ends, early or not.
struct OpenTurnstileOnExit {
  ~OpenTurnstileOnExit() { t->Open(); }
  std::shared_ptr<Turnstile> t;
};

// Slow callbacks, a few returning per check, get a thread more per check up
// to one per usable CPU at work, and no more where a blocked storm left
// more idle threads at hand.
TEST(ContextRunnerThreads, SlowCallbacksGetAThreadPerCpuThoughMoreAreIdle) {
  const int64_t cpus = internal::UsableCpuCount();
  if (cpus + 8 > expectedCap()) GTEST_SKIP() << "a blocked storm leaves too few threads beyond one per CPU";
  blockedStorm();
  RunnerSwitch manual(&TestPeer::ManualCallbackRunnerChecks);
  quietAndChecked();
  auto turnstile = std::make_shared<Turnstile>();
  OpenTurnstileOnExit openOnExit{turnstile};
  constexpr int64_t kSlow = 10'000;
  TestPeer::PostToCallbackRunner(kSlow, [turnstile](size_t) { turnstile->Pass(); });
  // The first check after the post finds nothing that waited at the one
  // before; each later one finds 8 returned, and adds a thread.
  for (int64_t i = 1; i <= cpus + 8; ++i) {
    turnstile->Allow(8);
    ASSERT_TRUE(testsupport::Eventually([&] { return turnstile->Through() >= 8 * i; }));
    ASSERT_TRUE(TestPeer::StepCallbackRunnerCheck());
  }
  const auto c = TestPeer::CallbackRunnerCounts();
  EXPECT_EQ(c.alive - c.idle - 1, cpus) << "threads at work, the supervisor aside";
  turnstile->Open();
  ASSERT_TRUE(testsupport::Eventually([&] { return turnstile->Through() == kSlow; }));
}

// The supervisor's edge: a check that saw fewer than kSlowCheckItems taken
// while work waited adds a thread, one that saw exactly that many adds none.
TEST(ContextRunnerThreads, ACheckThatSawItsThresholdTakenAddsNoThread) {
  if (internal::UsableCpuCount() < 2) GTEST_SKIP() << "on one CPU slow work gets no thread beyond the one at work";
  struct Row {
    int64_t taken;  // in the check, by the one thread at work
    int64_t added;
  };
  const Row rows[] = {
      {static_cast<int64_t>(CallbackRunner::kSlowCheckItems) - 1, 1},
      {static_cast<int64_t>(CallbackRunner::kSlowCheckItems), 0},
  };
  RunnerSwitch manual(&TestPeer::ManualCallbackRunnerChecks);
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.taken << " taken");
    quietAndChecked();
    auto turnstile = std::make_shared<Turnstile>();
    OpenTurnstileOnExit openOnExit{turnstile};
    auto entered = std::make_shared<std::atomic<int64_t>>(0);
    constexpr int64_t kItems = 1'000;
    TestPeer::PostToCallbackRunner(kItems, [turnstile, entered](size_t) {
      ++*entered;
      turnstile->Pass();
    });
    // The first check finds nothing that waited at the one before; the
    // second counts the items the thread took after it.
    ASSERT_TRUE(testsupport::Eventually([&] { return entered->load() == 1; }));
    ASSERT_TRUE(TestPeer::StepCallbackRunnerCheck());
    turnstile->Allow(r.taken);
    ASSERT_TRUE(testsupport::Eventually([&] { return entered->load() == r.taken + 1; }));
    ASSERT_TRUE(TestPeer::StepCallbackRunnerCheck());
    const auto c = TestPeer::CallbackRunnerCounts();
    EXPECT_EQ(c.alive - c.idle - 1, 1 + r.added) << "threads at work, the supervisor aside";
    turnstile->Open();
    ASSERT_TRUE(testsupport::Eventually([&] { return turnstile->Through() == kItems; }));
  }
}

// Blocked callbacks take the runner to its cap, and more checks add none.
// Let go, a trickle of instant callbacks, one every 10 ms, keeps busy only
// the thread that went idle last, so the others end as they would without
// it, down to the kept few and the supervisor.
TEST(ContextRunnerThreads, BlockedCallbacksReachTheCapAndATrickleAfterThemKeepsAFew) {
  blockedStorm([] {
    const uint64_t checked = TestPeer::CallbackRunnerCounts().checks;
    ASSERT_TRUE(testsupport::Eventually([&] { return TestPeer::CallbackRunnerCounts().checks >= checked + 5; }));
    EXPECT_EQ(TestPeer::CallbackRunnerCounts().alive, expectedCap() + 1) << "past the cap and its supervisor";
  });
  std::atomic<bool> stop{false};
  auto trickled = std::make_shared<Phase>();
  std::thread trickle([&] {
    while (!stop) {
      TestPeer::PostToCallbackRunner(1, [trickled](size_t) { trickled->Note(); });
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  // The kept threads, the supervisor, and a wake or two under load.
  const int64_t few = CallbackRunner::kKeptThreads + 3;
  const bool cameDown = testsupport::Eventually([&] { return TestPeer::CallbackRunnerCounts().alive <= few; });
  const int64_t trickledBefore = trickled->Runs();
  const bool stillRunning = testsupport::Eventually([&] { return trickled->Runs() > trickledBefore; });
  stop = true;
  trickle.join();
  EXPECT_TRUE(cameDown) << "a trickle kept " << TestPeer::CallbackRunnerCounts().alive << " threads";
  EXPECT_TRUE(stillRunning) << "the trickle's callbacks stopped running";
}

}  // namespace
}  // namespace tidelock
