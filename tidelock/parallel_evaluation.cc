#include "tidelock/parallel_evaluation.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "tidelock/context_internal.h"
#include "tidelock/evaluation_contract_internal.h"
#include "tidelock/internal/host_call.h"
#include "tidelock/internal/mutex.h"
#include "tidelock/internal/recycling_allocator.h"
#include "tidelock/internal/strings.h"
#include "tidelock/internal/task_pool.h"
#include "tidelock/internal/threads.h"
#include "tidelock/parallel_evaluation_internal.h"

namespace tidelock {
namespace internal {
namespace {

// Outcomes (Evaluation). Each filter task writes its own outcome slot, then
// decrements `remaining`; the release of that decrement publishes the slot
// to the collector's acquire read of 0. The collector spins on `remaining`
// (internal/task_pool.h says why), then sleeps on `changed`. Only the task
// that takes `remaining` to 0 wakes it, and so does a cancel of either
// context; each takes the evaluation's lock to notify, so a collector
// between its check and its sleep cannot miss the wakeup. A deadline of
// either context wakes it by itself: the sleep ends there.
//
// A ready filter for which no thread can be had (none idle, and none can be
// started: a thread cap) is not failed. Its context is made when the
// evaluation would have started it, so its timeout runs from then, and it
// waits (Unstarted) for whichever thread claims it first: the next pool
// thread to finish a task, or the evaluating thread, which would otherwise
// only wait. That one takes them in filter order, tries once more for a
// thread for each, and else runs it itself. One whose context has ended by
// the time it is claimed gets the deadline outcome unrun, and after an early
// return none is run. While the evaluating thread runs a filter, it hears
// the end of the evaluation's context or of the host context only once that
// filter returns.

const FilterOutcome& deadlineOutcome() {
  static const FilterOutcome* outcome =
      new FilterOutcome(NewFilterOutcomeEvaluationError("filter_evaluation_deadline").value);
  return *outcome;
}

const FilterOutcome& failureOutcome() {
  static const FilterOutcome* outcome =
      new FilterOutcome(NewFilterOutcomeEvaluationError("filter_evaluation_error").value);
  return *outcome;
}

// A ready filter that found no thread when the evaluation started it.
struct Unstarted {
  size_t slot = 0;
  CancelableContext timed;  // made when the evaluation started the filter
  // Set by whichever thread claims the filter to run it, or by a collector
  // that returned early, to drop it; the first to set it owns `timed`.
  std::atomic<bool> claimed{false};
};

// What one evaluation shares with its filter tasks, which may outlive it.
// The tasks read the context and their filters here, not from copies of
// their own: a copy made here and dropped on a filter thread would move its
// reference count's cache line between the threads on every evaluation.
struct Evaluation {
  Evaluation(const EvidenceBatch& batch, const Context& ctx, std::vector<EpochFilter> filters)
      : batch(batch),
        ctx(ctx),
        filters(std::move(filters)),
        outcomes(this->filters.size()),
        remaining(this->filters.size()) {}
  Evaluation(const Evaluation&) = delete;
  Evaluation& operator=(const Evaluation&) = delete;

  const EvidenceBatch batch;  // the one value every evaluator sees
  const Context ctx;
  const std::vector<EpochFilter> filters;  // the ready ones, one per slot
  // One slot per ready filter, each written once by its own task; the
  // release on `remaining` publishes it.
  std::vector<FilterOutcome> outcomes;
  std::atomic<size_t> remaining;
  // Guards no field: whoever notifies `changed` holds it, so that the
  // collector cannot check, miss the notify and then sleep.
  Mutex mu;
  std::condition_variable changed;  // the last outcome arrived, or a context ended
  // The filters that found no thread, the last slots; written by the
  // evaluating thread before it hands any of them to the pool, then fixed.
  std::unique_ptr<Unstarted[]> unstarted;
  size_t unstartedCount = 0;
};

// Calls the filter in `slot` under filterCtx and writes its outcome.
void evaluateFilter(Evaluation& ev, size_t slot, const Context& filterCtx) {
  const EpochFilter& filter = ev.filters[slot];
  Result<FilterDecision> answer;
  if (FilterEvaluator* evaluator = internal::evaluatorOf(filter)) {
    // The error's text is never shown: any failure is the failure outcome.
    answer = CallHost([&] { return evaluator->Evaluate(filterCtx, ev.batch); },
                      [] { return Error::New("tidelock: filter evaluator threw"); });
  } else {
    answer.error = Error::New("tidelock: filter evaluator is required");
  }
  FilterOutcome& outcome = ev.outcomes[slot];
  if (filterCtx.Done()) {
    outcome = deadlineOutcome();
  } else if (answer.error) {
    outcome = failureOutcome();
  } else {
    auto [evaluated, err] = NewFilterOutcomeEvaluated(answer.value);
    outcome = err ? failureOutcome() : std::move(evaluated);
  }
}

void outcomeWritten(Evaluation& ev) {
  // The collector wants every outcome, so only the last one wakes it.
  if (ev.remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    MutexLock lock(ev.mu);
    ev.changed.notify_all();
  }
}

// A filter on the pool thread that was had for it at its start.
void runFilter(const std::shared_ptr<Evaluation>& ev, size_t slot) {
  CancelableContext timed = WithTimeout(ev->ctx, ev->filters[slot].EvaluationTimeout());
  evaluateFilter(*ev, slot, timed.context);
  timed.cancel();
  outcomeWritten(*ev);
}

// A filter that found no thread, claimed by the caller.
void runUnstarted(Evaluation& ev, Unstarted& u) {
  if (u.timed.context.Done()) {
    ev.outcomes[u.slot] = deadlineOutcome();  // never run
  } else {
    evaluateFilter(ev, u.slot, u.timed.context);
  }
  u.timed.cancel();
  outcomeWritten(ev);
}

// Starts the ready filters from `first` on, for which no thread could be had.
void startUnstarted(const std::shared_ptr<Evaluation>& ev, size_t first) {
  ev->unstartedCount = ev->filters.size() - first;
  ev->unstarted = std::make_unique<Unstarted[]>(ev->unstartedCount);
  for (size_t k = 0; k < ev->unstartedCount; ++k) {
    Unstarted& u = ev->unstarted[k];
    u.slot = first + k;
    u.timed = WithTimeout(ev->ctx, ev->filters[u.slot].EvaluationTimeout());
  }
  // Weak: a filter the evaluating thread ran, or dropped, leaves the pool a
  // task that holds nothing of the evaluation.
  const std::weak_ptr<Evaluation> weak = ev;
  for (size_t k = 0; k < ev->unstartedCount; ++k) {
    TaskPool::Get().RunWhenFree(weak, [weak, k] {
      std::shared_ptr<Evaluation> ev = weak.lock();
      if (ev == nullptr) return;
      Unstarted& u = ev->unstarted[k];
      if (!u.claimed.exchange(true, std::memory_order_acq_rel)) runUnstarted(*ev, u);
    });
  }
}

// The evaluating thread's share: each unstarted filter that no pool thread
// has claimed runs on a pool thread had for it now, or else here. Stops at
// the end of either context, which it hears only between filters.
void runUnstartedHere(const std::shared_ptr<Evaluation>& ev, const Context& hostCtx, const Context& ctx) {
  for (size_t k = 0; k < ev->unstartedCount; ++k) {
    if (hostCtx.Done() || ctx.Done()) return;
    Unstarted& u = ev->unstarted[k];
    if (u.claimed.exchange(true, std::memory_order_acq_rel)) continue;
    if (TaskPool::Get().Run([ev, k] { runUnstarted(*ev, ev->unstarted[k]); })) continue;
    runUnstarted(*ev, u);
  }
}

// After an early return nothing reads an outcome.
void dropUnstarted(Evaluation& ev) {
  for (size_t k = 0; k < ev.unstartedCount; ++k) {
    Unstarted& u = ev.unstarted[k];
    if (!u.claimed.exchange(true, std::memory_order_acq_rel)) u.timed.cancel();
  }
}

Result<EvaluationSet> evaluateEpoch(CoordinatorState& s, const Context& hostCtx, EpochArbiter& arbiter,
                                    const Context& ctx, const EvidenceBatch& batch,
                                    const std::vector<EpochFilter>& filters) {
  if (Error err = batch.Validate()) {
    return {{}, Error::New(StrCat("tidelock: evaluate batch: ", err.Message()))};
  }
  // The ready filters, in their order among all; the others answer without a task.
  const size_t readyCount = static_cast<size_t>(
      std::count_if(filters.begin(), filters.end(), [](const EpochFilter& f) { return f.EvaluatedForEpoch(); }));
  if (ctx.Done()) return {{}, ctx.Err()};

  std::vector<FilterOutcome> collected;
  if (readyCount > 0) {
    std::vector<EpochFilter> readyFilters;
    readyFilters.reserve(readyCount);
    for (const EpochFilter& f : filters) {
      if (f.EvaluatedForEpoch()) readyFilters.push_back(f);
    }
    // One per evaluation, so from the per-thread free blocks.
    auto ev = std::allocate_shared<Evaluation>(RecyclingAllocator<Evaluation>(), batch, ctx, std::move(readyFilters));
    size_t started = 0;
    while (started < readyCount && TaskPool::Get().Run([ev, i = started] { runFilter(ev, i); })) ++started;
    // Out of threads: the rest wait for one, or for this thread.
    if (started < readyCount) startUnstarted(ev, started);
    auto wake = [&ev] {
      MutexLock lock(ev->mu);
      ev->changed.notify_all();
    };
    // Declared before the lock so that they are destroyed after it is released:
    // destroying one waits for a running callback, which takes the lock.
    Context::Registration hostEnd = hostCtx.OnDone(wake);
    Context::Registration ctxEnd = ctx.OnDone(wake);
    runUnstartedHere(ev, hostCtx, ctx);
    // Outcomes seen while spinning need no lock: taking it then would only
    // meet the last task on its way out and wait for it.
    const auto answered = [&ev] { return ev->remaining.load(std::memory_order_acquire) == 0; };
    if (!SpinFor(kHandOverSpin, answered)) {
      MutexLock lock(ev->mu);
      while (!hostCtx.Done() && !ctx.Done() && !answered()) {
        s.evaluationSleeps.fetch_add(1, std::memory_order_relaxed);  // tests only
        SleepUntilEnded(lock, ev->changed, hostCtx, ctx);
      }
    }
    // An outcome that came with the context's end is dropped with the rest,
    // and a filter no thread has claimed yet is never run.
    if (hostCtx.Done() || ctx.Done()) dropUnstarted(*ev);
    if (hostCtx.Done()) return {{}, hostCtx.Err()};
    if (ctx.Done()) return {{}, ctx.Err()};
    collected = std::move(ev->outcomes);
  }

  std::vector<EpochFilterOutcome> outcomes;
  outcomes.reserve(filters.size());
  for (const EpochFilter& f : filters) {
    if (f.EvaluatedForEpoch()) continue;
    auto [o, err] = newEpochFilterOutcomeOf(f, f.NormalizeOutcome());
    if (err) return {{}, Error::New(StrCat("tidelock: evaluate non-ready outcome: ", err.Message()))};
    outcomes.push_back(std::move(o));
  }
  size_t next = 0;
  for (const EpochFilter& f : filters) {
    if (!f.EvaluatedForEpoch()) continue;
    auto [o, err] = newEpochFilterOutcomeOf(f, collected[next++]);
    if (err) return {{}, Error::New(StrCat("tidelock: evaluate ready outcome: ", err.Message()))};
    outcomes.push_back(std::move(o));
  }
  Result<EvaluationSet> made = newEvaluationSetOfMadeOutcomes(std::move(outcomes));
  if (made.error) return {{}, Error::New(StrCat("tidelock: evaluate set: ", made.error.Message()))};
  EvaluationSet& set = made.value;

  // The arbiter's error goes back to the host only, so an exception's text is kept.
  Error arbErr = CallHost([&] { return arbiter.Arbitrate(ctx, batch, set); },
                          [](std::optional<std::string_view> what) {
                            return Error::New(what ? StrCat("arbiter threw: ", *what)
                                                   : std::string("arbiter threw a non-standard exception"));
                          });
  if (arbErr) return {std::move(set), Error::New(StrCat("tidelock: evaluate arbiter: ", arbErr.Message()))};
  return {std::move(set), Error()};
}

}  // namespace

bool CoordinatorState::HasRoom() const {
  if (capacity > 0) return static_cast<int64_t>(jobs.size()) < capacity;
  return jobs.empty() && (runner == Runner::kWorkerWaiting || runner == Runner::kNone);
}

bool CoordinatorState::OnRunner() const { return std::this_thread::get_id() == runnerThread; }

void CoordinatorState::CloseQueue() {
  if (queueClosed) return;
  queueClosed = true;
  closed = true;
  changed.notify_all();
}

void CoordinatorState::Wake() {
  MutexLock lock(mu);
  changed.notify_all();
}

void CoordinatorState::Reply(EpochJob& job, Error err) {
  job.err = std::move(err);
  job.replied = true;
  changed.notify_all();
}

void CoordinatorState::EndByHost(const Context& hostCtx) {
  closed = true;
  for (auto& job : jobs) Reply(*job, hostCtx.Err());
  jobs.clear();
  runner = Runner::kEnded;
  runnerThread = std::thread::id();
  changed.notify_all();
}

void CoordinatorState::JudgeFront(const Context& hostCtx, EpochArbiter& arbiter) {
  std::shared_ptr<EpochJob> job = std::move(jobs.front());
  jobs.pop_front();
  changed.notify_all();  // room in the queue
  // On the mutex itself: the caller's MutexLock holds it again once this returns.
  mu.Unlock();
  Error err = job->ctx.Done() ? job->ctx.Err()
                              : evaluateEpoch(*this, hostCtx, arbiter, job->ctx, job->batch, job->filters).error;
  mu.Lock();
  Reply(*job, std::move(err));
}

bool CoordinatorState::StandIn(const EpochJob* own, const Context& hostCtx, EpochArbiter& arbiter) {
  runner = Runner::kStandIn;
  runnerThread = std::this_thread::get_id();
  bool judged = false;
  while (!jobs.empty() && !hostCtx.Done()) {
    const bool mine = jobs.front().get() == own;
    // Another Submit's live job is its own to judge, which it does on waking.
    if (!mine && !closed && !jobs.front()->ctx.Done()) break;
    JudgeFront(hostCtx, arbiter);
    judged = true;
    // After a Close the queue is drained before the place is let go.
    if (mine && !closed) break;
  }
  if (hostCtx.Done()) {
    EndByHost(hostCtx);
    return true;
  }
  runner = closed && jobs.empty() ? Runner::kEnded : Runner::kNone;
  runnerThread = std::thread::id();
  // Judging nothing changed nothing: no waiter need look again.
  if (judged || runner == Runner::kEnded) changed.notify_all();
  return judged;
}

namespace {

void runWorker(const std::shared_ptr<CoordinatorState>& s, const Context& hostCtx,
               const std::shared_ptr<EpochArbiter>& arbiter) TIDELOCK_EXCLUDES(s->mu) {
  Context::Registration hostEnd = hostCtx.OnDone([&s] { s->Wake(); });
  MutexLock lock(s->mu);
  s->runnerThread = std::this_thread::get_id();
  for (;;) {
    s->runner = Runner::kWorkerWaiting;
    s->changed.notify_all();  // a direct hand-over may go now
    while (!hostCtx.Done() && s->jobs.empty() && !s->queueClosed) {
      SleepUntilEnded(lock, s->changed, hostCtx);
      // Tests only: looked at after a sleep, never when a job was already waiting.
      if (!s->jobs.empty() && s->wokenHook) {
        lock.Unlock();
        s->wokenHook();
        lock.Lock();
      }
    }
    s->runner = Runner::kWorkerBusy;
    if (hostCtx.Done()) {
      s->EndByHost(hostCtx);
      return;
    }
    if (s->jobs.empty()) break;  // closed and drained
    s->JudgeFront(hostCtx, *arbiter);
  }
  s->runner = Runner::kEnded;
  s->runnerThread = std::thread::id();
  s->changed.notify_all();
}

}  // namespace

bool CoordinatorState::StartWorker(const std::shared_ptr<CoordinatorState>& self, const Context& hostCtx,
                                   const std::shared_ptr<EpochArbiter>& arbiter) {
  // Under the lock, so that no other Submit starts one too or stands in
  // meanwhile; the worker takes the lock first thing and waits for it.
  if (!StartDetachedThread([self, hostCtx, arbiter] { runWorker(self, hostCtx, arbiter); })) return false;
  runner = Runner::kWorkerBusy;
  return true;
}

}  // namespace internal

Result<std::shared_ptr<GateCoordinator>> NewGateCoordinator(const Context& hostCtx, GateCoordinatorOptions options,
                                                            std::shared_ptr<EpochArbiter> arbiter) {
  if (arbiter == nullptr) {
    return {nullptr, Error::New("tidelock: new gate coordinator arbiter is required")};
  }
  if (options.MaxQueuedEpochs < 0) {
    return {nullptr, Error::New("tidelock: new gate coordinator max queued epochs must be non-negative")};
  }
  // Submit judges under the host context; without one it could never be told to stop.
  if (!hostCtx.Valid()) {
    return {nullptr, Error::New("tidelock: new gate coordinator host context is required")};
  }
  // No thread yet: the worker starts when a Submit first needs it.
  auto state = std::make_shared<internal::CoordinatorState>(options.MaxQueuedEpochs);
  return {std::shared_ptr<GateCoordinator>(
              new GateCoordinator(GateCoordinator::Rep{hostCtx, std::move(arbiter), std::move(state)})),
          Error()};
}

GateCoordinator::~GateCoordinator() {
  auto& s = *rep_.state;
  internal::MutexLock lock(s.mu);
  s.CloseQueue();
}

Result<EvaluationSet> GateCoordinator::Evaluate(const Context& ctx, const EvidenceBatch& batch,
                                                const std::vector<EpochFilter>& filters) const {
  return internal::evaluateEpoch(*rep_.state, rep_.hostCtx, *rep_.arbiter, ctx, batch, filters);
}

Error GateCoordinator::Submit(const Context& ctx, const EvidenceBatch& batch,
                              const std::vector<EpochFilter>& filters) const {
  if (Error err = batch.Validate()) {
    return Error::New(internal::StrCat("tidelock: submit batch: ", err.Message()));
  }
  auto job = std::make_shared<internal::EpochJob>(internal::EpochJob{ctx, batch, filters, false, Error()});
  auto& s = *rep_.state;
  // Registered before the lock is taken: on an ended context it runs at once.
  Context::Registration ctxEnd = ctx.OnDone([&s] { s.Wake(); });
  internal::MutexLock lock(s.mu);
  if (s.queueClosed) return ErrSubmitRejectedClosed;
  // On the runner's own thread (from the arbiter of a submitted epoch) this
  // job could be answered only after that arbiter returned: refuse it rather
  // than wait, after the answers that need no wait (a closed coordinator, an
  // ended context).
  const bool onRunner = s.OnRunner();
  bool queued = false;
  for (;;) {
    // With no one judging, no one else closes for the host context's end.
    if (s.runner == internal::Runner::kNone && rep_.hostCtx.Done()) s.EndByHost(rep_.hostCtx);
    if (queued) {
      if (job->replied) return job->err;
      if (s.closed) return ErrSubmitRejectedClosed;
      if (ctx.Done()) return ctx.Err();
    } else {
      if (ctx.Done()) return ctx.Err();
      if (s.closed) return ErrSubmitRejectedClosed;
      if (onRunner) return Error::New("tidelock: submit rejected: called from the arbiter of a submitted epoch");
      if (s.HasRoom()) {
        s.jobs.push_back(job);
        s.changed.notify_all();
        queued = true;
      }
    }
    // No one judges: the worker starts now, or else, with no thread to be
    // had, this thread judges its own epoch once it is at the front.
    if (s.runner == internal::Runner::kNone && !s.jobs.empty()) {
      if (s.StartWorker(rep_.state, rep_.hostCtx, rep_.arbiter)) continue;
      if (s.StandIn(job.get(), rep_.hostCtx, *rep_.arbiter)) continue;
    }
    if (!queued) ++s.roomWaits;  // tests only
    internal::SleepUntilEnded(lock, s.changed, ctx);
  }
}

Error GateCoordinator::Close() const {
  auto& s = *rep_.state;
  internal::MutexLock lock(s.mu);
  s.CloseQueue();
  // The arbiter of a submitted epoch may close the coordinator from the
  // runner's own thread, which drains the queue once that arbiter returned.
  if (s.OnRunner()) return Error();
  while (s.runner != internal::Runner::kEnded) {
    if (s.runner == internal::Runner::kNone) {
      // No worker: what is still queued is judged here, and nothing queued ends it at once.
      (void)s.StandIn(nullptr, rep_.hostCtx, *rep_.arbiter);
      continue;
    }
    ++s.closeWaits;  // tests only
    lock.Wait(s.changed);
  }
  return Error();
}

}  // namespace tidelock
