#include "tidelock/parallel_evaluation.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "tidelock/internal/recycling_allocator.h"
#include "tidelock/internal/strings.h"

namespace tidelock {
namespace internal {
namespace {

// Waits briefly without sleeping: waking a sleeping thread costs far more
// than an instant filter does, so a short spin usually saves both wakeups.
template <class Pred>
bool SpinFor(std::chrono::microseconds bound, Pred ready) {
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

  // False when no thread could be started for the task.
  [[nodiscard]] bool Run(std::function<void()> task) {
    std::shared_ptr<Worker> w;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        w = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (w == nullptr) {
      w = std::make_shared<Worker>();
      w->task = std::move(task);
      try {
        std::thread([this, w] { Loop(w); }).detach();
      } catch (const std::system_error&) {
        return false;
      }
      return true;
    }
    // Each worker has its own lock, so handing over does not contend with
    // the other workers going idle.
    bool parked;
    {
      std::lock_guard<std::mutex> lock(w->mu);
      w->task = std::move(task);
      w->hasTask.store(true, std::memory_order_release);
      parked = w->parked;
    }
    if (parked) w->wake.notify_one();
    return true;
  }

 private:
  struct Worker {
    std::mutex mu;
    std::condition_variable wake;
    std::function<void()> task;
    std::atomic<bool> hasTask{false};  // lets an idle worker spin without the lock
    bool parked = false;               // waits on `wake`
  };

  static constexpr std::chrono::seconds kIdleLinger{30};

  void Loop(const std::shared_ptr<Worker>& self) {
    std::function<void()> task = std::move(self->task);
    self->task = nullptr;
    for (;;) {
      try {
        task();
      } catch (...) {
        // Tasks catch what host code throws; nothing may end the thread.
      }
      task = nullptr;  // release what the task owned before idling
      {
        std::lock_guard<std::mutex> lock(mu_);
        idle_.push_back(self);
      }
      SpinFor(kSpin, [&] { return self->hasTask.load(std::memory_order_acquire); });
      std::unique_lock<std::mutex> lock(self->mu);
      self->parked = true;
      while (!self->wake.wait_for(lock, kIdleLinger, [&] { return self->task != nullptr; })) {
        std::lock_guard<std::mutex> poolLock(mu_);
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

  std::mutex mu_;
  std::vector<std::shared_ptr<Worker>> idle_;
};

std::string ArbiterExceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return StrCat("arbiter threw: ", ex.what());
  } catch (...) {
    return "arbiter threw a non-standard exception";
  }
}

const FilterOutcome& DeadlineOutcome() {
  static const FilterOutcome* outcome =
      new FilterOutcome(NewFilterOutcomeEvaluationError("filter_evaluation_deadline").value);
  return *outcome;
}

const FilterOutcome& FailureOutcome() {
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
      : batch(batch), ctx(ctx), filters(std::move(filters)), outcomes(this->filters.size()),
        remaining(this->filters.size()) {}

  const EvidenceBatch batch;  // the one value every evaluator sees
  const Context ctx;
  const std::vector<EpochFilter> filters;  // the ready ones, one per slot
  // One slot per ready filter, each written once by its own task; the
  // release on `remaining` publishes it.
  std::vector<FilterOutcome> outcomes;
  std::atomic<size_t> remaining;
  std::mutex mu;
  std::condition_variable changed;  // the last outcome arrived, or a context ended
};

void RunFilter(const std::shared_ptr<Evaluation>& ev, size_t slot) {
  const EpochFilter& filter = ev->filters[slot];
  auto [filterCtx, cancel] = WithTimeout(ev->ctx, filter.EvaluationTimeout());
  Result<FilterDecision> answer;
  bool failed = false;
  if (FilterEvaluator* evaluator = internal::evaluatorOf(filter)) {
    try {
      answer = evaluator->Evaluate(filterCtx, ev->batch);
    } catch (...) {
      failed = true;
    }
  } else {
    failed = true;
  }
  FilterOutcome& outcome = ev->outcomes[slot];
  if (filterCtx.Done()) {
    outcome = DeadlineOutcome();
  } else if (failed || answer.error) {
    outcome = FailureOutcome();
  } else {
    auto [evaluated, err] = NewFilterOutcomeEvaluated(answer.value);
    outcome = err ? FailureOutcome() : std::move(evaluated);
  }
  cancel();
  // The collector wants every outcome, so only the last one wakes it.
  if (ev->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::lock_guard<std::mutex> lock(ev->mu);
    ev->changed.notify_all();
  }
}

Result<EvaluationSet> EvaluateEpoch(const Context& hostCtx, EpochArbiter& arbiter, const Context& ctx,
                                    const EvidenceBatch& batch, const std::vector<EpochFilter>& filters) {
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
      if (!TaskPool::Get().Run([ev, i] { RunFilter(ev, i); })) {
        // Out of threads: this filter fails, the others still run.
        ev->outcomes[i] = FailureOutcome();
        ev->remaining.fetch_sub(1, std::memory_order_acq_rel);
      }
    }
    auto wake = [&ev] {
      std::lock_guard<std::mutex> lock(ev->mu);
      ev->changed.notify_all();
    };
    // Declared before the lock so that they are destroyed after it is released:
    // destroying one waits for a running callback, which takes the lock.
    Context::Registration hostEnd = hostCtx.OnDone(wake);
    Context::Registration ctxEnd = ctx.OnDone(wake);
    // Outcomes seen while spinning need no lock: taking it then would only
    // meet the last task on its way out and wait for it.
    if (!SpinFor(kSpin, [&] { return ev->remaining.load(std::memory_order_acquire) == 0; })) {
      std::unique_lock<std::mutex> lock(ev->mu);
      ev->changed.wait(lock, [&] {
        return hostCtx.Done() || ctx.Done() || ev->remaining.load(std::memory_order_acquire) == 0;
      });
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
  auto [set, err] = NewEvaluationSetOfMadeOutcomes(std::move(outcomes));
  if (err) return {{}, Error::New(StrCat("tidelock: evaluate set: ", err.Message()))};

  Error arbErr;
  try {
    arbErr = arbiter.Arbitrate(ctx, batch, set);
  } catch (...) {
    arbErr = Error::New(ArbiterExceptionText(std::current_exception()));
  }
  if (arbErr) return {std::move(set), Error::New(StrCat("tidelock: evaluate arbiter: ", arbErr.Message()))};
  return {std::move(set), Error()};
}

}  // namespace

struct EpochJob {
  Context ctx;
  EvidenceBatch batch;
  std::vector<EpochFilter> filters;
  // The one-slot reply, guarded by the coordinator's lock.
  bool replied = false;
  Error err;
};

struct CoordinatorState {
  explicit CoordinatorState(int64_t capacity) : capacity(capacity) {}

  const int64_t capacity;
  std::mutex mu;
  // Every change below is announced here; the waiters are few.
  std::condition_variable changed;
  std::deque<std::shared_ptr<EpochJob>> jobs;
  bool jobsClosed = false;
  bool workerWaiting = false;  // the worker waits for a job: a direct hand-over can go
  bool closedCh = false;       // set once, by Close or by the worker; stays set
  bool closeOnce = false;      // Close has acted
  bool wg = true;              // the worker runs
  std::thread::id worker;

  bool HasRoom() const {
    if (capacity > 0) return static_cast<int64_t>(jobs.size()) < capacity;
    return workerWaiting && jobs.empty();
  }

  void Wake() {
    std::lock_guard<std::mutex> lock(mu);
    changed.notify_all();
  }

  void Reply(EpochJob& job, Error err) {
    job.err = std::move(err);
    job.replied = true;
    changed.notify_all();
  }
};

namespace {

void RunWorker(const std::shared_ptr<CoordinatorState>& s, const Context& hostCtx,
               const std::shared_ptr<EpochArbiter>& arbiter) {
  Context::Registration hostEnd = hostCtx.OnDone([&s] { s->Wake(); });
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    s->workerWaiting = true;
    s->changed.notify_all();  // a direct hand-over may go now
    s->changed.wait(lock, [&] { return hostCtx.Done() || !s->jobs.empty() || s->jobsClosed; });
    s->workerWaiting = false;
    if (hostCtx.Done()) {
      s->closedCh = true;
      for (auto& job : s->jobs) s->Reply(*job, hostCtx.Err());
      s->jobs.clear();
      s->changed.notify_all();
      break;
    }
    if (s->jobs.empty()) break;  // closed and drained
    std::shared_ptr<EpochJob> job = std::move(s->jobs.front());
    s->jobs.pop_front();
    s->changed.notify_all();  // room in the queue
    lock.unlock();
    Error err = job->ctx.Done() ? job->ctx.Err()
                                : EvaluateEpoch(hostCtx, *arbiter, job->ctx, job->batch, job->filters).error;
    lock.lock();
    s->Reply(*job, std::move(err));
  }
  s->wg = false;
  s->changed.notify_all();
  lock.unlock();
}

}  // namespace
}  // namespace internal

Result<std::shared_ptr<GateCoordinator>> NewGateCoordinator(const Context& hostCtx,
                                                            GateCoordinatorOptions options,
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
    worker = std::thread([state, hostCtx, arbiter] { internal::RunWorker(state, hostCtx, arbiter); });
  } catch (const std::system_error& e) {
    return {nullptr, Error::New(internal::StrCat("tidelock: new gate coordinator worker: ", e.what()))};
  }
  {
    std::lock_guard<std::mutex> lock(state->mu);
    state->worker = worker.get_id();
  }
  worker.detach();
  return {std::shared_ptr<GateCoordinator>(new GateCoordinator(
              GateCoordinator::Rep{hostCtx, std::move(arbiter), std::move(state)})),
          Error()};
}

GateCoordinator::~GateCoordinator() {
  auto& s = *rep_.state;
  std::lock_guard<std::mutex> lock(s.mu);
  s.closeOnce = true;
  s.closedCh = true;
  s.jobsClosed = true;
  s.changed.notify_all();
}

Result<EvaluationSet> GateCoordinator::Evaluate(const Context& ctx, const EvidenceBatch& batch,
                                                const std::vector<EpochFilter>& filters) const {
  return internal::EvaluateEpoch(rep_.hostCtx, *rep_.arbiter, ctx, batch, filters);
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
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.jobsClosed) return ErrSubmitRejectedClosed;
  s.changed.wait(lock, [&] { return s.closedCh || ctx.Done() || s.HasRoom(); });
  if (ctx.Done()) return ctx.Err();
  if (s.closedCh) return ErrSubmitRejectedClosed;
  s.jobs.push_back(job);
  s.changed.notify_all();
  s.changed.wait(lock, [&] { return job->replied || s.closedCh || ctx.Done(); });
  if (job->replied) return job->err;
  if (s.closedCh) return ErrSubmitRejectedClosed;
  return ctx.Err();
}

Error GateCoordinator::Close() const {
  auto& s = *rep_.state;
  std::unique_lock<std::mutex> lock(s.mu);
  if (!s.closeOnce) {
    s.closeOnce = true;
    s.closedCh = true;
    s.jobsClosed = true;
    s.changed.notify_all();
  }
  // The arbiter may close the coordinator from the worker's own thread.
  if (std::this_thread::get_id() != s.worker) {
    s.changed.wait(lock, [&] { return !s.wg; });
  }
  return Error();
}

}  // namespace tidelock
