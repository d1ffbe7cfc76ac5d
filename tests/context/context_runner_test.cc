// The threads behind deadlines: a storm of blocked callbacks keeps to the
// callback runner's cap and leaves no threads behind, and a thread that has
// run a task holds nothing of it. The tests move the deadline clock
// themselves and wait on gates; every bound is one for a hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/deadline_clock.h"
#include "tests/support/evaluation.h"
#include "tests/support/evaluation_values.h"
#include "tests/support/eventually.h"
#include "tests/support/gate.h"
#include "tidelock/context.h"
#include "tidelock/parallel_evaluation.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {
namespace {

using internal::CallbackRunner;
using internal::TestPeer;
using std::chrono::hours;
using std::chrono::seconds;
using testsupport::Gate;

constexpr auto kHung = seconds(30);

// 10,000 contexts end by one deadline with callbacks that block. The runner
// adds threads only while they stay blocked, never past its cap; meanwhile
// other streams evaluate and the host starts threads of its own. Let go,
// every callback runs exactly once and the threads beyond the kept few end.
TEST(ContextRunner, AStormOfBlockedCallbacksKeepsToTheCap) {
  constexpr int kContexts = 10'000;
  const int64_t cap = CallbackRunner::MaxThreads();
  auto release = std::make_shared<Gate>();
  std::vector<std::atomic<int>> runs(kContexts);
  std::atomic<int> ran{0};
  std::vector<CancelableContext> contexts;
  std::vector<Context::Registration> registrations;
  contexts.reserve(kContexts);
  registrations.reserve(kContexts);
  // Declared after the registrations, which wait for the callbacks it lets go.
  testsupport::OpenOnExit openOnExit({release});
  for (int i = 0; i < kContexts; ++i) {
    contexts.push_back(WithTimeout(Context::Background(), hours(1)));
    registrations.push_back(contexts.back().context.OnDone([&runs, &ran, release, i] {
      release->Wait();
      ++runs[i];
      ++ran;
    }));
  }
  TestPeer::AdvanceDeadlineClock(hours(2));
  // The cap reached: every thread it allows is blocked in a callback.
  ASSERT_TRUE(testsupport::Eventually([&] { return TestPeer::CallbackRunnerCounts().alive >= cap; }))
      << "the runner stopped at " << TestPeer::CallbackRunnerCounts().alive << " threads";
  // However long they stay blocked: some more of the supervisor's checks add none.
  const uint64_t checked = TestPeer::CallbackRunnerCounts().checks;
  ASSERT_TRUE(testsupport::Eventually([&] { return TestPeer::CallbackRunnerCounts().checks >= checked + 5; }));
  EXPECT_LE(TestPeer::CallbackRunnerCounts().alive, cap + 1) << "past the cap and its supervisor";
  EXPECT_EQ(testsupport::UnrelatedEvaluation(), "");
  std::atomic<bool> hostThreadRan{false};
  std::thread([&] { hostThreadRan = true; }).join();
  EXPECT_TRUE(hostThreadRan);
  release->Open();
  // Every callback has run before the registrations go, since dropping one
  // keeps a callback that has not started from running.
  ASSERT_TRUE(testsupport::Eventually([&] { return ran.load() == kContexts; })) << ran.load() << " callbacks ran";
  registrations.clear();
  for (int i = 0; i < kContexts; ++i) ASSERT_EQ(runs[i], 1) << "callback " << i;
  EXPECT_LE(TestPeer::CallbackRunnerCounts().peak, cap + 1) << "past the cap and its supervisor";
  EXPECT_TRUE(testsupport::Eventually([] {
    return TestPeer::CallbackRunnerCounts().alive <= CallbackRunner::kKeptThreads;
  })) << TestPeer::CallbackRunnerCounts().alive
      << " threads stayed after the storm";
  EXPECT_EQ(testsupport::UnrelatedEvaluation(), "");
}

// The thread being watched, and the gate its hook opens once that thread
// has dropped its task; and what the task alone holds at that moment, when
// a row can tell.
std::atomic<std::thread::id> watched;
Gate* dropped = nullptr;
std::weak_ptr<const void> heldByTask;
std::atomic<bool> goneAsDropped{false};
void OpenIfWatched() {
  if (std::this_thread::get_id() != watched.load()) return;
  goneAsDropped = heldByTask.expired();
  dropped->Open();
}

// Registers a callback that notes its thread in `watched` and lets `end`
// pass the deadline; the test's handles go before the callback returns, and
// the callback drops its own registration, so that the runner's task holds
// the context's state last. Answers that state.
std::weak_ptr<const void> runDeadlineCallback(const std::function<void(const Context&)>& end) {
  std::optional<CancelableContext> c = WithTimeout(Context::Background(), hours(1));
  std::weak_ptr<const void> held = TestPeer::Watch(c->context);
  heldByTask = held;
  Gate handlesGone;
  Gate ran;
  std::optional<Context::Registration> r;
  r = c->context.OnDone([&] {
    handlesGone.Wait();
    watched = std::this_thread::get_id();
    r.reset();
    ran.Open();
  });
  Context ctx = c->context;
  c.reset();
  end(ctx);
  ctx = Context();
  handlesGone.Open();
  EXPECT_TRUE(ran.WaitFor(kHung)) << "the deadline's callback never ran";
  return held;
}

// A thread of the filters' pool or of the callback runner drops what its
// task captured as the task returns: a filter run's evaluator and a
// context's state are not held until the thread's next task or its end.
TEST(ContextRunner, AThreadDropsWhatItsTaskCapturedWhenTheTaskReturns) {
  struct Row {
    const char* name;
    // Runs a task on a library thread that notes itself in `watched`;
    // answers what only that task still holds once the test's own handles
    // are gone.
    std::function<std::weak_ptr<const void>()> run;
    // The task holds it last, so it is gone as the thread drops the task.
    bool lastHolder;
  };
  const Row rows[] = {
      {"a filter run",
       [] {
         auto evaluator = std::make_shared<testsupport::FuncEvaluator>("held.filter", [](const Context&) {
           watched = std::this_thread::get_id();
           return Result<FilterDecision>{testsupport::PassDecision("held.filter"), Error()};
         });
         std::weak_ptr<const void> held = evaluator;
         auto [filter, err] =
             NewEpochFilter(std::move(evaluator), true, true, false, FilterEnforcement::kBlocking, seconds(5));
         EXPECT_FALSE(err) << err.Message();
         auto c = testsupport::NewCoordinator(std::make_shared<testsupport::CountingArbiter>());
         auto [set, evalErr] = c->Evaluate(Context::Background(), testsupport::HelloBatch(), {filter});
         EXPECT_FALSE(evalErr) << evalErr.Message();
         (void)c->Close();
         return held;
       },
       false},
      {"a deadline's callbacks, the timer's end",
       [] { return runDeadlineCallback([](const Context&) { TestPeer::AdvanceDeadlineClock(hours(2)); }); }, true},
      {"a deadline's callbacks, an asker's end",
       [] {
         return runDeadlineCallback([](const Context& ctx) {
           EXPECT_TRUE(testsupport::MoveClockBehindTheTimer(hours(2)));
           EXPECT_TRUE(ctx.Done());  // ends it, and hands its callback to the runner
         });
       },
       true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Gate gate;
    dropped = &gate;
    watched = std::thread::id();
    TestPeer::OnTaskDropped(&OpenIfWatched);
    const std::weak_ptr<const void> held = r.run();
    const bool done = gate.WaitFor(kHung);
    TestPeer::OnTaskDropped(nullptr);
    ASSERT_TRUE(done) << "the thread never finished its task";
    EXPECT_TRUE(held.expired()) << "the thread still holds what its task captured";
    if (r.lastHolder) {
      EXPECT_TRUE(goneAsDropped) << "the thread let go of what its task captured only later";
    }
  }
}

}  // namespace
}  // namespace tidelock
