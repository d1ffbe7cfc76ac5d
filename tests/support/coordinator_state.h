// The gate coordinator's private state as a test sees it, so that a test can
// order its threads by what the coordinator is doing (an epoch in the queue,
// a Submit waiting for room, a Close waiting for the worker, an evaluation
// asleep for its filters) instead of by sleeping.
#ifndef TIDELOCK_TESTS_SUPPORT_COORDINATOR_STATE_H_
#define TIDELOCK_TESTS_SUPPORT_COORDINATOR_STATE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>

#include "tidelock/parallel_evaluation.h"
#include "tidelock/parallel_evaluation_internal.h"
#include "tidelock/test_peer_test.h"

namespace tidelock::testsupport {

// One look at the coordinator's state, taken under its lock.
struct CoordinatorSeen {
  internal::Runner runner = internal::Runner::kNone;
  bool workerWaiting = false;  // the worker waits for an epoch
  bool workerRunning = false;  // the worker has been started and has not ended
  size_t queued = 0;
  int64_t roomWaits = 0;
  int64_t closeWaits = 0;
  int64_t evaluationSleeps = 0;
};

inline CoordinatorSeen Look(const GateCoordinator& c) {
  internal::CoordinatorState& s = *internal::TestPeer::State(c).state;
  internal::MutexLock lock(s.mu);
  const bool worker = s.runner == internal::Runner::kWorkerWaiting || s.runner == internal::Runner::kWorkerBusy;
  return {s.runner,
          s.runner == internal::Runner::kWorkerWaiting,
          worker,
          s.jobs.size(),
          s.roomWaits,
          s.closeWaits,
          s.evaluationSleeps.load()};
}

// Looks again until done(seen) holds and answers that look, or nothing once
// `bound` has passed. The bound only keeps a broken coordinator from hanging
// the test; what the test waits for follows from what it has already seen.
template <class Pred>
std::optional<CoordinatorSeen> LookUntil(const GateCoordinator& c, Pred done,
                                         std::chrono::seconds bound = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    CoordinatorSeen seen = Look(c);
    if (done(seen)) return seen;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

}  // namespace tidelock::testsupport

#endif  // TIDELOCK_TESTS_SUPPORT_COORDINATOR_STATE_H_
