// The coordinator at a thread cap while a burst holds every pool thread: a
// filter for which no thread can be had is not failed. It runs on the
// evaluating thread, which tries for a pool thread again before each, or on
// the first pool thread to come free, and one whose context ended before it
// could start gets the deadline's outcome unrun. What waits for a thread
// keeps no finished evaluation. HeldPool makes thread starts fail as a cap
// does; every wait is on a gate or a count, bounded only for a hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/evaluation.h"
#include "tests/support/gate.h"
#include "tests/support/held_pool.h"
#include "tidelock/context.h"
#include "tidelock/parallel_evaluation.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {
namespace {

using internal::TaskPool;
using internal::TestPeer;
using std::chrono::hours;
using testsupport::CountingArbiter;
using testsupport::FuncFilter;
using testsupport::Gate;
using testsupport::HeldPool;
using testsupport::HelloBatch;
using testsupport::NewCoordinator;
using testsupport::OpenOnExit;
using testsupport::PassDecision;
using testsupport::PoolUntil;

constexpr auto kHung = std::chrono::seconds(30);

// A pass filter that counts its calls.
EpochFilter countingFilter(const std::string& id, std::shared_ptr<std::atomic<int>> calls) {
  const FilterDecision d = PassDecision(id);
  return FuncFilter(
      id,
      [d, calls](const Context&) {
        ++*calls;
        return Result<FilterDecision>{d, Error()};
      },
      hours(1));
}

// A pass filter that opens `entered` and waits for `release`.
EpochFilter heldFilter(const std::string& id, std::shared_ptr<Gate> entered, std::shared_ptr<Gate> release) {
  const FilterDecision d = PassDecision(id);
  return FuncFilter(
      id,
      [d, entered, release](const Context&) {
        entered->Open();
        release->Wait();
        return Result<FilterDecision>{d, Error()};
      },
      hours(1));
}

// A pass filter that records the thread it ran on, then opens `entered`
// and waits for `release`.
EpochFilter placedFilter(const std::string& id, std::shared_ptr<std::atomic<std::thread::id>> ranOn,
                         std::shared_ptr<Gate> entered, std::shared_ptr<Gate> release) {
  const FilterDecision d = PassDecision(id);
  return FuncFilter(
      id,
      [d, ranOn, entered, release](const Context&) {
        ranOn->store(std::this_thread::get_id());
        entered->Open();
        release->Wait();
        return Result<FilterDecision>{d, Error()};
      },
      hours(1));
}

std::string filterID(int i) {
  char id[32];
  std::snprintf(id, sizeof id, "unrelated.filter.%04d", i);
  return id;
}

// An unrelated stream evaluates while every pool thread is held and none
// can start: its filters still answer, however many, and its arbiter sees
// the whole set once.
TEST(GateCoordinatorThreadCap, AnUnrelatedStreamsFiltersAreEvaluatedWhileABurstHoldsEveryThread) {
  for (const int n : {1, 1000}) {
    SCOPED_TRACE(n);
    auto arbiter = std::make_shared<CountingArbiter>();
    auto c = NewCoordinator(arbiter);
    ASSERT_NE(c, nullptr);
    std::vector<EpochFilter> filters;
    auto calls = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < n; ++i) filters.push_back(countingFilter(filterID(i), calls));
    // Bounded, so that an evaluation that waits for a thread fails the row.
    CancelableContext bounded = WithTimeout(Context::Background(), kHung);
    Result<EvaluationSet> got;
    {
      HeldPool held;
      got = c->Evaluate(bounded.context, HelloBatch(), filters);
    }
    ASSERT_FALSE(got.error) << got.error.Message();
    ASSERT_EQ(got.value.Len(), n);
    for (int i = 0; i < n; ++i) {
      const FilterOutcome o = got.value.ByID(filterID(i)).value.Outcome();
      ASSERT_EQ(o.Kind().String(), "evaluated") << filterID(i) << ": " << o.ErrorCode();
    }
    EXPECT_EQ(calls->load(), n);
    EXPECT_EQ(arbiter->calls, 1);
    EXPECT_FALSE(c->Close());
  }
}

// Two filters find no thread: the evaluating thread runs the first, which
// holds it, and the second waits. A pool thread that comes free meanwhile
// takes the second; once the first returns the evaluation is whole.
TEST(GateCoordinatorThreadCap, AFilterThatFoundNoThreadRunsOnTheFirstPoolThreadToComeFree) {
  auto arbiter = std::make_shared<CountingArbiter>();
  auto c = NewCoordinator(arbiter);
  ASSERT_NE(c, nullptr);
  auto firstEntered = std::make_shared<Gate>();
  auto firstGoes = std::make_shared<Gate>();
  auto secondEntered = std::make_shared<Gate>();
  auto secondGoes = std::make_shared<Gate>();
  secondGoes->Open();
  HeldPool held;
  std::future<Result<EvaluationSet>> evaluated;
  OpenOnExit openOnExit({firstGoes});
  evaluated = std::async(std::launch::async, [&] {
    return c->Evaluate(
        Context::Background(), HelloBatch(),
        {heldFilter("first.filter", firstEntered, firstGoes), heldFilter("second.filter", secondEntered, secondGoes)});
  });
  ASSERT_TRUE(firstEntered->WaitFor(kHung)) << "the first filter never ran";
  EXPECT_EQ(TestPeer::PoolCounts().idle, 0);
  held.ReleaseOne();
  EXPECT_TRUE(secondEntered->WaitFor(kHung)) << "the second filter waited for the first, with a pool thread free";
  firstGoes->Open();
  ASSERT_EQ(evaluated.wait_for(kHung), std::future_status::ready);
  auto [set, err] = evaluated.get();
  ASSERT_FALSE(err) << err.Message();
  for (const char* id : {"first.filter", "second.filter"}) {
    EXPECT_EQ(set.ByID(id).value.Outcome().Kind().String(), "evaluated") << id;
  }
  EXPECT_EQ(arbiter->calls, 1);
  EXPECT_FALSE(c->Close());
}

// Two filters find no thread; the evaluating thread runs the first, held,
// while the second's context ends: its own timeout (counted from when the
// evaluation started it, not from when a thread claims it), or the
// evaluation's context. The second is never run, whether the evaluating
// thread claims it once the first returns or a pool thread that comes free
// claims it meanwhile: it has the deadline's outcome, or the evaluation
// returns the context's error without the arbiter.
TEST(GateCoordinatorThreadCap, AFilterWhoseContextEndedBeforeItStartedIsNeverRun) {
  struct Row {
    const char* name;
    bool evaluationEnds;  // else the filters' own timeouts pass
    bool poolClaims;      // else the evaluating thread claims the second
  };
  for (const Row& r :
       {Row{"its timeout passed", false, false}, Row{"its timeout passed; a pool thread claims it", false, true},
        Row{"the evaluation's context ended", true, false}}) {
    SCOPED_TRACE(r.name);
    auto arbiter = std::make_shared<CountingArbiter>();
    auto c = NewCoordinator(arbiter);
    ASSERT_NE(c, nullptr);
    auto entered = std::make_shared<Gate>();
    auto goes = std::make_shared<Gate>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    CancelableContext ctx = WithCancel(Context::Background());
    std::future<Result<EvaluationSet>> evaluated;
    {
      HeldPool held;
      OpenOnExit openOnExit({goes});
      evaluated = std::async(std::launch::async, [&] {
        return c->Evaluate(ctx.context, HelloBatch(),
                           {heldFilter("held.filter", entered, goes), countingFilter("late.filter", calls)});
      });
      ASSERT_TRUE(entered->WaitFor(kHung)) << "the first filter never ran";
      if (r.evaluationEnds) {
        ctx.cancel();
      } else {
        TestPeer::AdvanceDeadlineClock(hours(2));
      }
      if (r.poolClaims) {
        held.ReleaseOne();
        ASSERT_TRUE(PoolUntil([](const TaskPool::Counts& counts) { return counts.waiting == 0 && counts.idle == 1; }))
            << "the pool thread that came free did not take the waiting filters";
      }
      goes->Open();
      ASSERT_EQ(evaluated.wait_for(kHung), std::future_status::ready);
    }
    // Whatever waited for a thread has been taken by the threads let go.
    ASSERT_TRUE(PoolUntil([](const TaskPool::Counts& counts) { return counts.waiting == 0; }));
    auto [set, err] = evaluated.get();
    EXPECT_EQ(calls->load(), 0) << "a filter was run after its context ended";
    if (r.evaluationEnds) {
      EXPECT_EQ(err, ErrCanceled);
      EXPECT_EQ(arbiter->calls, 0);
    } else {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(set.ByID("late.filter").value.Outcome().ErrorCode(), "filter_evaluation_deadline");
      EXPECT_EQ(set.ByID("held.filter").value.Outcome().ErrorCode(), "filter_evaluation_deadline");
      EXPECT_EQ(arbiter->calls, 1);
    }
    EXPECT_FALSE(c->Close());
  }
}

// Three filters find no thread. The evaluating thread runs the first
// itself, and while it does, threads can be started again: it tries for a
// pool thread before each further filter, so neither of the other two runs
// on it, and they run side by side.
TEST(GateCoordinatorThreadCap, TheEvaluatingThreadTriesForAPoolThreadBeforeEachFilterItWouldRun) {
  auto arbiter = std::make_shared<CountingArbiter>();
  auto c = NewCoordinator(arbiter);
  ASSERT_NE(c, nullptr);
  const std::vector<std::string> ids = {"first.filter", "second.filter", "third.filter"};
  std::vector<std::shared_ptr<std::atomic<std::thread::id>>> ranOn;
  std::vector<std::shared_ptr<Gate>> entered, goes;
  std::vector<EpochFilter> filters;
  for (const std::string& id : ids) {
    ranOn.push_back(std::make_shared<std::atomic<std::thread::id>>());
    entered.push_back(std::make_shared<Gate>());
    goes.push_back(std::make_shared<Gate>());
    filters.push_back(placedFilter(id, ranOn.back(), entered.back(), goes.back()));
  }
  HeldPool held;
  std::future<Result<EvaluationSet>> evaluated;
  OpenOnExit openOnExit(goes);
  evaluated = std::async(std::launch::async, [&] { return c->Evaluate(Context::Background(), HelloBatch(), filters); });
  ASSERT_TRUE(entered[0]->WaitFor(kHung)) << "the first filter never ran";
  TestPeer::FailThreadStarts(false);
  goes[0]->Open();
  EXPECT_TRUE(entered[1]->WaitFor(kHung)) << "the second filter never ran";
  EXPECT_TRUE(entered[2]->WaitFor(kHung)) << "the third filter did not run beside the second";
  goes[1]->Open();
  goes[2]->Open();
  ASSERT_EQ(evaluated.wait_for(kHung), std::future_status::ready);
  auto [set, err] = evaluated.get();
  ASSERT_FALSE(err) << err.Message();
  const std::thread::id evaluating = ranOn[0]->load();
  for (size_t i = 1; i < ids.size(); ++i) {
    EXPECT_NE(ranOn[i]->load(), evaluating) << ids[i] << " ran on the evaluating thread, with threads to be had";
    EXPECT_EQ(set.ByID(ids[i]).value.Outcome().Kind().String(), "evaluated") << ids[i];
  }
  EXPECT_EQ(arbiter->calls, 1);
  EXPECT_FALSE(c->Close());
}

// While every pool thread stays blocked, a filter that found no thread runs
// on the evaluating thread; the task it left waiting for a thread names the
// evaluation weakly, so once the evaluation is over nothing of it is kept:
// not its filters, nor what their evaluators hold.
TEST(GateCoordinatorThreadCap, ATaskLeftWaitingForAThreadKeepsNoFinishedEvaluation) {
  auto arbiter = std::make_shared<CountingArbiter>();
  auto c = NewCoordinator(arbiter);
  ASSERT_NE(c, nullptr);
  auto held = std::make_unique<HeldPool>();
  std::weak_ptr<int> evaluatorHolds;
  {
    auto token = std::make_shared<int>(0);
    evaluatorHolds = token;
    const FilterDecision d = PassDecision("kept.filter");
    std::vector<EpochFilter> filters = {FuncFilter(
        "kept.filter",
        [d, token](const Context&) {
          return Result<FilterDecision>{d, Error()};
        },
        hours(1))};
    token.reset();
    auto [set, err] = c->Evaluate(Context::Background(), HelloBatch(), filters);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(set.ByID("kept.filter").value.Outcome().Kind().String(), "evaluated");
  }
  EXPECT_EQ(TestPeer::PoolCounts().waiting, 1u) << "the filter's task no longer waits for a thread";
  EXPECT_TRUE(evaluatorHolds.expired()) << "a task waiting for a thread keeps the finished evaluation";
  held.reset();
  EXPECT_TRUE(PoolUntil([](const TaskPool::Counts& counts) { return counts.waiting == 0; }));
  EXPECT_EQ(arbiter->calls, 1);
  EXPECT_FALSE(c->Close());
}

// An evaluation that returned early starts none of its filters that were
// still waiting for a thread, even while another of them, on a pool thread,
// keeps the evaluation's shared block alive: one pool thread is left idle
// for the first filter, and the rest find none. The evaluating thread runs
// the second; the host context ends meanwhile; then a pool thread comes free.
TEST(GateCoordinatorThreadCap, AnEvaluationThatReturnedEarlyStartsNoMoreFilters) {
  CancelableContext host = WithCancel(Context::Background());
  auto arbiter = std::make_shared<CountingArbiter>();
  auto c = NewCoordinator(arbiter, 0, host.context);
  ASSERT_NE(c, nullptr);
  auto onPoolEntered = std::make_shared<Gate>();
  auto onPoolGoes = std::make_shared<Gate>();
  auto hereEntered = std::make_shared<Gate>();
  auto hereGoes = std::make_shared<Gate>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  std::future<Result<EvaluationSet>> evaluated;
  {
    HeldPool held;
    OpenOnExit openOnExit({onPoolGoes, hereGoes});
    held.ReleaseOne();
    ASSERT_TRUE(PoolUntil([](const TaskPool::Counts& counts) { return counts.idle == 1; }));
    evaluated = std::async(std::launch::async, [&] {
      return c->Evaluate(Context::Background(), HelloBatch(),
                         {heldFilter("on.pool.filter", onPoolEntered, onPoolGoes),
                          heldFilter("here.filter", hereEntered, hereGoes), countingFilter("waiting.filter", calls)});
    });
    ASSERT_TRUE(onPoolEntered->WaitFor(kHung));
    ASSERT_TRUE(hereEntered->WaitFor(kHung));
    host.cancel();
    hereGoes->Open();
    ASSERT_EQ(evaluated.wait_for(kHung), std::future_status::ready);
    EXPECT_EQ(evaluated.get().error, ErrCanceled);
    // A held thread comes free and finds the waiting filter's task.
    held.ReleaseOne();
    ASSERT_TRUE(PoolUntil([](const TaskPool::Counts& counts) { return counts.waiting == 0 && counts.idle == 1; }));
    EXPECT_EQ(calls->load(), 0) << "a filter of an evaluation that had returned was run";
    onPoolGoes->Open();
  }
  EXPECT_EQ(arbiter->calls, 0);
  EXPECT_FALSE(c->Close());
}

}  // namespace
}  // namespace tidelock
