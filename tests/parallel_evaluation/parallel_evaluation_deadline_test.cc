// A filter's timeout follows the clock: a host callback that blocks on the
// contexts' behalf cannot stop it, and an answer that comes after it is a
// deadline outcome even before the timer thread gets there. The tests move
// the deadline clock themselves (TestPeer), so no verdict rests on how long
// a step took.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/coordinator_state.h"
#include "tests/support/deadline_clock.h"
#include "tests/support/evaluation.h"
#include "tests/support/gate.h"
#include "tests/support/out_of_threads.h"
#include "tidelock/context.h"
#include "tidelock/parallel_evaluation.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {
namespace {

using internal::TestPeer;
using std::chrono::hours;
using testsupport::CountingArbiter;
using testsupport::FuncFilter;
using testsupport::Gate;
using testsupport::HelloBatch;
using testsupport::NewCoordinator;
using testsupport::OpenOnExit;
using testsupport::PassDecision;

// Far beyond any wait here: reached only when something hangs.
constexpr auto kHung = std::chrono::seconds(10);

// The host holds its own lock while it evaluates an epoch whose filter
// returns when its context ends; another of the host's contexts ends first,
// and its callback waits for that lock. The filter's deadline still comes.
TEST(GateCoordinatorDeadline, AHostCallbackThatBlocksDoesNotHoldUpAFiltersTimeout) {
  std::mutex hostMu;
  // Opened by the end of the filter's context, or by the test when that
  // never comes, so that a failure unwinds instead of hanging.
  auto filterGoes = std::make_shared<Gate>();
  auto entered = std::make_shared<Gate>();

  // Ends before the filter's deadline: an hour against two.
  CancelableContext otherRequest = WithTimeout(Context::Background(), hours(1));
  Gate callbackGotTheLock;
  Context::Registration waitsForTheHost = otherRequest.context.OnDone([&] {
    std::lock_guard<std::mutex> lock(hostMu);
    callbackGotTheLock.Open();
  });

  const EpochFilter filter = FuncFilter(
      "waits.for.its.deadline",
      [entered, filterGoes](const Context& ctx) {
        auto registration = ctx.OnDone([filterGoes] { filterGoes->Open(); });
        entered->Open();
        filterGoes->Wait();
        return Result<FilterDecision>{PassDecision("waits.for.its.deadline"), Error()};
      },
      hours(2));
  auto c = NewCoordinator(std::make_shared<CountingArbiter>());
  auto evaluated = std::async(std::launch::async, [&] {
    std::lock_guard<std::mutex> lock(hostMu);
    return c->Evaluate(Context::Background(), HelloBatch(), {filter});
  });
  OpenOnExit openOnExit({filterGoes});
  ASSERT_TRUE(entered->WaitFor(kHung));

  TestPeer::AdvanceDeadlineClock(hours(3));
  const bool returned = evaluated.wait_for(kHung) == std::future_status::ready;
  EXPECT_TRUE(returned) << "a blocked callback held up the filter's deadline";
  filterGoes->Open();
  auto [set, err] = evaluated.get();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(set.ByID("waits.for.its.deadline").value.Outcome().ErrorCode(), "filter_evaluation_deadline");
  EXPECT_TRUE(callbackGotTheLock.WaitFor(kHung));
  (void)c->Close();
}

// The deadline passes while the filter works, and the timer thread is left
// asleep: the coordinator must read the end from the clock.
TEST(GateCoordinatorDeadline, AnAnswerAfterTheDeadlineIsADeadlineOutcomeBeforeTheTimerComes) {
  struct Row {
    const char* name;
    std::function<Result<FilterDecision>(const Context&)> body;
  };
  const Row rows[] = {
      {"ignores its context",
       [](const Context&) {
         EXPECT_TRUE(testsupport::MoveClockBehindTheTimer(hours(2)));
         return Result<FilterDecision>{PassDecision("late.filter"), Error()};
       }},
      {"honours its context",
       [](const Context& ctx) {
         EXPECT_TRUE(testsupport::MoveClockBehindTheTimer(hours(2)));
         // Bounded, so that a context that never ends fails the row.
         const auto until = std::chrono::steady_clock::now() + kHung;
         while (!ctx.Done() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
         return Result<FilterDecision>{PassDecision("late.filter"), Error()};
       }},
  };
  auto c = NewCoordinator(std::make_shared<CountingArbiter>());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto [set, err] = c->Evaluate(Context::Background(), HelloBatch(), {FuncFilter("late.filter", r.body, hours(1))});
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(set.ByID("late.filter").value.Outcome().ErrorCode(), "filter_evaluation_deadline");
  }
  (void)c->Close();
}

// With no thread to be had, every callback thread blocked and the timer
// thread asleep, each wait of the coordinator still ends at its deadline:
// it keeps its own time, and asking a context under the coordinator's lock
// runs nothing there.
TEST(GateCoordinatorDeadline, OutOfThreadsEveryWaitEndsAtItsDeadline) {
  // What a row leaves running for the test to end: its coordinator and the
  // gate that holds its filter.
  struct Env {
    std::shared_ptr<GateCoordinator> c;
    std::shared_ptr<Gate> release = std::make_shared<Gate>();
    std::shared_ptr<std::promise<void>> entered = std::make_shared<std::promise<void>>();
    std::vector<CancelableContext> contexts;
    std::future<void> background;  // a call that only holds the worker
  };
  using Answer = std::future<std::string>;
  struct Row {
    const char* name;
    // Leaves a call waiting, and answers what it returns as text.
    std::function<Answer(Env&)> start;
    std::string want;
  };
  const auto errText = [](const Error& err) { return err ? err.Message() : std::string("no error"); };
  const auto held = [](Env& e) { return testsupport::GatedFilter("held.filter", e.entered, e.release); };
  const auto timed = [](Env& e) -> Context {
    e.contexts.push_back(WithTimeout(Context::Background(), hours(1)));
    return e.contexts.back().context;
  };
  const Row rows[] = {
      {"Submit waiting for room",
       [&](Env& e) {
         e.c = NewCoordinator(std::make_shared<CountingArbiter>());
         e.background = std::async(std::launch::async,
                                   [&e, f = held(e)] { (void)e.c->Submit(Context::Background(), HelloBatch(), {f}); });
         e.entered->get_future().wait();
         const Context ctx = timed(e);
         Answer a =
             std::async(std::launch::async, [&e, ctx, errText] { return errText(e.c->Submit(ctx, HelloBatch(), {})); });
         EXPECT_TRUE(
             testsupport::LookUntil(*e.c, [](const testsupport::CoordinatorSeen& s) { return s.roomWaits > 0; }));
         return a;
       },
       "context deadline exceeded"},
      {"Submit waiting for its answer",
       [&](Env& e) {
         e.c = NewCoordinator(std::make_shared<CountingArbiter>());
         const Context ctx = timed(e);
         Answer a = std::async(std::launch::async, [&e, ctx, errText, f = held(e)] {
           return errText(e.c->Submit(ctx, HelloBatch(), {f}));
         });
         e.entered->get_future().wait();
         return a;
       },
       "context deadline exceeded"},
      {"Evaluate waiting for its filter",
       [&](Env& e) {
         e.c = NewCoordinator(std::make_shared<CountingArbiter>());
         const Context ctx = timed(e);
         Answer a = std::async(std::launch::async, [&e, ctx, errText, f = held(e)] {
           return errText(e.c->Evaluate(ctx, HelloBatch(), {f}).error);
         });
         e.entered->get_future().wait();
         return a;
       },
       "context deadline exceeded"},
      {"Evaluate under a host context's deadline",
       [&](Env& e) {
         e.c = NewCoordinator(std::make_shared<CountingArbiter>(), 0, timed(e));
         Answer a = std::async(std::launch::async, [&e, errText, f = held(e)] {
           return errText(e.c->Evaluate(Context::Background(), HelloBatch(), {f}).error);
         });
         e.entered->get_future().wait();
         return a;
       },
       "context deadline exceeded"},
      {"the worker under a host context's deadline",
       [&](Env& e) {
         e.c = NewCoordinator(std::make_shared<CountingArbiter>(), 0, timed(e));
         // The worker starts with the first Submit.
         EXPECT_FALSE(e.c->Submit(Context::Background(), HelloBatch(), {}));
         EXPECT_TRUE(
             testsupport::LookUntil(*e.c, [](const testsupport::CoordinatorSeen& s) { return s.workerWaiting; }));
         return std::async(std::launch::async, [&e, errText] {
           // Waits for the worker, which must end by itself.
           EXPECT_TRUE(
               testsupport::LookUntil(*e.c, [](const testsupport::CoordinatorSeen& s) { return !s.workerRunning; }));
           return errText(e.c->Submit(Context::Background(), HelloBatch(), {}));
         });
       },
       "tidelock: submit rejected: coordinator closed"},
      {"a filter that waits for its own timeout by Wait",
       [&](Env& e) {
         e.c = NewCoordinator(std::make_shared<CountingArbiter>());
         const EpochFilter waits = FuncFilter(
             "waits.filter",
             [entered = e.entered](const Context& ctx) {
               entered->set_value();
               (void)ctx.Wait();
               return Result<FilterDecision>{PassDecision("waits.filter"), Error()};
             },
             hours(1));
         Answer a = std::async(std::launch::async, [&e, waits] {
           auto [set, err] = e.c->Evaluate(Context::Background(), HelloBatch(), {waits});
           if (err) return err.Message();
           return set.ByID("waits.filter").value.Outcome().ErrorCode();
         });
         e.entered->get_future().wait();
         return a;
       },
       "filter_evaluation_deadline"},
  };
  // A wait that began before the clock ever moved sleeps until its real
  // deadline; once it has moved, waits look at it again every millisecond.
  // Moved here, so that the rows do not depend on a test run before.
  TestPeer::AdvanceDeadlineClock(std::chrono::nanoseconds(1));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Env e;
    Answer answer = r.start(e);
    {
      OpenOnExit openOnExit({e.release});
      testsupport::OutOfThreads outOfThreads;
      ASSERT_TRUE(testsupport::MoveClockBehindTheTimer(hours(2))) << "the timer thread never slept";
      ASSERT_EQ(answer.wait_for(kHung), std::future_status::ready) << "the wait did not end at its deadline";
    }
    EXPECT_EQ(answer.get(), r.want);
    if (e.background.valid()) e.background.wait();
    (void)e.c->Close();
  }
}

}  // namespace
}  // namespace tidelock
