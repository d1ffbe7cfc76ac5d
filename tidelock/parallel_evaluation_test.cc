// The gate coordinator's cases: one evaluation of an epoch, and the worker's
// queue, cancellation and shutdown.
#include "tidelock/parallel_evaluation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tidelock/context.h"
#include "tidelock/contract_fixtures_test.h"
#include "tidelock/evaluation_fixtures_test.h"
#include "tidelock/harness_test.h"
#include "tidelock/internal/strings.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Instant testTS{std::chrono::sys_days{std::chrono::year{2025} / 1 / 1}};

// ---- Platform pieces the cases wait on ----------------------------------------

// A queue without buffer whose only use is to be closed: closing it releases
// every task waiting on it.
class releaseSignal {
 public:
  // Sets the flag and wakes every waiter under the lock, so a Wait that begins after Close returns
  // at once. The signal can be closed before or after its waiters arrive, and a second Close
  // changes nothing.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate covers spurious wakeups and lets a late Wait pass without sleeping.
    cv_.wait(lock, [&] { return closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// A one-slot queue; WaitFor races the value against a fresh timer.
template <class T>
class oneSlot {
 public:
  // A later Put would overwrite the value, but each slot in these cases is filled by a single
  // task.
  void Put(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    value_ = std::move(value);
    cv_.notify_all();
  }
  std::optional<T> WaitFor(Duration bound) {
    std::unique_lock<std::mutex> lock(mu_);
    // Wakes on a value or when bound elapses; either way the slot is read under the lock. For
    // example, WaitFor(seconds(5)) on a submitter that is still blocked gives an empty optional
    // after about five seconds, which the case reports as a timeout.
    cv_.wait_for(lock, bound, [&] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// Starts a task the case does not join: it may outlive the case (a blocked
// evaluation). It owns what it touches. A fatal report inside it ends it.
void go(std::function<void()> fn) {
  // The lambda owns fn by move, and the thread is detached and never joined. Whatever fn captures
  // must therefore stay valid on its own, and the cases pass shared_ptrs and copies.
  std::thread([fn = std::move(fn)] {
    // Only AssertionException is caught. A failure raised that way ends the task quietly instead
    // of escaping the thread; any other exception still escapes.
    try {
      fn();
    } catch (const ::testing::AssertionException&) {
    }
  }).detach();
}

// Renders an instant as year-month-day, hours:minutes:seconds and a zero-padded fraction with a
// UTC suffix, for failure messages.
std::string instantText(Instant t) {
  // floor, unlike a cast, rounds toward the earlier day even for instants before the clock's
  // epoch. That keeps t - day in [0, 24h), which hh_mm_ss needs for a correct split.
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{day};
  // subseconds() counts in Duration's own ticks and is padded to at least nine digits.
  std::chrono::hh_mm_ss<Duration> hms{t - day};
  char buf[64];
  // snprintf writes at most sizeof buf bytes, so an unusually long year truncates the text rather
  // than overrunning buf.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld.%09lld UTC", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()), static_cast<long long>(hms.subseconds().count()));
  return buf;
}

// FAIL() leaves only fatal itself unless failures are raised as AssertionException; in that case
// the failure unwinds through the calling builder to the case, or to go.
void fatal(const std::string& message) { FAIL() << message; }

// ---- The arbiter and the evaluators ---------------------------------------------

struct recordingArbiter : EpochArbiter {
  // Guards every field below. Arbitrate holds it for its whole body, including the wait on
  // blockUntil, so Calls() and direct reads block while an arbitration is held.
  std::mutex mu;
  int calls = 0;
  std::vector<EvidenceBatch> batches;
  std::vector<EvaluationSet> sets;
  Error firstErr;
  // Null by default. When set, each Arbitrate waits for the signal to close before returning.
  std::shared_ptr<releaseSignal> blockUntil;

  Error Arbitrate(const Context&, const EvidenceBatch& batch, const EvaluationSet& set) override {
    std::lock_guard<std::mutex> lock(mu);
    ++calls;
    batches.push_back(batch);
    sets.push_back(set);
    if (blockUntil) blockUntil->Wait();
    // Every call returns the same firstErr, which these cases leave unset.
    return firstErr;
  }

  // Reads calls under mu, so it returns only once any arbitration in progress has finished.
  int Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
};

// Evaluate ignores its context and returns only when the shared signal closes, so every evaluator
// built on the same signal is released together.
struct blockingEvaluator : FilterEvaluator {
  blockingEvaluator(std::string id, std::shared_ptr<releaseSignal> signal, FilterDecision decision)
      : id(std::move(id)), signal(std::move(signal)), decision(std::move(decision)) {}
  std::string id;
  std::shared_ptr<releaseSignal> signal;
  FilterDecision decision;
  Error err;

  Result<FilterDecision> Evaluate(const Context&, const EvidenceBatch&) override {
    signal->Wait();
    return {decision, err};
  }
  std::string ID() const override { return id; }
};

// Sleeps a fixed delay, then answers. A slow first epoch keeps the runner busy so that later
// Submits must wait for room or queue.
struct slowEvaluator : FilterEvaluator {
  slowEvaluator(std::string id, Duration delay, FilterDecision decision)
      : id(std::move(id)), delay(delay), decision(std::move(decision)) {}
  std::string id;
  Duration delay;
  FilterDecision decision;
  Error err;

  Result<FilterDecision> Evaluate(const Context&, const EvidenceBatch&) override {
    std::this_thread::sleep_for(delay);
    return {decision, err};
  }
  std::string ID() const override { return id; }
};

// Records what it saw of the batch, so a case can compare two evaluators' view with the caller's
// batch after the epoch.
struct mutationEvaluator : FilterEvaluator {
  mutationEvaluator(std::string id, FilterDecision decision) : id(std::move(id)), decision(std::move(decision)) {}
  std::string id;
  FilterDecision decision;
  Instant capturedAt{};
  int capturedEvents = 0;

  // These fields are written without a lock on the evaluating thread. The case reads them only
  // after Evaluate has returned.
  Result<FilterDecision> Evaluate(const Context&, const EvidenceBatch& batch) override {
    capturedAt = batch.CapturedAt();
    capturedEvents = static_cast<int>(batch.Events().size());
    return {decision, Error()};
  }
  std::string ID() const override { return id; }
};

// Always fails with a raw message. The deadline case checks that this message never appears as the
// outcome's error code.
struct errorEvaluator : FilterEvaluator {
  explicit errorEvaluator(std::string id) : id(std::move(id)) {}
  std::string id;

  Result<FilterDecision> Evaluate(const Context&, const EvidenceBatch&) override {
    return {FilterDecision(), Error::New("internal guardrail crash")};
  }
  std::string ID() const override { return id; }
};

struct deadlineEvaluator : FilterEvaluator {
  explicit deadlineEvaluator(std::string id) : id(std::move(id)) {}
  std::string id;

  // Waits for its context as a filter should: by a wait that wakes at the
  // deadline by itself, needing no callback thread.
  Result<FilterDecision> Evaluate(const Context& ctx, const EvidenceBatch&) override {
    // If the wait reports that the context ended, the filter answers with that context's error;
    // otherwise it waits the full ten seconds and answers a default decision. With the 200 ms
    // filter timeout, the deadline case expects the first path.
    if (ctx.WaitFor(seconds(10))) return {FilterDecision(), ctx.Err()};
    return {FilterDecision(), Error()};
  }
  std::string ID() const override { return id; }
};

// stubEvaluator comes from the fixture header; this sets only its id and decision.
std::shared_ptr<stubEvaluator> newStub(std::string id, FilterDecision decision) {
  auto stub = std::make_shared<stubEvaluator>();
  stub->id = std::move(id);
  stub->decision = std::move(decision);
  return stub;
}

// ---- Builders -----------------------------------------------------------------------

EvidenceBatch makeTestBatch(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  // The default arguments are evaluated at the call site, so file and line name the calling case
  // rather than this builder.
  TIDELOCK_FIXTURE_TRACE(file, line);
  // Two deltas on one channel at the same instant give the batch exactly two events. That is the
  // count the immutability case compares against.
  auto [first, err1] = NewTextDeltaEvent("ch", "hello", testTS);
  if (err1) fatal("NewTextDeltaEvent 1: " + err1.Message());
  auto [second, err2] = NewTextDeltaEvent("ch", "world", testTS);
  if (err2) fatal("NewTextDeltaEvent 2: " + err2.Message());
  auto [batch, err] =
      NewEvidenceBatch({first, second}, {}, {}, std::nullopt, false, CommitState::kTransportUncommitted, testTS);
  if (err) fatal("NewEvidenceBatch: " + err.Message());
  return batch;
}

FilterDecision makeTestPassDecision(std::string_view filterID, const char* file = __builtin_FILE(),
                                    int line = __builtin_LINE()) {
  TIDELOCK_FIXTURE_TRACE(file, line);
  // The decision's filter ID must equal the ID of the evaluator that returns it. Its evidence is
  // built at testTS with the caller's location.
  auto [decision, err] = NewFilterDecision(FilterDecisionKind::kPass, "consumer.id", filterID, "rule.id",
                                           buildValidEvidence(testTS, file, line), std::nullopt);
  if (err) fatal("NewFilterDecision: " + err.Message());
  return decision;
}

// Shared by the two builders below, which differ only in timeout: five seconds for ordinary
// filters and 200 ms for the deadline filters.
EpochFilter makeEpochFilter(std::shared_ptr<FilterEvaluator> evaluator, bool subscribed, bool triggerReady,
                            bool blocksRelease, const FilterEnforcement& enforcement, Duration timeout) {
  auto [filter, err] =
      NewEpochFilter(std::move(evaluator), subscribed, triggerReady, blocksRelease, enforcement, timeout);
  if (err) fatal("NewEpochFilter: " + err.Message());
  return filter;
}

EpochFilter mustMakeEpochFilter(std::shared_ptr<FilterEvaluator> evaluator, bool subscribed, bool triggerReady,
                                bool blocksRelease, const FilterEnforcement& enforcement,
                                const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  TIDELOCK_FIXTURE_TRACE(file, line);
  return makeEpochFilter(std::move(evaluator), subscribed, triggerReady, blocksRelease, enforcement, seconds(5));
}

EpochFilter mustMakeShortTimeoutEpochFilter(std::shared_ptr<FilterEvaluator> evaluator, bool subscribed,
                                            bool triggerReady, bool blocksRelease, const FilterEnforcement& enforcement,
                                            const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  TIDELOCK_FIXTURE_TRACE(file, line);
  return makeEpochFilter(std::move(evaluator), subscribed, triggerReady, blocksRelease, enforcement, milliseconds(200));
}

// Pairs the coordinator with a closure that closes it and discards Close's error, for AtExit to
// run when the case returns.
struct coordinatorWithCleanup {
  std::shared_ptr<GateCoordinator> coordinator;
  std::function<void()> cleanup;
};

coordinatorWithCleanup mustNewCoordinator(std::shared_ptr<EpochArbiter> arbiter, int64_t queueBound,
                                          const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  TIDELOCK_FIXTURE_TRACE(file, line);
  // Every coordinator built here lives under the background context, so its worker ends through
  // Close alone. queueBound goes straight into MaxQueuedEpochs.
  auto [coordinator, err] = NewGateCoordinator(
      Context::Background(), GateCoordinatorOptions{.MaxQueuedEpochs = queueBound}, std::move(arbiter));
  if (err) fatal("NewGateCoordinator: " + err.Message());
  // The closure holds its own shared_ptr, so the coordinator outlives the case's copies until
  // cleanup runs.
  return {coordinator, [c = coordinator] { (void)c->Close(); }};
}

}  // namespace

// ---- Cases, in the order of the case table -----------------------------------------

void TestGateCoordinatorWaitsForCompleteOutcomeSet() {
  EvidenceBatch batch = makeTestBatch();
  auto signal = std::make_shared<releaseSignal>();
  FilterDecision b = makeTestPassDecision("beta.filter");
  FilterDecision a = makeTestPassDecision("alpha.filter");

  // The filters are given in the order beta, alpha, gamma, delta: two block on one signal, gamma
  // is subscribed but not trigger-ready, and delta is unsubscribed. The expected IDs below are
  // alphabetical, so the final check shows the set is ordered by filter ID, not by input.
  std::vector<EpochFilter> filters = {
      mustMakeEpochFilter(std::make_shared<blockingEvaluator>("beta.filter", signal, b), true, true, false,
                          FilterEnforcement::kBlocking),
      mustMakeEpochFilter(std::make_shared<blockingEvaluator>("alpha.filter", signal, a), true, true, false,
                          FilterEnforcement::kBlocking),
      mustMakeEpochFilter(newStub("gamma.filter", b), true, false, true, FilterEnforcement::kBlocking),
      mustMakeEpochFilter(newStub("delta.filter", b), false, false, false, FilterEnforcement::kBlocking),
  };
  auto arbiter = std::make_shared<recordingArbiter>();
  coordinatorWithCleanup made = mustNewCoordinator(arbiter, 0);
  std::shared_ptr<GateCoordinator> coordinator = made.coordinator;
  testing_internal::AtExit closeAtEnd(made.cleanup);

  struct evaluation {
    Result<EvaluationSet> result;
    releaseSignal done;
  };
  auto out = std::make_shared<evaluation>();
  // Evaluate runs on a detached task so the case can watch the arbiter while both evaluators are
  // held. out is shared because the task may outlive the case.
  go([coordinator, batch, filters, out] {
    out->result = coordinator->Evaluate(Context::Background(), batch, filters);
    out->done.Close();
  });

  // After 100 ms a premature arbitration would likely have happened. Zero calls here supports, but
  // cannot prove, that the arbiter waits for every outcome.
  std::this_thread::sleep_for(milliseconds(100));
  if (int calls = arbiter->Calls(); calls != 0) {
    ADD_FAILURE() << "arbiter called " << calls << " times before both evaluators complete, want 0";
  }
  // Closing releases both blocking evaluators at once. done.Wait then orders the reads of
  // out->result after the task's write.
  signal->Close();
  out->done.Wait();

  auto& [set, err] = out->result;
  if (err) FAIL() << "Evaluate error: " << err.Message();
  if (int calls = arbiter->Calls(); calls != 1) ADD_FAILURE() << "arbiter calls = " << calls << ", want 1";
  if (set.Len() != 4) FAIL() << "set len = " << set.Len() << ", want 4";
  const char* want[] = {"alpha.filter", "beta.filter", "delta.filter", "gamma.filter"};
  for (int64_t i = 0; i < 4; ++i) {
    auto [outcome, atErr] = set.At(i);
    if (atErr) FAIL() << "At(" << i << "): " << atErr.Message();
    if (outcome.FilterID() != want[i]) {
      ADD_FAILURE() << "At(" << i << ").FilterID() = " << internal::Quote(outcome.FilterID()) << ", want "
                    << internal::Quote(want[i]);
    }
    // An evaluated outcome must carry its decision; outcomes of other kinds are not checked for
    // one.
    if (outcome.Outcome().Kind() == FilterOutcomeKind::kEvaluated && !outcome.Outcome().Decision().has_value()) {
      ADD_FAILURE() << "At(" << i << ") evaluated outcome has nil decision";
    }
  }
}

// Both evaluators must see the caller's capture time and event count. The caller's batch must be
// unchanged afterwards, and the arbiter must receive the same capture time.
void TestGateCoordinatorPassesSameImmutableBatch() {
  EvidenceBatch batch = makeTestBatch();
  const int wantEvents = static_cast<int>(batch.Events().size());
  const Instant wantCapturedAt = batch.CapturedAt();

  auto e1 = std::make_shared<mutationEvaluator>("mut.filter", makeTestPassDecision("mut.filter"));
  auto e2 = std::make_shared<mutationEvaluator>("mut2.filter", makeTestPassDecision("mut2.filter"));
  EpochFilter f1 = mustMakeEpochFilter(e1, true, true, false, FilterEnforcement::kBlocking);
  // Built without the must-builder, so a failure reports here with its own message.
  auto [f2, f2Err] = NewEpochFilter(e2, true, true, false, FilterEnforcement::kBlocking, seconds(5));
  if (f2Err) FAIL() << "NewEpochFilter e2: " << f2Err.Message();

  auto arbiter = std::make_shared<recordingArbiter>();
  auto [coordinator, cleanup] = mustNewCoordinator(arbiter, 0);
  testing_internal::AtExit closeAtEnd(cleanup);
  auto [set, err] = coordinator->Evaluate(Context::Background(), batch, {f1, f2});
  if (err) FAIL() << "Evaluate error: " << err.Message();

  if (e1->capturedAt != wantCapturedAt) {
    ADD_FAILURE() << "e1.capturedAt = " << instantText(e1->capturedAt) << ", want " << instantText(wantCapturedAt);
  }
  if (e2->capturedAt != wantCapturedAt) {
    ADD_FAILURE() << "e2.capturedAt = " << instantText(e2->capturedAt) << ", want " << instantText(wantCapturedAt);
  }
  if (!(e1->capturedAt == e2->capturedAt)) {
    ADD_FAILURE() << "e1.capturedAt (" << instantText(e1->capturedAt) << ") != e2.capturedAt ("
                  << instantText(e2->capturedAt) << ")";
  }
  if (e1->capturedEvents != wantEvents) {
    ADD_FAILURE() << "e1.capturedEvents = " << e1->capturedEvents << ", want " << wantEvents;
  }
  if (e2->capturedEvents != wantEvents) {
    ADD_FAILURE() << "e2.capturedEvents = " << e2->capturedEvents << ", want " << wantEvents;
  }
  if (int after = static_cast<int>(batch.Events().size()); after != wantEvents) {
    ADD_FAILURE() << "batch events after Evaluate = " << after << ", want " << wantEvents;
  }

  // Holding the arbiter's lock to the end of the case reads calls and batches as one consistent
  // view.
  std::lock_guard<std::mutex> lock(arbiter->mu);
  // Failing here returns before batches[0] is indexed when no arbitration happened.
  if (arbiter->calls != 1) FAIL() << "arbiter calls = " << arbiter->calls << ", want 1";
  if (Instant got = arbiter->batches[0].CapturedAt(); got != wantCapturedAt) {
    ADD_FAILURE() << "arbiter batch.CapturedAt() = " << instantText(got) << ", want " << instantText(wantCapturedAt);
  }
}

// Each construction that wrongly succeeds is closed at once, so no worker is left running.
void TestGateCoordinatorRejectsInvalidInput() {
  if (auto [c, err] = NewGateCoordinator(Context::Background(), GateCoordinatorOptions{.MaxQueuedEpochs = 0}, nullptr);
      !err) {
    ADD_FAILURE() << "NewGateCoordinator with nil arbiter should return error";
    if (c) (void)c->Close();
  }
  auto arbiter = std::make_shared<recordingArbiter>();
  if (auto [c, err] = NewGateCoordinator(Context::Background(), GateCoordinatorOptions{.MaxQueuedEpochs = -1}, arbiter);
      !err) {
    ADD_FAILURE() << "NewGateCoordinator with negative MaxQueuedEpochs should return error";
    if (c) (void)c->Close();
  }

  auto [coordinator, cleanup] = mustNewCoordinator(arbiter, 0);
  testing_internal::AtExit closeAtEnd(cleanup);
  // Forge makes a batch with only commitState set, which Evaluate must refuse.
  auto invalid = internal::TestPeer::Forge<EvidenceBatch>({.commitState = CommitState::kTransportUncommitted});
  if (auto [set, err] = coordinator->Evaluate(Context::Background(), invalid, {}); !err) {
    ADD_FAILURE() << "Evaluate with invalid batch should return error";
  }
  // The context is cancelled before the call, and the empty filter list leaves nothing else to
  // fail on.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  if (auto [set, err] = coordinator->Evaluate(ctx, makeTestBatch(), {}); !err) {
    ADD_FAILURE() << "Evaluate with cancelled context should return error";
  }
}

// Queue bound 2 with four submitters: the 200 ms slow epoch holds the runner, so the others wait
// for room or queue. All four must succeed within ten seconds, and each must reach the arbiter
// once with a non-empty set.
void TestGateCoordinatorSingleFlightAndBoundedBackpressure() {
  FilterDecision s = makeTestPassDecision("slow.filter");
  auto arbiter = std::make_shared<recordingArbiter>();
  coordinatorWithCleanup made = mustNewCoordinator(arbiter, 2);
  std::shared_ptr<GateCoordinator> coordinator = made.coordinator;
  testing_internal::AtExit closeAtEnd(made.cleanup);
  // The ten-second timeout bounds a stuck run; the submitters' context is cancelled when the case
  // returns.
  CancelableContext timed = WithTimeout(Context::Background(), seconds(10));
  Context ctx = timed.context;
  testing_internal::AtExit cancelAtEnd(timed.cancel);

  EvidenceBatch batch = makeTestBatch();
  EpochFilter fs = mustMakeEpochFilter(std::make_shared<slowEvaluator>("slow.filter", milliseconds(200), s), true, true,
                                       false, FilterEnforcement::kBlocking);
  FilterDecision f = makeTestPassDecision("fast.filter");
  EpochFilter ff = mustMakeEpochFilter(newStub("fast.filter", f), true, true, false, FilterEnforcement::kBlocking);

  std::vector<std::vector<EpochFilter>> epochs = {{fs}, {ff}, {ff}, {ff}};
  std::vector<std::shared_ptr<oneSlot<Error>>> results;
  for (size_t i = 0; i < epochs.size(); ++i) {
    auto result = std::make_shared<oneSlot<Error>>();
    results.push_back(result);
    // Each task gets its own copy of its filters and its own slot. Launch order does not fix
    // arrival order, so the slow epoch is not guaranteed to arrive first.
    go([coordinator, ctx, batch, filters = epochs[i], result] {
      result->Put(coordinator->Submit(ctx, batch, filters));
    });
  }
  for (size_t i = 0; i < results.size(); ++i) {
    std::optional<Error> err = results[i]->WaitFor(seconds(10));
    if (!err) FAIL() << "Submit[" << i << "] timed out";
    if (*err) ADD_FAILURE() << "Submit[" << i << "] error: " << err->Message();
  }

  std::lock_guard<std::mutex> lock(arbiter->mu);
  if (arbiter->calls != 4) ADD_FAILURE() << "arbiter calls = " << arbiter->calls << ", want " << 4;
  // Bounded by both 4 and sets.size(), so fewer calls never index past the end.
  for (size_t i = 0; i < 4 && i < arbiter->sets.size(); ++i) {
    if (arbiter->sets[i].Len() == 0) ADD_FAILURE() << "epoch[" << i << "] set empty";
  }
}

void TestGateCoordinatorCancellationSkipsArbiter() {
  FilterDecision p = makeTestPassDecision("cancel.filter");
  // With the signal never closed, the blocking epoch holds the runner until its own context is
  // cancelled.
  auto signal = std::make_shared<releaseSignal>();  // never closed
  EpochFilter fb = mustMakeEpochFilter(std::make_shared<blockingEvaluator>("block.filter", signal, p), true, true,
                                       false, FilterEnforcement::kBlocking);
  EpochFilter ff = mustMakeEpochFilter(newStub("fast.filter", p), true, true, false, FilterEnforcement::kBlocking);
  auto arbiter = std::make_shared<recordingArbiter>();
  coordinatorWithCleanup made = mustNewCoordinator(arbiter, 2);
  std::shared_ptr<GateCoordinator> coordinator = made.coordinator;
  testing_internal::AtExit closeAtEnd(made.cleanup);
  EvidenceBatch batch = makeTestBatch();

  CancelableContext block = WithCancel(Context::Background());
  testing_internal::AtExit cancelAtEnd(block.cancel);
  auto blockResult = std::make_shared<oneSlot<Error>>();
  go([coordinator, ctx = block.context, batch, fb, blockResult] {
    blockResult->Put(coordinator->Submit(ctx, batch, {fb}));
  });
  // The 100 ms lets the blocking epoch reach the runner before the fast epochs arrive behind it.
  std::this_thread::sleep_for(milliseconds(100));

  std::shared_ptr<oneSlot<Error>> fast[2];
  for (auto& result : fast) {
    result = std::make_shared<oneSlot<Error>>();
    go([coordinator, batch, ff, result] { result->Put(coordinator->Submit(Context::Background(), batch, {ff})); });
  }
  std::this_thread::sleep_for(milliseconds(100));

  auto [cancelled, cancelNow] = WithCancel(Context::Background());
  cancelNow();
  // An already-cancelled Submit must be refused with ErrCanceled while the runner is held and two
  // epochs wait.
  if (Error err = coordinator->Submit(cancelled, batch, {ff}); !Is(err, ErrCanceled)) {
    ADD_FAILURE() << "Submit with cancelled ctx = " << err.Message() << ", want context.Canceled";
  }

  // Cancelling the blocking epoch's context must release its Submit with ErrCanceled, even though
  // its evaluator never returns.
  block.cancel();
  std::optional<Error> blockErr = blockResult->WaitFor(seconds(5));
  if (!blockErr) FAIL() << "blocking epoch did not complete after cancel";
  if (!Is(*blockErr, ErrCanceled)) {
    ADD_FAILURE() << "blocking epoch error = " << blockErr->Message() << ", want context.Canceled";
  }
  // Only completion is checked for the fast epochs, not their errors.
  if (!fast[0]->WaitFor(seconds(5))) FAIL() << "fast epoch 1 did not complete";
  if (!fast[1]->WaitFor(seconds(5))) FAIL() << "fast epoch 2 did not complete";

  // closeAtEnd closes again on return, so both Close calls must succeed.
  if (Error err = coordinator->Close()) ADD_FAILURE() << "second Close error: " << err.Message();
  // No epoch in this case may reach the arbiter, the two fast ones included.
  if (int calls = arbiter->Calls(); calls != 0) {
    ADD_FAILURE() << "arbiter was called " << calls << " times during cancellation tests";
  }
}

void TestGateCoordinatorNormalizesDeadlineAndFailurePolicy() {
  EvidenceBatch batch = makeTestBatch();
  // Five filters: an erroring and a deadline filter in each enforcement, plus one that passes.
  std::vector<EpochFilter> filters = {
      mustMakeEpochFilter(std::make_shared<errorEvaluator>("err.block.filter"), true, true, false,
                          FilterEnforcement::kBlocking),
      mustMakeEpochFilter(std::make_shared<errorEvaluator>("err.obs.filter"), true, true, false,
                          FilterEnforcement::kObserveOnly),
      mustMakeShortTimeoutEpochFilter(std::make_shared<deadlineEvaluator>("dl.block.filter"), true, true, false,
                                      FilterEnforcement::kBlocking),
      mustMakeShortTimeoutEpochFilter(std::make_shared<deadlineEvaluator>("dl.obs.filter"), true, true, false,
                                      FilterEnforcement::kObserveOnly),
      mustMakeEpochFilter(newStub("pass.filter", makeTestPassDecision("pass.filter")), true, true, false,
                          FilterEnforcement::kBlocking),
  };
  auto [coordinator, cleanup] = mustNewCoordinator(std::make_shared<recordingArbiter>(), 0);
  testing_internal::AtExit closeAtEnd(cleanup);
  auto [set, err] = coordinator->Evaluate(Context::Background(), batch, filters);
  if (err) FAIL() << "Evaluate error: " << err.Message();
  if (set.Len() != 5) FAIL() << "set len = " << set.Len() << ", want 5";

  for (int64_t i = 0; i < set.Len(); ++i) {
    // i stays below Len, so the value is taken without checking the error.
    EpochFilterOutcome o = set.At(i).value;
    std::string id = o.FilterID();
    FilterOutcome outcome = o.Outcome();
    FilterEnforcement enforcement = o.Enforcement();
    EvaluationFailureDisposition disposition = o.FailureDisposition();
    std::string at = internal::StrCat("[", i, "] ", id);
    // Every filter but pass.filter must end as an evaluation error.
    bool wantError = id != "pass.filter";
    if (!wantError) {
      if (outcome.Kind() != FilterOutcomeKind::kEvaluated) {
        ADD_FAILURE() << at << " kind = " << outcome.Kind().String() << ", want evaluated";
      }
      continue;
    }
    if (outcome.Kind() != FilterOutcomeKind::kEvaluationError) {
      ADD_FAILURE() << at << " kind = " << outcome.Kind().String() << ", want evaluation_error";
      continue;
    }
    if (id == "dl.obs.filter" || id == "dl.block.filter") {
      if (outcome.ErrorCode() != "filter_evaluation_deadline") {
        ADD_FAILURE() << at << " error code = " << internal::Quote(outcome.ErrorCode())
                      << ", want filter_evaluation_deadline";
      }
    } else if (id == "err.obs.filter") {
      // The disposition is checked only when the recorded enforcement is observe-only.
      if (enforcement == FilterEnforcement::kObserveOnly &&
          disposition != EvaluationFailureDisposition::kObserveError) {
        ADD_FAILURE() << at << " disposition = " << disposition.String() << ", want observe_error";
      }
    } else if (id == "err.block.filter") {
      if (outcome.ErrorCode() != "filter_evaluation_error") {
        ADD_FAILURE() << at << " error code = " << internal::Quote(outcome.ErrorCode())
                      << ", want filter_evaluation_error";
      }
      // The evaluator's raw message must not leak into the outcome as its error code.
      if (outcome.ErrorCode() == "internal guardrail crash") ADD_FAILURE() << at << " leaked raw error in code";
      if (enforcement == FilterEnforcement::kBlocking && disposition != EvaluationFailureDisposition::kBlockingFatal) {
        ADD_FAILURE() << at << " disposition = " << disposition.String() << ", want blocking_fatal";
      }
    }
  }
}

// Closes an idle coordinator three times, and each Close must return no error. cleanup is not
// registered because the case closes the coordinator itself.
void TestGateCoordinatorIdempotentClose() {
  auto [coordinator, cleanup] = mustNewCoordinator(std::make_shared<recordingArbiter>(), 0);
  if (Error err = coordinator->Close()) FAIL() << "first Close: " << err.Message();
  if (Error err = coordinator->Close()) FAIL() << "second Close: " << err.Message();
  if (Error err = coordinator->Close()) FAIL() << "third Close: " << err.Message();
}

void TestGateCoordinatorSubmitReleaseOnHostClose() {
  FilterDecision p = makeTestPassDecision("host.filter");
  auto signal = std::make_shared<releaseSignal>();  // never closed
  EpochFilter fb = mustMakeEpochFilter(std::make_shared<blockingEvaluator>("block.filter", signal, p), true, true,
                                       false, FilterEnforcement::kBlocking);
  auto arbiter = std::make_shared<recordingArbiter>();
  CancelableContext host = WithCancel(Context::Background());
  // Built directly instead of through mustNewCoordinator so that the case owns the host context
  // and can cancel it.
  Result<std::shared_ptr<GateCoordinator>> made =
      NewGateCoordinator(host.context, GateCoordinatorOptions{.MaxQueuedEpochs = 0}, arbiter);
  std::shared_ptr<GateCoordinator> coordinator = made.value;
  if (!coordinator) FAIL() << "NewGateCoordinator: " << made.error.Message();

  auto result = std::make_shared<oneSlot<Error>>();
  go([coordinator, fb, result] {
    // With capacity 0, this Submit hands its epoch straight to the runner, whose evaluator then
    // blocks for good.
    EvidenceBatch batch = makeTestBatch();
    result->Put(coordinator->Submit(Context::Background(), batch, {fb}));
  });
  std::this_thread::sleep_for(milliseconds(100));
  // The host is cancelled while the epoch is being judged. The submitter must still be answered
  // with an error within five seconds.
  host.cancel();

  std::optional<Error> err = result->WaitFor(seconds(5));
  if (!err) FAIL() << "submitter was not released after host cancel";
  if (!*err) ADD_FAILURE() << "submitter should have received an error after host cancel";
  // Close must also succeed after the host context has already ended the runner.
  if (Error closeErr = coordinator->Close()) FAIL() << "Close after host cancel: " << closeErr.Message();
}

}  // namespace tidelock
