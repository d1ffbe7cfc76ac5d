// The gate coordinator's private state: its job queue and what Submit, the
// worker and Close share. Only parallel_evaluation.cc and the in-library
// suites (through TestPeer) include it; hosts see the class alone.
#ifndef TIDELOCK_PARALLEL_EVALUATION_INTERNAL_H_
#define TIDELOCK_PARALLEL_EVALUATION_INTERNAL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "tidelock/context.h"
#include "tidelock/error.h"
#include "tidelock/evaluation_contract.h"
#include "tidelock/filter_contract.h"
#include "tidelock/internal/mutex.h"
#include "tidelock/parallel_evaluation.h"

namespace tidelock::internal {

struct EpochJob {
  Context ctx;
  EvidenceBatch batch;
  std::vector<EpochFilter> filters;
  // The one-slot reply. Guarded by the coordinator's lock, which the
  // analysis cannot name from here: only CoordinatorState::Reply writes it
  // and only Submit reads it, both under that lock.
  bool replied = false;
  Error err;
};

// Who takes the submitted epochs, the one state that Submit, the worker and
// Close move through, always under the coordinator's lock:
//
//   kNone -> kWorkerBusy       a Submit with an epoch to hand over starts the worker
//   kNone -> kStandIn          no thread could be had: the Submit (or Close) judges here
//   kNone -> kEnded            closed with nothing queued, or the host context ended
//   kWorkerBusy <-> kWorkerWaiting   the worker waits for an epoch, takes one
//   kWorkerBusy -> kEnded      the worker ends: closed and drained, or the host context ended
//   kStandIn -> kNone          the stand-in judged its own epoch and lets the place go
//   kStandIn -> kEnded         closed and drained, or the host context ended
//
// The worker, once started, keeps its place until it ends; a stand-in keeps
// it only while it judges, so each epoch without a worker tries the start again.
enum class Runner {
  kNone,           // no one: the worker not started yet, no Submit standing in
  kWorkerWaiting,  // the worker waits for an epoch: a direct hand-over can go
  kWorkerBusy,     // the worker is starting, or takes or judges an epoch
  kStandIn,        // a Submit or Close judges epochs on its own thread, no worker to be had
  kEnded,          // no epoch is judged again
};

// What the coordinator shares with its worker, which may outlive the
// coordinator's handle.
//
// Submit, the worker and Close meet here. Submit waits for room (a free
// place in the queue, or with capacity 0 someone ready to take the epoch at
// once), queues its job and waits for the job's reply. Whoever holds the
// runner's place takes one job at a time, evaluates it without the lock and
// replies. `closed` turns every waiting and later Submit away; `queueClosed`
// additionally lets no job in, and the one who judges drains the queue
// before it gives up its place. Close sets both and waits for the runner to
// end. When the host context ends, the one who judges (or next finds no one
// judging) sets `closed`, answers the queued jobs with that context's error
// and ends the runner.
struct CoordinatorState {
  explicit CoordinatorState(int64_t capacity) : capacity(capacity) {}
  CoordinatorState(const CoordinatorState&) = delete;
  CoordinatorState& operator=(const CoordinatorState&) = delete;

  const int64_t capacity;
  Mutex mu;
  // Every change below is announced here; the waiters are few.
  std::condition_variable changed;
  std::deque<std::shared_ptr<EpochJob>> jobs TIDELOCK_GUARDED_BY(mu);
  bool queueClosed TIDELOCK_GUARDED_BY(mu) = false;  // Close has acted: no job enters again
  bool closed TIDELOCK_GUARDED_BY(mu) = false;       // Submit is rejected from now on; stays set
  Runner runner TIDELOCK_GUARDED_BY(mu) = Runner::kNone;
  // The thread in the runner's place once it has it (none for kNone and kEnded).
  std::thread::id runnerThread TIDELOCK_GUARDED_BY(mu);

  // Tests only, so that a test can meet a hand-over in flight. wokenHook is
  // set under mu and read by the worker only after a job came in under mu;
  // it runs on the worker, holding no lock, when the worker has
  // slept and wakes to a job it has not yet taken. roomWaits counts the
  // times a Submit found no room and went to wait for it, closeWaits the
  // times a Close went to wait for the runner to end.
  std::function<void()> wokenHook;
  int64_t roomWaits TIDELOCK_GUARDED_BY(mu) = 0;
  int64_t closeWaits TIDELOCK_GUARDED_BY(mu) = 0;
  // Tests only: the times an evaluation (Evaluate's or the worker's) went to
  // sleep for its filters' outcomes. It is counted under that evaluation's
  // own lock, which the end of a context takes to wake it, so a context
  // ended after this count grew meets the evaluation asleep, or on its way
  // to look at the contexts again.
  std::atomic<int64_t> evaluationSleeps{0};

  // Room for one more job: a free place in the queue, or with capacity 0
  // no job handed over yet and the worker waiting or no one judging (the
  // Submit then hands its job to the worker it starts, or to itself).
  bool HasRoom() const TIDELOCK_REQUIRES(mu);
  // Called on the thread in the runner's place, that is from the arbiter of
  // a submitted epoch: that thread cannot wait for itself.
  bool OnRunner() const TIDELOCK_REQUIRES(mu);
  // Closes the queue, once; later calls do nothing.
  void CloseQueue() TIDELOCK_REQUIRES(mu);
  void Wake() TIDELOCK_EXCLUDES(mu);
  void Reply(EpochJob& job, Error err) TIDELOCK_REQUIRES(mu);
  // The host context ended: closes, answers every queued job with its error
  // and ends the runner. Only the one in the runner's place calls it, or one
  // that finds no one there.
  void EndByHost(const Context& hostCtx) TIDELOCK_REQUIRES(mu);
  // Takes the front job, judges it without the lock (the skip of an ended
  // context included) and replies. The caller holds the runner's place.
  void JudgeFront(const Context& hostCtx, EpochArbiter& arbiter) TIDELOCK_REQUIRES(mu);
  // Starts the worker into the runner's place, for a Submit that finds no
  // one there; false when no thread can be had. self is this state.
  bool StartWorker(const std::shared_ptr<CoordinatorState>& self, const Context& hostCtx,
                   const std::shared_ptr<EpochArbiter>& arbiter) TIDELOCK_REQUIRES(mu);
  // With no one in the runner's place and no worker to be had: takes the
  // place on this thread and judges the front jobs that are `own` or whose
  // context has ended (their Submit has gone), stopping after `own`; after
  // a Close it judges every queued job, whoever's. A live job of another
  // Submit is left to it. Answers whether it judged any.
  bool StandIn(const EpochJob* own, const Context& hostCtx, EpochArbiter& arbiter) TIDELOCK_REQUIRES(mu);
};

}  // namespace tidelock::internal

#endif  // TIDELOCK_PARALLEL_EVALUATION_INTERNAL_H_
