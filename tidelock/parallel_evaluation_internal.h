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

// What the coordinator shares with its worker, which may outlive the
// coordinator's handle.
//
// Submit, the worker and Close meet here. Submit waits for room (a free
// place in the queue, or with capacity 0 the worker waiting and the queue
// empty), queues its job and waits for the job's reply. The worker takes
// one job at a time, evaluates it without the lock and replies. `closed`
// turns every waiting and later Submit away; `queueClosed` additionally lets
// no job in, and the worker ends once it has drained the queue. Close sets
// both and waits for `workerRunning` to drop. When the host context ends,
// the worker sets `closed` itself, answers the queued jobs with that
// context's error and ends.
struct CoordinatorState {
  explicit CoordinatorState(int64_t capacity) : capacity(capacity) {}
  CoordinatorState(const CoordinatorState&) = delete;
  CoordinatorState& operator=(const CoordinatorState&) = delete;

  const int64_t capacity;
  Mutex mu;
  // Every change below is announced here; the waiters are few.
  std::condition_variable changed;
  std::deque<std::shared_ptr<EpochJob>> jobs TIDELOCK_GUARDED_BY(mu);
  bool queueClosed TIDELOCK_GUARDED_BY(mu) = false;    // Close has acted: no job enters again
  bool closed TIDELOCK_GUARDED_BY(mu) = false;         // Submit is rejected from now on; stays set
  bool workerWaiting TIDELOCK_GUARDED_BY(mu) = false;  // waits for a job: a direct hand-over can go
  bool workerRunning TIDELOCK_GUARDED_BY(mu) = true;   // until the worker ends
  std::thread::id workerThread TIDELOCK_GUARDED_BY(mu);

  // Tests only, so that a test can meet a hand-over in flight. wokenHook is
  // set before the first Submit and read by the worker only after a job came
  // in under mu; it runs on the worker, holding no lock, when the worker has
  // slept and wakes to a job it has not yet taken. roomWaits counts the
  // times a Submit found no room and went to wait for it, closeWaits the
  // times a Close went to wait for the worker.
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
  // the worker waiting and no job handed over yet.
  bool HasRoom() const TIDELOCK_REQUIRES(mu);
  // Called on the worker's own thread, that is from the arbiter of a
  // submitted epoch: the worker cannot wait for itself.
  bool OnWorker() const TIDELOCK_REQUIRES(mu);
  // Closes the queue, once; later calls do nothing.
  void CloseQueue() TIDELOCK_REQUIRES(mu);
  void Wake() TIDELOCK_EXCLUDES(mu);
  void Reply(EpochJob& job, Error err) TIDELOCK_REQUIRES(mu);
};

}  // namespace tidelock::internal

#endif  // TIDELOCK_PARALLEL_EVALUATION_INTERNAL_H_
