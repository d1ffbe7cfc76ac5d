// How many threads the callback runner keeps: blocked callbacks take it to
// its cap and no further; a trickle after a storm keeps only the threads it
// needs; and a forked child runs what was queued at the fork on threads of
// its own. The tests post items of their own to the runner, as the contexts
// post their ends, and wait on counts with bounds for a hang only.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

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

// Waits, at most kHung, for ready().
template <class Pred>
bool eventually(Pred ready) {
  const auto until = std::chrono::steady_clock::now() + kHung;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(microseconds(100));
  }
  return true;
}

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
  ASSERT_TRUE(eventually([&] { return TestPeer::CallbackRunnerCounts().alive >= capAndSupervisor; }))
      << "the runner stopped at " << TestPeer::CallbackRunnerCounts().alive << " threads, not " << capAndSupervisor;
  atCap();
  release->Open();
  ASSERT_TRUE(eventually([&] { return blocked->Runs() == storm; })) << blocked->Runs() << " of " << storm << " ran";
  ASSERT_TRUE(eventually([] {
    const auto c = TestPeer::CallbackRunnerCounts();
    return c.alive - c.idle <= 1;  // the supervisor may be up still
  }));
}

// Blocked callbacks take the runner to its cap, and more checks add none.
// Let go, a trickle of instant callbacks, one every 10 ms, keeps busy only
// the thread that went idle last, so the others end as they would without
// it, down to the kept few and the supervisor.
TEST(ContextRunnerThreads, BlockedCallbacksReachTheCapAndATrickleAfterThemKeepsAFew) {
  blockedStorm([] {
    const uint64_t checked = TestPeer::CallbackRunnerCounts().checks;
    ASSERT_TRUE(eventually([&] { return TestPeer::CallbackRunnerCounts().checks >= checked + 5; }));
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
  const bool cameDown = eventually([&] { return TestPeer::CallbackRunnerCounts().alive <= few; });
  const int64_t trickledBefore = trickled->Runs();
  const bool stillRunning = eventually([&] { return trickled->Runs() > trickledBefore; });
  stop = true;
  trickle.join();
  EXPECT_TRUE(cameDown) << "a trickle kept " << TestPeer::CallbackRunnerCounts().alive << " threads";
  EXPECT_TRUE(stillRunning) << "the trickle's callbacks stopped running";
}

// What a forked child checks of itself; each failed step exits with its own
// code, named in the parent.
enum ChildStep : int {
  kChildPassed = 0,
  kQueuedLost = 10,
  kQueuedLostAfterRetry,
};

struct ForkRow {
  const char* name;
  // No thread can start at the fork; the child lets them start, and retries.
  bool startFails;
};

[[noreturn]] void forkedChild(const ForkRow& row, const Phase& queued) {
  if (row.startFails) {
    TestPeer::FailThreadStarts(false);
    CallbackRunner::Get().Retry();
  }
  // Nothing else calls into the library here. The bound is the parent's
  // third, so that the child tells what it missed before the parent calls it hung.
  const auto until = std::chrono::steady_clock::now() + kHung / 3;
  while (queued.Runs() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  if (queued.Runs() != 1) _exit(row.startFails ? kQueuedLostAfterRetry : kQueuedLost);
  _exit(kChildPassed);
}

// Work queued at a fork runs in the child on threads the child starts as
// fork() returns, with no call into the library; when no thread can start
// then, the next retry starts them. The runner's pause stands for threads
// blocked in the parent, which the child does not have.
TEST(ContextRunnerThreads, AForkedChildRunsWhatWasQueuedAtTheFork) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts threads";
#endif
  const ForkRow rows[] = {{"threads can start", false}, {"no thread can start at the fork", true}};
  for (const ForkRow& r : rows) {
    SCOPED_TRACE(r.name);
    auto queued = std::make_shared<Phase>();
    TestPeer::PauseCallbackRunner(true);
    TestPeer::PostToCallbackRunner(1, [queued](size_t) { queued->Note(); });
    if (r.startFails) TestPeer::FailThreadStarts(true);
    const pid_t child = fork();
    if (child == 0) forkedChild(r, *queued);
    TestPeer::FailThreadStarts(false);
    TestPeer::PauseCallbackRunner(false);
    ASSERT_NE(child, -1);
    int status = 0;
    pid_t waited = 0;
    const bool ended = eventually([&] { return (waited = waitpid(child, &status, WNOHANG)) != 0; });
    if (!ended) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    EXPECT_TRUE(eventually([&] { return queued->Runs() == 1; })) << "the parent lost its item";
    ASSERT_TRUE(ended) << "the child hung";
    ASSERT_EQ(waited, child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died, status " << status;
    switch (WEXITSTATUS(status)) {
      case kChildPassed:
        break;
      case kQueuedLost:
        ADD_FAILURE() << "what was queued at the fork never ran in the child";
        break;
      case kQueuedLostAfterRetry:
        ADD_FAILURE() << "what was queued at the fork never ran in the child once threads could start";
        break;
      default:
        ADD_FAILURE() << "the child exited " << WEXITSTATUS(status);
    }
  }
}

}  // namespace
}  // namespace tidelock
