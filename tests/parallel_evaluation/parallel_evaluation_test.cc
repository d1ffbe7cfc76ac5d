// The gate coordinator beyond the conformance cases: host code that throws,
// the enforcement every outcome carries to the arbiter, Close from the
// arbiter, the host context's end, direct hand-over, draining on Close, and
// filters that never return.
#include "tidelock/parallel_evaluation.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/coordinator_state.h"
#include "tests/support/evaluation.h"
#include "tests/support/fixed_instants.h"
#include "tests/support/gate.h"
#include "tidelock/context.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {
namespace {

using testsupport::CountingArbiter;
using testsupport::FuncEvaluator;
using testsupport::FuncFilter;
using testsupport::HelloBatch;
using testsupport::kFixedInstant;
using testsupport::NewCoordinator;
using testsupport::PassDecision;
using testsupport::QuickFilter;

using std::chrono::milliseconds;
using std::chrono::seconds;

using testsupport::CoordinatorSeen;
using testsupport::Gate;
using testsupport::GatedFilter;
using testsupport::Look;
using testsupport::LookUntil;
using testsupport::OpenOnExit;

// Returns once ctx has ended, woken by its end.
void awaitEnd(const Context& ctx) {
  Gate ended;
  auto registration = ctx.OnDone([&ended] { ended.Open(); });
  ended.Wait();
}

TEST(GateCoordinator, RefusesMissingHostContextAfterTheOtherChecks) {
  auto arbiter = std::make_shared<CountingArbiter>();
  auto [c, err] = NewGateCoordinator(Context(), GateCoordinatorOptions{}, arbiter);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(err.Message(), "tidelock: new gate coordinator host context is required");
  auto [c2, err2] = NewGateCoordinator(Context(), GateCoordinatorOptions{}, nullptr);
  EXPECT_EQ(err2.Message(), "tidelock: new gate coordinator arbiter is required");
}

TEST(GateCoordinator, ThrowingEvaluatorIsThatFiltersEvaluationError) {
  auto arbiter = std::make_shared<CountingArbiter>();
  auto c = NewCoordinator(arbiter);
  std::vector<EpochFilter> filters = {
      FuncFilter("std.throw", [](const Context&) -> Result<FilterDecision> { throw std::runtime_error("boom"); }),
      FuncFilter("int.throw", [](const Context&) -> Result<FilterDecision> { throw 7; }),
      QuickFilter("pass.filter"),
  };
  auto [set, err] = c->Evaluate(Context::Background(), HelloBatch(), filters);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(set.Len(), 3);
  for (const char* id : {"std.throw", "int.throw"}) {
    auto [o, byErr] = set.ByID(id);
    ASSERT_FALSE(byErr) << byErr.Message();
    EXPECT_EQ(o.Outcome().Kind(), FilterOutcomeKind::kEvaluationError) << id;
    EXPECT_EQ(o.Outcome().ErrorCode(), "filter_evaluation_error") << id;
  }
  EXPECT_EQ(set.ByID("pass.filter").value.Outcome().Kind(), FilterOutcomeKind::kEvaluated);
  EXPECT_EQ(arbiter->calls, 1);
  (void)c->Close();
}

// The coordinator files each outcome under its filter's id, checked once
// where the epoch filter is made. A forged filter, or one whose id was
// written after it was made, is checked again and refused; those made by
// the constructors pass, on every evaluation.
TEST(GateCoordinator, OutcomesAreFiledOnlyUnderCheckedIDs) {
  auto arbiter = std::make_shared<CountingArbiter>();
  auto c = NewCoordinator(arbiter);
  const std::string refusal = "tidelock: evaluate non-ready outcome: tidelock: epoch filter outcome filter id: " +
                              NewStableTokenRequired("filterID", "Bad.id").error.Message();

  auto [waiting, werr] = NewEpochFilter(std::make_shared<FuncEvaluator>("wait.filter", nullptr), false, false, true,
                                        FilterEnforcement::kBlocking, seconds(1));
  ASSERT_FALSE(werr) << werr.Message();
  for (int round = 0; round < 2; ++round) {
    auto [set, err] = c->Evaluate(Context::Background(), HelloBatch(), {waiting, QuickFilter("pass.filter")});
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(set.Len(), 2);
  }

  const EpochFilter& made = waiting;  // read, not written: its check stays
  EpochFilter forged = internal::TestPeer::Forge<EpochFilter>(internal::TestPeer::Rep(made));
  internal::TestPeer::Rep(forged).id = internal::TestPeer::Forge<StableToken>({.value = "Bad.id"});
  EpochFilter written = waiting;
  internal::TestPeer::Rep(written).id = internal::TestPeer::Forge<StableToken>({.value = "Bad.id"});
  for (const EpochFilter& bad : {forged, written}) {
    EXPECT_EQ(c->Evaluate(Context::Background(), HelloBatch(), {bad}).error.Message(), refusal);
  }
  EXPECT_FALSE(c->Evaluate(Context::Background(), HelloBatch(), {made}).error);
  (void)c->Close();
}

// Keeps the last set it was given.
struct SetRecordingArbiter : EpochArbiter {
  std::mutex mu;
  EvaluationSet last;
  int calls = 0;
  Error Arbitrate(const Context&, const EvidenceBatch&, const EvaluationSet& set) override {
    std::lock_guard<std::mutex> lock(mu);
    last = set;
    ++calls;
    return Error();
  }
};

// The arbiter blocks on what each outcome says: a blocking filter's
// violation or failure must reach it as blocking and blocking_fatal, an
// observe-only filter's as observe_only and observe_error, whatever path the
// coordinator takes to file the outcome (Evaluate on the caller's thread,
// Submit on the worker). The conformance case looks at a disposition only
// when the entry says it is blocking, so an outcome filed as observe_only
// would pass it.
TEST(GateCoordinator, EachOutcomeReachesTheArbiterWithItsFiltersEnforcement) {
  const FilterEnforcement& blocking = FilterEnforcement::kBlocking;
  const FilterEnforcement& observe = FilterEnforcement::kObserveOnly;
  const struct {
    std::string id;
    FilterEnforcement enforcement;
    std::string answer;  // "violation", "pass" or "error"
    FilterOutcomeKind wantKind;
    EvaluationFailureDisposition wantDisposition;
  } rows[] = {
      {"block.violation", blocking, "violation", FilterOutcomeKind::kEvaluated,
       EvaluationFailureDisposition::kBlockingFatal},
      {"block.error", blocking, "error", FilterOutcomeKind::kEvaluationError,
       EvaluationFailureDisposition::kBlockingFatal},
      {"block.pass", blocking, "pass", FilterOutcomeKind::kEvaluated, EvaluationFailureDisposition::kNone},
      {"observe.violation", observe, "violation", FilterOutcomeKind::kEvaluated,
       EvaluationFailureDisposition::kObserveError},
      {"observe.error", observe, "error", FilterOutcomeKind::kEvaluationError,
       EvaluationFailureDisposition::kObserveError},
      {"observe.pass", observe, "pass", FilterOutcomeKind::kEvaluated, EvaluationFailureDisposition::kNone},
  };
  std::vector<EpochFilter> filters;
  for (const auto& row : rows) {
    Result<FilterDecision> answer{FilterDecision(), Error::New("filter failed")};
    if (row.answer != "error") {
      answer = {testsupport::TestDecision(
                    row.answer == "violation" ? FilterDecisionKind::kViolation : FilterDecisionKind::kPass, row.id),
                Error()};
    }
    auto [f, err] = NewEpochFilter(std::make_shared<FuncEvaluator>(row.id, [answer](const Context&) { return answer; }),
                                   true, true, false, row.enforcement, seconds(5));
    ASSERT_FALSE(err) << err.Message();
    filters.push_back(f);
  }

  auto arbiter = std::make_shared<SetRecordingArbiter>();
  auto c = NewCoordinator(arbiter);
  for (const char* path : {"Evaluate", "Submit"}) {
    SCOPED_TRACE(path);
    Error err = std::string(path) == "Evaluate" ? c->Evaluate(Context::Background(), HelloBatch(), filters).error
                                                : c->Submit(Context::Background(), HelloBatch(), filters);
    ASSERT_FALSE(err) << err.Message();
    std::lock_guard<std::mutex> lock(arbiter->mu);
    ASSERT_EQ(arbiter->last.Len(), static_cast<int64_t>(std::size(rows)));
    for (const auto& row : rows) {
      auto [o, byErr] = arbiter->last.ByID(row.id);
      ASSERT_FALSE(byErr) << byErr.Message();
      EXPECT_EQ(o.Enforcement().String(), row.enforcement.String()) << row.id;
      EXPECT_EQ(o.FailureDisposition().String(), row.wantDisposition.String()) << row.id;
      EXPECT_EQ(o.Outcome().Kind().String(), row.wantKind.String()) << row.id;
      EXPECT_FALSE(o.Validate()) << row.id << ": " << o.Validate().Message();
    }
  }
  EXPECT_FALSE(c->Close());
  std::lock_guard<std::mutex> lock(arbiter->mu);
  EXPECT_EQ(arbiter->calls, 2);
}

TEST(GateCoordinator, ThrowingArbiterIsTheArbiterError) {
  struct Case {
    std::function<Error()> body;
    std::string want;
  };
  std::vector<Case> cases = {
      {[]() -> Error { throw std::runtime_error("boom"); }, "tidelock: evaluate arbiter: arbiter threw: boom"},
      {[]() -> Error { throw 7; }, "tidelock: evaluate arbiter: arbiter threw a non-standard exception"},
      {[] { return Error::New("refused"); }, "tidelock: evaluate arbiter: refused"},
  };
  for (const Case& tc : cases) {
    auto arbiter = std::make_shared<CountingArbiter>();
    arbiter->body = tc.body;
    auto c = NewCoordinator(arbiter);
    auto [set, err] = c->Evaluate(Context::Background(), HelloBatch(), {QuickFilter("a.filter")});
    EXPECT_EQ(err.Message(), tc.want);
    EXPECT_EQ(set.Len(), 1) << "the arbiter's failure still returns the set";
    // Through the worker, Submit returns the same error.
    EXPECT_EQ(c->Submit(Context::Background(), HelloBatch(), {QuickFilter("a.filter")}).Message(), tc.want);
    (void)c->Close();
  }
}

TEST(GateCoordinator, AnswerAfterTheFiltersDeadlineIsADeadlineOutcome) {
  // The first answers validly, but only once its deadline has passed.
  FilterDecision late = PassDecision("late.filter");
  std::vector<EpochFilter> filters = {
      FuncFilter(
          "late.filter",
          [late](const Context& ctx) {
            awaitEnd(ctx);
            return Result<FilterDecision>{late, Error()};
          },
          milliseconds(20)),
      FuncFilter(
          "error.after.deadline",
          [](const Context& ctx) {
            awaitEnd(ctx);
            return Result<FilterDecision>{FilterDecision(), Error::New("gave up")};
          },
          milliseconds(20)),
      // An invalid decision is a failure, not an evaluated outcome.
      FuncFilter("invalid.filter",
                 [](const Context&) {
                   return Result<FilterDecision>{FilterDecision(), Error()};
                 }),
  };
  auto c = NewCoordinator(std::make_shared<CountingArbiter>());
  auto [set, err] = c->Evaluate(Context::Background(), HelloBatch(), filters);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(set.ByID("late.filter").value.Outcome().ErrorCode(), "filter_evaluation_deadline");
  EXPECT_EQ(set.ByID("error.after.deadline").value.Outcome().ErrorCode(), "filter_evaluation_deadline");
  EXPECT_EQ(set.ByID("invalid.filter").value.Outcome().ErrorCode(), "filter_evaluation_error");
  (void)c->Close();
}

TEST(GateCoordinator, CloseFromTheArbiterOnTheWorkerDoesNotDeadlock) {
  auto arbiter = std::make_shared<CountingArbiter>();
  std::weak_ptr<GateCoordinator> self;
  arbiter->body = [&self] {
    if (auto c = self.lock()) {
      EXPECT_FALSE(c->Close());
    }
    return Error();
  };
  auto c = NewCoordinator(arbiter);
  self = c;
  auto submitted = std::async(
      std::launch::async, [&] { return c->Submit(Context::Background(), HelloBatch(), {QuickFilter("a.filter")}); });
  ASSERT_EQ(submitted.wait_for(seconds(10)), std::future_status::ready) << "Submit hung after Close from the arbiter";
  Error err = submitted.get();
  EXPECT_TRUE(!err || err == ErrSubmitRejectedClosed) << err.Message();
  EXPECT_EQ(arbiter->calls, 1);
  auto closed = std::async(std::launch::async, [&] { return c->Close(); });
  ASSERT_EQ(closed.wait_for(seconds(10)), std::future_status::ready) << "Close hung";
  EXPECT_EQ(c->Submit(Context::Background(), HelloBatch(), {QuickFilter("a.filter")}), ErrSubmitRejectedClosed);
}

// The arbiter of a submitted epoch runs on the worker, which answers a
// Submit only once that arbiter has returned: a Submit from there would wait
// for itself, so it is refused at once, whatever the queue bound. The
// arbiter of an Evaluate runs on the caller's thread, where a Submit is
// served. The inner Submit's context is bounded only so that a coordinator
// that waits on itself fails this test instead of hanging it.
TEST(GateCoordinator, SubmitFromTheArbiterOfASubmittedEpochIsRefusedAtOnce) {
  const std::string refusal = "tidelock: submit rejected: called from the arbiter of a submitted epoch";
  const struct {
    const char* name;
    int64_t bound;
    bool submitted;  // the outer epoch goes through Submit, else Evaluate
  } rows[] = {
      {"submitted, direct hand-over", 0, true},
      {"submitted, room in the queue", 2, true},
      {"evaluated on the caller's thread", 0, false},
  };
  const EvidenceBatch batch = HelloBatch();
  const EpochFilter outerFilter = QuickFilter("outer.filter");
  const EpochFilter innerFilter = QuickFilter("inner.filter");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto arbiter = std::make_shared<CountingArbiter>();
    std::weak_ptr<GateCoordinator> self;
    std::atomic<bool> nested{false};
    Error innerErr = Error::New("the inner Submit was not made");
    arbiter->body = [&] {
      if (nested.exchange(true)) return Error();  // the inner epoch's own arbiter call
      if (auto c = self.lock()) {
        CancelableContext bounded = WithTimeout(Context::Background(), seconds(10));
        innerErr = c->Submit(bounded.context, batch, {innerFilter});
      }
      return Error();
    };
    auto c = NewCoordinator(arbiter, row.bound);
    ASSERT_NE(c, nullptr);
    self = c;
    Error outerErr = row.submitted ? c->Submit(Context::Background(), batch, {outerFilter})
                                   : c->Evaluate(Context::Background(), batch, {outerFilter}).error;
    EXPECT_FALSE(outerErr) << outerErr.Message();
    if (row.submitted) {
      EXPECT_EQ(innerErr.Message(), refusal);
      EXPECT_EQ(arbiter->calls, 1) << "the refused epoch reached the arbiter";
    } else {
      EXPECT_FALSE(innerErr) << innerErr.Message();
      EXPECT_EQ(arbiter->calls, 2);
    }
    // The worker is free for the next epoch.
    EXPECT_FALSE(c->Submit(Context::Background(), batch, {outerFilter}));
    EXPECT_FALSE(c->Close());
  }
}

// The end of the host context wakes an evaluation that sleeps for a filter
// that never answers. The host context ends only once the evaluation is
// asleep, so an end that is looked at but does not wake it fails here too.
TEST(GateCoordinator, HostEndReleasesEvaluateWithoutTheArbiter) {
  auto gate = std::make_shared<Gate>();
  auto arbiter = std::make_shared<CountingArbiter>();
  CancelableContext host = WithCancel(Context::Background());
  auto c = NewCoordinator(arbiter, 0, host.context);
  ASSERT_NE(c, nullptr);
  EpochFilter stuck = FuncFilter("stuck.filter", [gate](const Context&) {
    gate->Wait();
    return Result<FilterDecision>{FilterDecision(), Error()};
  });
  const EvidenceBatch batch = HelloBatch();
  std::future<Result<EvaluationSet>> evaluated;
  OpenOnExit openOnExit({gate});
  evaluated = std::async(std::launch::async, [&] { return c->Evaluate(Context::Background(), batch, {stuck}); });
  ASSERT_TRUE(LookUntil(*c, [](const CoordinatorSeen& seen) { return seen.evaluationSleeps > 0; }))
      << "the evaluation did not wait for its filter";
  host.cancel();
  ASSERT_EQ(evaluated.wait_for(seconds(10)), std::future_status::ready)
      << "the host context's end did not end the evaluation";
  EXPECT_EQ(evaluated.get().error, ErrCanceled);
  EXPECT_EQ(arbiter->calls, 0);
  EXPECT_FALSE(c->Close());
}

TEST(GateCoordinator, DirectHandOverServesConcurrentSubmitters) {
  auto arbiter = std::make_shared<CountingArbiter>();
  auto c = NewCoordinator(arbiter, 0);
  std::vector<std::future<Error>> results;
  for (int i = 0; i < 8; ++i) {
    results.push_back(std::async(
        std::launch::async, [&] { return c->Submit(Context::Background(), HelloBatch(), {QuickFilter("a.filter")}); }));
  }
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_FALSE(r.get());
  }
  EXPECT_EQ(arbiter->calls, 8);
  EXPECT_FALSE(c->Close());
}

// Close waits for the worker, which first evaluates the epochs queued before
// the close. The worker is held in a filter with two epochs queued behind it
// and a Close waiting for it; only then is it let go, so a Close that
// returns before the worker ended is seen returning while it is held.
TEST(GateCoordinator, CloseWaitsForTheWorkerToFinishQueuedEpochs) {
  auto arbiter = std::make_shared<CountingArbiter>();
  auto c = NewCoordinator(arbiter, 2);
  ASSERT_NE(c, nullptr);
  auto entered = std::make_shared<std::promise<void>>();
  auto gate = std::make_shared<Gate>();
  EpochFilter slowFilter = GatedFilter("slow.filter", entered, gate);
  const EvidenceBatch batch = HelloBatch();
  const EpochFilter quick = QuickFilter("a.filter");
  // What Close left behind when it returned.
  struct AtReturn {
    Error err;
    int arbiterCalls;
    bool workerRunning;
  };
  std::vector<std::future<Error>> results;
  std::future<AtReturn> closed;
  OpenOnExit openOnExit({gate});

  results.push_back(
      std::async(std::launch::async, [&] { return c->Submit(Context::Background(), batch, {slowFilter}); }));
  ASSERT_EQ(entered->get_future().wait_for(seconds(10)), std::future_status::ready);
  for (int i = 0; i < 2; ++i) {
    results.push_back(std::async(std::launch::async, [&] { return c->Submit(Context::Background(), batch, {quick}); }));
  }
  ASSERT_TRUE(LookUntil(*c, [](const CoordinatorSeen& seen) { return seen.queued == 2; }))
      << "two epochs did not queue behind the held one";

  closed = std::async(std::launch::async, [&] {
    Error err = c->Close();
    return AtReturn{err, arbiter->calls.load(), Look(*c).workerRunning};
  });
  const auto closeWaitsOrReturns = [&](const CoordinatorSeen& seen) {
    return seen.closeWaits > 0 || closed.wait_for(seconds(0)) == std::future_status::ready;
  };
  ASSERT_TRUE(LookUntil(*c, closeWaitsOrReturns)) << "Close neither waited nor returned";
  ASSERT_EQ(closed.wait_for(seconds(0)), std::future_status::timeout)
      << "Close returned while the worker was held in a filter";
  gate->Open();
  ASSERT_EQ(closed.wait_for(seconds(10)), std::future_status::ready);
  const AtReturn atReturn = closed.get();
  EXPECT_FALSE(atReturn.err);
  EXPECT_FALSE(atReturn.workerRunning) << "Close returned before the worker ended";
  // Submitters may have been told "closed", but the queued epochs were evaluated.
  EXPECT_EQ(atReturn.arbiterCalls, 3) << "Close returned before the queued epochs were arbitrated";
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(seconds(10)), std::future_status::ready);
    Error err = r.get();
    EXPECT_TRUE(!err || err == ErrSubmitRejectedClosed) << err.Message();
  }
}

TEST(GateCoordinator, FiltersThatNeverReturnDoNotStarveLaterEvaluations) {
  // Far more stuck filters than any fixed pool would hold.
  auto gate = std::make_shared<Gate>();
  EpochFilter stuck = FuncFilter("stuck.filter", [gate](const Context&) {
    gate->Wait();
    return Result<FilterDecision>{FilterDecision(), Error()};
  });
  auto c = NewCoordinator(std::make_shared<CountingArbiter>());
  for (int round = 0; round < 8; ++round) {
    CancelableContext ctx = WithTimeout(Context::Background(), milliseconds(10));
    std::vector<EpochFilter> filters(32, stuck);
    auto [set, err] = c->Evaluate(ctx.context, HelloBatch(), filters);
    EXPECT_EQ(err, ErrDeadlineExceeded);
  }
  auto done = std::async(std::launch::async,
                         [&] { return c->Evaluate(Context::Background(), HelloBatch(), {QuickFilter("a.filter")}); });
  ASSERT_EQ(done.wait_for(seconds(10)), std::future_status::ready) << "256 stuck filters starved a new evaluation";
  EXPECT_FALSE(done.get().error);
  gate->Open();
  EXPECT_FALSE(c->Close());
}

}  // namespace
}  // namespace tidelock
