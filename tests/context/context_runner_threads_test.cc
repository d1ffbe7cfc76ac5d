// How many threads the callback runner keeps: instant callbacks run on one
// thread, however they are posted; slow ones get up to a thread per CPU;
// blocked ones take it to its cap and no further; a trickle after a storm
// keeps only the threads it needs. The tests post items of their own to
// the runner, as the contexts post their ends, step the supervisor's checks
// themselves where a count per check decides, and wait on counts with
// bounds for a hang only.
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

// The supervisor checks only when the test steps it, while this lives.
class ManualChecks {
 public:
  ManualChecks() { TestPeer::ManualCallbackRunnerChecks(true); }
  ManualChecks(const ManualChecks&) = delete;
  ManualChecks& operator=(const ManualChecks&) = delete;
  ~ManualChecks() { TestPeer::ManualCallbackRunnerChecks(false); }
};

// With manual checks: every runner thread idle, and the supervisor up and
// checked once with nothing queued, so that the next check counts from here.
void quietAndChecked() {
  auto waker = std::make_shared<Phase>();
  TestPeer::PostToCallbackRunner(1, [waker](size_t) { waker->Note(); });
  ASSERT_TRUE(testsupport::Eventually([&] { return waker->Runs() == 1; }));
  ASSERT_TRUE(testsupport::Eventually([] {
    const auto c = TestPeer::CallbackRunnerCounts();
    return c.alive - c.idle == 1;  // the supervisor
  }));
  ASSERT_TRUE(TestPeer::StepCallbackRunnerCheck()) << "no supervisor";
}

// Instant callbacks need one thread: the runner adds none while a thread
// takes 64 or more in a check, however long the storm, and a post wakes or
// starts a thread only when none is busy or on its way, so one-item posts in
// quick succession (as askers that each end a context past its deadline
// make them) go to the thread that runs already. The test steps the checks
// itself, each once more than 64 callbacks ran since the last, so that a
// thread stalled by the scheduler cannot pass for slow work.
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
           if (TestPeer::CallbackRunnerCounts().queued < kRun / 2) post();
           const int64_t before = phase->Runs();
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
  ManualChecks manual;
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

// Slow callbacks, a few returning per check, get a thread more per check up
// to one per usable CPU at work, and no more where a blocked storm left
// more idle threads at hand.
TEST(ContextRunnerThreads, SlowCallbacksGetAThreadPerCpuThoughMoreAreIdle) {
  const int64_t cpus = internal::UsableCpuCount();
  if (cpus + 8 > expectedCap()) GTEST_SKIP() << "a blocked storm leaves too few threads beyond one per CPU";
  blockedStorm();
  ManualChecks manual;
  quietAndChecked();
  auto turnstile = std::make_shared<Turnstile>();
  struct OpenOnExit {
    ~OpenOnExit() { t->Open(); }
    std::shared_ptr<Turnstile> t;
  } openOnExit{turnstile};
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
