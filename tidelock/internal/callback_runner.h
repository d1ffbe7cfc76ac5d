// The threads that run the callbacks of contexts that ended by their
// deadline. Not part of the public API.
//
// Each posted task runs once, in the order posted, on one of few threads:
// up to one per usable CPU start as work comes. Instant callbacks need no
// more. When work waits and no task has finished for kStallCheck, a
// supervisor adds one thread, and so on while tasks stay blocked, up to
// MaxThreads(); past it tasks wait their turn. A thread idle for kIdleEnd
// ends, but for kKeptThreads, so a storm leaves no threads behind.
//
// Posting never runs a task on the caller's thread and never waits: when no
// thread can be started the task stays queued, and the start is tried again
// by the next Post or Retry, or by the runner's own threads while any live.
#ifndef TIDELOCK_INTERNAL_CALLBACK_RUNNER_H_
#define TIDELOCK_INTERNAL_CALLBACK_RUNNER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "tidelock/internal/mutex.h"

namespace tidelock::internal {

class CallbackRunner {
 public:
  static CallbackRunner& Get();

  CallbackRunner(const CallbackRunner&) = delete;
  CallbackRunner& operator=(const CallbackRunner&) = delete;

  static constexpr std::chrono::milliseconds kStallCheck{2};
  static constexpr std::chrono::seconds kIdleEnd{1};
  static constexpr int64_t kKeptThreads = 2;
  // The cap: 64 threads, or one per usable CPU where that is more.
  static int64_t MaxThreads();

  void Post(std::function<void()> task) TIDELOCK_EXCLUDES(mu_);
  void PostAll(std::vector<std::function<void()>>& tasks) TIDELOCK_EXCLUDES(mu_);
  // Starts what a failed start left missing; one atomic load when nothing is.
  void Retry() TIDELOCK_EXCLUDES(mu_);
  // A start failed while work waited, and no start has been tried since.
  bool StartFailed() const { return startFailed_.load(std::memory_order_relaxed); }

  // Tests and benchmarks: the runner's threads (workers and supervisor).
  struct Counts {
    int64_t alive;    // now
    int64_t peak;     // the most at once so far
    int64_t started;  // ever
    size_t queued;    // tasks not yet taken
  };
  Counts Counters() TIDELOCK_EXCLUDES(mu_);
  // Tests only: while set no task is taken, as if every thread were blocked.
  void SetPaused(bool paused) TIDELOCK_EXCLUDES(mu_);

 private:
  CallbackRunner();

  void WorkerLoop() TIDELOCK_EXCLUDES(mu_);
  void SupervisorLoop() TIDELOCK_EXCLUDES(mu_);
  // Wakes a waiting worker or starts the threads the queued work needs;
  // drops mu_ while it starts one.
  void ServeLocked(MutexLock& lock) TIDELOCK_REQUIRES(mu_);
  bool StartLocked(MutexLock& lock, bool supervisor) TIDELOCK_REQUIRES(mu_);

  static void ForkPrepare();
  static void ForkParent();
  static void ForkChild();

  const int64_t steadyThreads_;
  Mutex mu_;
  std::condition_variable work_;        // a task was queued, or the pause lifted
  std::condition_variable supervisor_;  // work waits with every worker busy
  std::deque<std::function<void()>> queue_ TIDELOCK_GUARDED_BY(mu_);
  int64_t workers_ TIDELOCK_GUARDED_BY(mu_) = 0;  // started and not ended
  int64_t waiting_ TIDELOCK_GUARDED_BY(mu_) = 0;  // workers asleep for a task
  bool supervised_ TIDELOCK_GUARDED_BY(mu_) = false;
  bool supervisorIdle_ TIDELOCK_GUARDED_BY(mu_) = false;  // waits for work, not watching a stall
  uint64_t finished_ TIDELOCK_GUARDED_BY(mu_) = 0;        // the supervisor's measure of progress
  bool paused_ TIDELOCK_GUARDED_BY(mu_) = false;
  int64_t peak_ TIDELOCK_GUARDED_BY(mu_) = 0;
  int64_t started_ TIDELOCK_GUARDED_BY(mu_) = 0;
  // Set when a start failed while work waited; read without the lock by Retry.
  std::atomic<bool> startFailed_{false};
};

}  // namespace tidelock::internal

#endif  // TIDELOCK_INTERNAL_CALLBACK_RUNNER_H_
