// A filter's timeout follows the clock: a host callback that blocks on the
// contexts' behalf cannot stop it, and an answer that comes after it is a
// deadline outcome even before the timer thread gets there. The tests move
// the deadline clock themselves (TestPeer), so no verdict rests on how long
// a step took.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/deadline_clock.h"
#include "tests/support/evaluation.h"
#include "tests/support/gate.h"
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

}  // namespace
}  // namespace tidelock
