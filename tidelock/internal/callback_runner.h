// The threads that run the callbacks of contexts that ended by their
// deadline. Not part of the public API.
//
// A post is a run of items; each item runs once, and items are taken in the
// order posted. Threads take items one at a time from the oldest post, so
// several threads share a post and an item that blocks holds up only its
// own thread. One thread runs instant items: a thread is woken or started
// for a post only when none is busy or on its way. A supervisor checks the
// work every kStallCheck: when fewer than kSlowCheckItems were taken in a
// check it adds a thread, up to one per usable CPU at work, and when none was
// taken (every thread blocked) it adds one more per check up to MaxThreads();
// past it items wait their turn. An idle thread is woken before one is
// started, and a wake goes to the thread that went idle last, so a trickle
// of items keeps one thread busy and the others idle; a thread idle for
// kIdleEnd ends, but for kKeptThreads, so neither a storm nor a trickle
// after it leaves threads behind.
//
// Posting never runs an item on the caller's thread and never waits: when no
// thread can be started the work stays queued, and the start is tried again
// by the next Post or Retry, or by the runner's own threads while any live.
// A forked child keeps the parent's queued work unrun and starts no thread
// until its own first Post.
#ifndef TIDELOCK_INTERNAL_CALLBACK_RUNNER_H_
#define TIDELOCK_INTERNAL_CALLBACK_RUNNER_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "tidelock/internal/mutex.h"

namespace tidelock::internal {

class CallbackRunner {
 public:
  static CallbackRunner& Get();

  CallbackRunner(const CallbackRunner&) = delete;
  CallbackRunner& operator=(const CallbackRunner&) = delete;

  static constexpr std::chrono::milliseconds kStallCheck{2};
  static constexpr uint64_t kSlowCheckItems = 64;
  static constexpr std::chrono::seconds kIdleEnd{1};
  static constexpr int64_t kKeptThreads = 2;
  // The cap: 64 threads, or one per usable CPU where that is more.
  static int64_t MaxThreads();

  // Runs item(0), ..., item(count - 1) on the runner's threads.
  void Post(size_t count, std::function<void(size_t)> item) TIDELOCK_EXCLUDES(mu_);
  // Starts what a failed start left missing; one atomic load when nothing is.
  void Retry() TIDELOCK_EXCLUDES(mu_);
  // A start failed while work waited, and no start has been tried since.
  bool StartFailed() const { return startFailed_.load(std::memory_order_relaxed); }

  // Tests and benchmarks: the runner's threads (workers and supervisor).
  struct Counts {
    int64_t alive;    // now
    int64_t idle;     // of those, workers asleep for work, now
    int64_t peak;     // the most at once so far
    int64_t started;  // ever
    size_t queued;    // items not yet taken
    uint64_t checks;  // the supervisor's checks, ever
    uint64_t posts;   // Post calls, ever
  };
  Counts Counters() TIDELOCK_EXCLUDES(mu_);
  // Tests only: while set no item is taken, as if every thread were blocked;
  // a forked child, which has none of those threads, is not paused.
  void SetPaused(bool paused) TIDELOCK_EXCLUDES(mu_);
  // Tests only: while set, the supervisor checks the work only when
  // StepCheck asks and stays up between checks, so that a test orders the
  // checks against the work's progress.
  void SetManualChecks(bool manual) TIDELOCK_EXCLUDES(mu_);
  // Tests only: one check, counted from the one before; returns once the
  // thread it adds, if any, is counted. False when no supervisor runs.
  bool StepCheck() TIDELOCK_EXCLUDES(mu_);
  // Tests only: moves the clock that idle threads end by forward and wakes
  // the idle ones to look at it; returns once each has looked, and ended or
  // slept again. It cannot be taken back.
  void AdvanceIdleClock(std::chrono::nanoseconds by) TIDELOCK_EXCLUDES(mu_);
  // Tests only: while held, the idle clock moves only by AdvanceIdleClock,
  // so that no real time counts towards an idle end; let go, it goes on
  // from where it stood.
  void HoldIdleClock(bool held) TIDELOCK_EXCLUDES(mu_);

 private:
  struct Work {
    Work(size_t count, std::function<void(size_t)> item) : count(count), item(std::move(item)) {}
    const size_t count;
    const std::function<void(size_t)> item;
    // The next item to take; runs past count once all are taken.
    std::atomic<size_t> next{0};
    size_t Taken() const { return std::min(next.load(std::memory_order_relaxed), count); }
  };

  // A worker asleep for work, on its own thread's stack, so that a wake can
  // go to one chosen thread.
  struct Sleeper {
    std::condition_variable wake;
    bool listed = false;  // in idle_; under mu_
    uint64_t looked = 0;  // the idle clock's moves it has seen; under mu_
  };

  CallbackRunner();

  using IdleClock = std::chrono::steady_clock;
  IdleClock::time_point IdleNowLocked() const TIDELOCK_REQUIRES(mu_);
  // Sleeps on cv until woken or, unless the idle clock is held, for `left`;
  // notes first that the thread has looked at the idle clock.
  void IdleWaitLocked(MutexLock& lock, std::condition_variable& cv, uint64_t& looked, IdleClock::duration left)
      TIDELOCK_REQUIRES(mu_);
  // Wakes every idle thread, and the supervisor if idle, to look at the idle clock.
  void NudgeIdleLocked() TIDELOCK_REQUIRES(mu_);
  // Every idle thread has seen the idle clock's latest move.
  bool AllLookedLocked() const TIDELOCK_REQUIRES(mu_);

  void WorkerLoop() TIDELOCK_EXCLUDES(mu_);
  void SupervisorLoop() TIDELOCK_EXCLUDES(mu_);
  // One check of the work taken since `seen` and of what was posted before
  // the last check; adds a thread when the work falls behind.
  void CheckLocked(uint64_t& seen, uint64_t& postedAtCheck) TIDELOCK_REQUIRES(mu_);
  // Takes items of work until none is left, the runner is paused or this
  // thread is a parent's in a forked child; answers whether it ran any.
  bool RunItems(Work& work, uint64_t generation) TIDELOCK_EXCLUDES(mu_);
  // The oldest post with an item left, after dropping the used-up ones.
  Work* FrontLocked() TIDELOCK_REQUIRES(mu_);
  // Paused, or no item left to take.
  bool NothingToTakeLocked() TIDELOCK_REQUIRES(mu_) {
    return paused_.load(std::memory_order_relaxed) || FrontLocked() == nullptr;
  }
  // A worker asleep on the idle list that wakes by itself (its idle time, a
  // spurious wake) leaves the waiting work to the one busy with it or on its
  // way, and to the supervisor, which wakes it if that one is slow.
  bool LeftToOthersLocked(const Sleeper& me) TIDELOCK_REQUIRES(mu_) {
    return me.listed && supervised_ && workers_ != static_cast<int64_t>(idle_.size());
  }
  // Items taken ever, the supervisor's measure of progress.
  uint64_t TakenLocked() TIDELOCK_REQUIRES(mu_);
  // Wakes or starts a thread for new work when none is busy or on its way,
  // and the supervisor; drops mu_ while it starts one.
  void ServeLocked() TIDELOCK_REQUIRES(mu_);
  // Wakes the worker that went idle last.
  void WakeLocked() TIDELOCK_REQUIRES(mu_);
  void UnlistLocked(Sleeper& sleeper) TIDELOCK_REQUIRES(mu_);
  // Drops mu_ while it starts the thread.
  bool StartLocked(bool supervisor) TIDELOCK_REQUIRES(mu_);

  static void ForkPrepare();
  static void ForkParent();
  static void ForkChild();

  const int64_t cpuThreads_;
  Mutex mu_;
  std::condition_variable supervisor_;  // work was posted while the supervisor idled, or a check asked
  std::condition_variable checked_;     // a check is done, for StepCheck
  std::condition_variable looked_;      // an idle thread looked at the idle clock, for AdvanceIdleClock
  std::deque<std::shared_ptr<Work>> queue_ TIDELOCK_GUARDED_BY(mu_);
  uint64_t posted_ TIDELOCK_GUARDED_BY(mu_) = 0;   // items ever posted
  uint64_t retired_ TIDELOCK_GUARDED_BY(mu_) = 0;  // items of the posts dropped from queue_
  int64_t workers_ TIDELOCK_GUARDED_BY(mu_) = 0;   // started and not ended
  // The workers asleep for work and not woken, the last to sleep at the
  // back; the others are busy or on their way.
  std::vector<Sleeper*> idle_ TIDELOCK_GUARDED_BY(mu_);
  bool supervised_ TIDELOCK_GUARDED_BY(mu_) = false;
  bool supervisorIdle_ TIDELOCK_GUARDED_BY(mu_) = false;  // waits for work, not checking it
  int64_t peak_ TIDELOCK_GUARDED_BY(mu_) = 0;
  int64_t started_ TIDELOCK_GUARDED_BY(mu_) = 0;
  uint64_t checks_ TIDELOCK_GUARDED_BY(mu_) = 0;
  uint64_t posts_ TIDELOCK_GUARDED_BY(mu_) = 0;
  bool manualChecks_ TIDELOCK_GUARDED_BY(mu_) = false;
  uint64_t checksWanted_ TIDELOCK_GUARDED_BY(mu_) = 0;  // with manual checks, the supervisor checks up to it
  // Tests only: the idle clock is the steady clock, or the moment it was
  // held at, plus the shift that AdvanceIdleClock adds.
  IdleClock::duration idleClockShift_ TIDELOCK_GUARDED_BY(mu_){0};
  bool idleClockHeld_ TIDELOCK_GUARDED_BY(mu_) = false;
  IdleClock::time_point idleClockHeldAt_ TIDELOCK_GUARDED_BY(mu_);
  uint64_t idleClockMoves_ TIDELOCK_GUARDED_BY(mu_) = 0;
  uint64_t supervisorLooked_ TIDELOCK_GUARDED_BY(mu_) = 0;
  int64_t advancing_ TIDELOCK_GUARDED_BY(mu_) = 0;  // AdvanceIdleClock calls waiting for looks
  // Written under mu_; read without it between items.
  std::atomic<bool> paused_{false};
  // Set when a start failed while work waited; read without the lock by Retry.
  std::atomic<bool> startFailed_{false};
};

}  // namespace tidelock::internal

#endif  // TIDELOCK_INTERNAL_CALLBACK_RUNNER_H_
