#include "tidelock/parallel_evaluation.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "tidelock/evaluation_contract_internal.h"
#include "tidelock/internal/cpus.h"
#include "tidelock/internal/host_call.h"
#include "tidelock/internal/mutex.h"
#include "tidelock/internal/recycling_allocator.h"
#include "tidelock/internal/strings.h"
#include "tidelock/parallel_evaluation_internal.h"

namespace tidelock {
namespace internal {
namespace {

// Handing work from one thread to another.
//
// Waking a sleeping thread costs a few microseconds, far more than an instant
// filter does, so both ends of a hand-over spin for a moment (spinFor, kSpin)
// before they sleep, and only a sleeper is notified.
//
// Filter threads (TaskPool). A thread that has run its task puts itself on
// the pool's idle list, then spins on its own hasTask flag. Run takes the
// thread idled last (likely still spinning), stores the task under that
// thread's lock, sets hasTask, and notifies only when the thread has parked.
// A thread parks by setting `parked` under its lock and then checks for a
// task before each sleep, so a task stored before it parked is found without
// a notify and one stored after it parked comes with one. A parked thread
// lingers kIdleLinger for a task; then it takes itself off the idle list and
// ends, unless Run has just taken it off, in which case the task is on its
// way and the thread waits again.
//
// Outcomes (Evaluation). Each filter task writes its own outcome slot, then
// decrements `remaining`; the release of that decrement publishes the slot
// to the collector's acquire read of 0. The collector spins on `remaining`,
// then sleeps on `changed`. Only the task that takes `remaining` to 0 wakes
// it, and so does the end of either context; each takes the evaluation's
// lock to notify, so a collector between its check and its sleep cannot
// miss the wakeup.
//
// On one CPU the thread waited for cannot run while this one spins, so a
// process that may run on one CPU only (whatever the machine has) does not
// spin at all.

bool canSpin() {
  static const bool several = internal::UsableCpuCount() > 1;
  return several;
}

// Waits at most `bound` without sleeping for ready() to hold; answers ready().
template <class Pred>
bool spinFor(std::chrono::microseconds bound, Pred ready) {
  if (!canSpin()) return ready();
  auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (std::chrono::steady_clock::now() >= until) return ready();
    // The thread waited for may share this core; let it run.
    std::this_thread::yield();
  }
}

constexpr std::chrono::microseconds kSpin{20};

// Runs each task on a thread of its own. Threads that finish wait a while
// for another task before they end; the number of threads is never bounded,
// since a filter that ignores its context may hold its thread forever.
// Threads are detached and the pool is never destroyed, so neither a blocked
// filter nor an idle thread holds up the process's exit.
class TaskPool {
 public:
  static TaskPool& Get() {
    static TaskPool* pool = new TaskPool;
    return *pool;
  }

  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False when no thread could be started for the task.
  [[nodiscard]] bool Run(std::function<void()> task) TIDELOCK_EXCLUDES(mu_) {
    std::shared_ptr<PooledThread> t;
    {
      MutexLock lock(mu_);
      if (!idle_.empty()) {
        t = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (t == nullptr) {
      t = std::make_shared<PooledThread>();
      try {
        std::thread([this, t, first = std::move(task)]() mutable { Loop(t, std::move(first)); }).detach();
      } catch (const std::system_error&) {
        return false;
      }
      return true;
    }
    // Each thread has its own lock, so handing over does not contend with
    // the other threads going idle.
    bool parked;
    {
      MutexLock lock(t->mu);
      t->task = std::move(task);
      t->hasTask.store(true, std::memory_order_release);
      parked = t->parked;
    }
    if (parked) t->wake.notify_one();
    return true;
  }

 private:
  TaskPool() = default;

  // One pool thread, shared between the thread itself and Run.
  struct PooledThread {
    PooledThread() = default;
    PooledThread(const PooledThread&) = delete;
    PooledThread& operator=(const PooledThread&) = delete;

    Mutex mu;
    std::condition_variable wake;  // notified by Run when it hands a task to a parked thread
    std::function<void()> task TIDELOCK_GUARDED_BY(mu);
    bool parked TIDELOCK_GUARDED_BY(mu) = false;  // sleeps, or is about to, on `wake`
    // Set with `task`, so that a spinning thread sees it without the lock.
    std::atomic<bool> hasTask{false};
  };

  static constexpr std::chrono::seconds kIdleLinger{30};

  void Loop(const std::shared_ptr<PooledThread>& self, std::function<void()> task) TIDELOCK_EXCLUDES(mu_) {
    for (;;) {
      try {
        task();
      } catch (...) {
        // Tasks catch what host code throws; nothing may end the thread.
      }
      task = nullptr;  // release what the task owned before idling
      {
        MutexLock lock(mu_);
        idle_.push_back(self);
      }
      spinFor(kSpin, [&] { return self->hasTask.load(std::memory_order_acquire); });
      MutexLock lock(self->mu);
      self->parked = true;
      for (;;) {
        const auto until = std::chrono::steady_clock::now() + kIdleLinger;
        while (self->task == nullptr && lock.WaitUntil(self->wake, until) == std::cv_status::no_timeout) {
        }
        if (self->task != nullptr) break;
        MutexLock poolLock(mu_);
        auto it = std::find(idle_.begin(), idle_.end(), self);
        if (it != idle_.end()) {
          idle_.erase(it);
          return;
        }
        // Taken by Run just now: its task is on the way.
      }
      self->parked = false;
      self->hasTask.store(false, std::memory_order_relaxed);
      task = std::move(self->task);
      self->task = nullptr;
    }
  }

  Mutex mu_;
  // Threads waiting for a task, the one idled last at the back. A pool
  // thread holds its own lock when it takes this one, never the reverse.
  std::vector<std::shared_ptr<PooledThread>> idle_ TIDELOCK_GUARDED_BY(mu_);
};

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
};

void runFilter(const std::shared_ptr<Evaluation>& ev, size_t slot) {
  const EpochFilter& filter = ev->filters[slot];
  CancelableContext timed = WithTimeout(ev->ctx, filter.EvaluationTimeout());
  const Context& filterCtx = timed.context;
  Result<FilterDecision> answer;
  if (FilterEvaluator* evaluator = internal::evaluatorOf(filter)) {
    // The error's text is never shown: any failure is the failure outcome.
    answer = CallHost([&] { return evaluator->Evaluate(filterCtx, ev->batch); },
                      [] { return Error::New("tidelock: filter evaluator threw"); });
  } else {
    answer.error = Error::New("tidelock: filter evaluator is required");
  }
  FilterOutcome& outcome = ev->outcomes[slot];
  if (filterCtx.Done()) {
    outcome = deadlineOutcome();
  } else if (answer.error) {
    outcome = failureOutcome();
  } else {
    auto [evaluated, err] = NewFilterOutcomeEvaluated(answer.value);
    outcome = err ? failureOutcome() : std::move(evaluated);
  }
  timed.cancel();
  // The collector wants every outcome, so only the last one wakes it.
  if (ev->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    MutexLock lock(ev->mu);
    ev->changed.notify_all();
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
    for (size_t i = 0; i < readyCount; ++i) {
      if (!TaskPool::Get().Run([ev, i] { runFilter(ev, i); })) {
        // Out of threads: this filter fails, the others still run.
        ev->outcomes[i] = failureOutcome();
        ev->remaining.fetch_sub(1, std::memory_order_acq_rel);
      }
    }
    auto wake = [&ev] {
      MutexLock lock(ev->mu);
      ev->changed.notify_all();
    };
    // Declared before the lock so that they are destroyed after it is released:
    // destroying one waits for a running callback, which takes the lock.
    Context::Registration hostEnd = hostCtx.OnDone(wake);
    Context::Registration ctxEnd = ctx.OnDone(wake);
    // Outcomes seen while spinning need no lock: taking it then would only
    // meet the last task on its way out and wait for it.
    const auto answered = [&ev] { return ev->remaining.load(std::memory_order_acquire) == 0; };
    if (!spinFor(kSpin, answered)) {
      MutexLock lock(ev->mu);
      while (!hostCtx.Done() && !ctx.Done() && !answered()) {
        s.evaluationSleeps.fetch_add(1, std::memory_order_relaxed);  // tests only
        lock.Wait(ev->changed);
      }
    }
    // An outcome that came with the context's end is dropped with the rest.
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
  return workerWaiting && jobs.empty();
}

bool CoordinatorState::OnWorker() const { return std::this_thread::get_id() == workerThread; }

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

namespace {

void runWorker(const std::shared_ptr<CoordinatorState>& s, const Context& hostCtx,
               const std::shared_ptr<EpochArbiter>& arbiter) TIDELOCK_EXCLUDES(s->mu) {
  Context::Registration hostEnd = hostCtx.OnDone([&s] { s->Wake(); });
  MutexLock lock(s->mu);
  for (;;) {
    s->workerWaiting = true;
    s->changed.notify_all();  // a direct hand-over may go now
    while (!hostCtx.Done() && s->jobs.empty() && !s->queueClosed) {
      lock.Wait(s->changed);
      // Tests only: looked at after a sleep, never when a job was already waiting.
      if (!s->jobs.empty() && s->wokenHook) {
        lock.Unlock();
        s->wokenHook();
        lock.Lock();
      }
    }
    s->workerWaiting = false;
    if (hostCtx.Done()) {
      s->closed = true;
      for (auto& job : s->jobs) s->Reply(*job, hostCtx.Err());
      s->jobs.clear();
      s->changed.notify_all();
      break;
    }
    if (s->jobs.empty()) break;  // closed and drained
    std::shared_ptr<EpochJob> job = std::move(s->jobs.front());
    s->jobs.pop_front();
    s->changed.notify_all();  // room in the queue
    lock.Unlock();
    Error err = job->ctx.Done() ? job->ctx.Err()
                                : evaluateEpoch(*s, hostCtx, *arbiter, job->ctx, job->batch, job->filters).error;
    lock.Lock();
    s->Reply(*job, std::move(err));
  }
  s->workerRunning = false;
  s->changed.notify_all();
}

}  // namespace
}  // namespace internal

Result<std::shared_ptr<GateCoordinator>> NewGateCoordinator(const Context& hostCtx, GateCoordinatorOptions options,
                                                            std::shared_ptr<EpochArbiter> arbiter) {
  if (arbiter == nullptr) {
    return {nullptr, Error::New("tidelock: new gate coordinator arbiter is required")};
  }
  if (options.MaxQueuedEpochs < 0) {
    return {nullptr, Error::New("tidelock: new gate coordinator max queued epochs must be non-negative")};
  }
  // The worker waits on the host context; without one it could never be told to stop.
  if (!hostCtx.Valid()) {
    return {nullptr, Error::New("tidelock: new gate coordinator host context is required")};
  }
  auto state = std::make_shared<internal::CoordinatorState>(options.MaxQueuedEpochs);
  std::thread worker;
  try {
    worker = std::thread([state, hostCtx, arbiter] { internal::runWorker(state, hostCtx, arbiter); });
  } catch (const std::system_error& e) {
    return {nullptr, Error::New(internal::StrCat("tidelock: new gate coordinator worker: ", e.what()))};
  }
  {
    internal::MutexLock lock(state->mu);
    state->workerThread = worker.get_id();
  }
  worker.detach();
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
  // On the worker's own thread (from the arbiter of a submitted epoch) this
  // job could be answered only after that arbiter returned: refuse it rather
  // than wait, after the answers that need no wait (a closed coordinator, an
  // ended context).
  const bool onWorker = s.OnWorker();
  while (!s.closed && !ctx.Done() && !onWorker && !s.HasRoom()) {
    ++s.roomWaits;  // tests only
    lock.Wait(s.changed);
  }
  if (ctx.Done()) return ctx.Err();
  if (s.closed) return ErrSubmitRejectedClosed;
  if (onWorker) return Error::New("tidelock: submit rejected: called from the arbiter of a submitted epoch");
  s.jobs.push_back(job);
  s.changed.notify_all();
  while (!job->replied && !s.closed && !ctx.Done()) lock.Wait(s.changed);
  if (job->replied) return job->err;
  if (s.closed) return ErrSubmitRejectedClosed;
  return ctx.Err();
}

Error GateCoordinator::Close() const {
  auto& s = *rep_.state;
  internal::MutexLock lock(s.mu);
  s.CloseQueue();
  // The arbiter may close the coordinator from the worker's own thread.
  if (!s.OnWorker()) {
    while (s.workerRunning) {
      ++s.closeWaits;  // tests only
      lock.Wait(s.changed);
    }
  }
  return Error();
}

}  // namespace tidelock
