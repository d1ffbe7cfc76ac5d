// Handing work from one thread to another: the pool of threads that runs the
// filters, and the short spin both ends of a hand-over make before they
// sleep. Not part of the public API.
//
// Waking a sleeping thread costs a few microseconds, far more than an instant
// filter does, so both ends of a hand-over spin for a moment (SpinFor,
// kHandOverSpin) before they sleep, and only a sleeper is notified. On one
// CPU the thread waited for cannot run while this one spins, so a process
// that may run on one CPU only (whatever the machine has) does not spin.
#ifndef TIDELOCK_INTERNAL_TASK_POOL_H_
#define TIDELOCK_INTERNAL_TASK_POOL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "tidelock/internal/mutex.h"

namespace tidelock::internal {

// False where the process may run on one CPU only. Looked at once in each
// process: a forked child may be pinned to one CPU where its parent was not.
bool CanSpin();

inline constexpr std::chrono::microseconds kHandOverSpin{20};

// Waits at most `bound` without sleeping for ready() to hold; answers ready().
template <class Pred>
bool SpinFor(std::chrono::microseconds bound, Pred ready) {
  if (!CanSpin()) return ready();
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

// Runs each task on a thread of its own. The number of threads is never
// bounded, since a filter that ignores its context may hold its thread
// forever; idle ones give the process's thread budget back: a thread idle
// for kIdleEnd since its last task ends, but for kKeptIdle. Threads are
// detached and the pool is never destroyed, so neither a blocked task nor an
// idle thread holds up the process's exit. A task that forks leaves its
// thread to the child, which does not count it: there it ends once the task
// returns.
//
// A thread that has run its task first takes a task that waits for a thread
// (RunWhenFree), then puts itself on the pool's idle list and spins on its
// own hasTask flag. Run takes the thread idled last (likely still spinning),
// stores the task under that thread's lock, sets hasTask, and notifies, still
// under that lock, only when the thread has parked. A thread parks by setting
// `parked` under its lock and then checks for a task before each sleep, so a
// task stored before it parked is found without a notify and one stored
// after it parked comes with one. When a parked thread's idle time is up it
// takes itself off the idle list and ends, unless no more than kKeptIdle are
// idle (then it waits again) or Run has just taken it off, in which case the
// task is on its way and it waits for it. Taking the thread idled last keeps
// the few that a steady load needs busy, so the others reach their end.
class TaskPool {
 public:
  static TaskPool& Get();

  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  static constexpr std::chrono::seconds kIdleEnd{1};
  static constexpr int64_t kKeptIdle = 4;

  // Runs task on the thread idled last, else on a thread started for it.
  // False when neither can be had: the task is dropped unrun.
  [[nodiscard]] bool Run(std::function<void()> task) TIDELOCK_EXCLUDES(mu_);
  // Runs task on the thread idled last, else on the next pool thread that
  // finishes its task, before that thread idles. Starts no thread, so with
  // no pool thread alive the task waits until one is started by Run: a
  // caller that cannot wait does the work itself and leaves the task to find
  // it done, holding nothing that the work needs (a weak reference). Once
  // owner has gone the task is dropped unrun, and the queue drops such
  // tasks as it grows, so while every pool thread is blocked it holds about
  // no more than the tasks of owners still alive.
  void RunWhenFree(std::weak_ptr<const void> owner, std::function<void()> task) TIDELOCK_EXCLUDES(mu_);

  // Tests only: the pool's threads and the tasks waiting for one.
  struct Counts {
    int64_t alive;        // started and not ended
    int64_t idle;         // on the idle list
    size_t waiting;       // given to RunWhenFree and not yet taken by a thread
    int64_t started;      // ever
    int64_t behindClock;  // idle, and not yet past a look at the idle clock since it last moved
  };
  Counts Counters() TIDELOCK_EXCLUDES(mu_);
  // Tests only: moves the clock that idle threads end by forward and wakes
  // the idle ones to look at it; each has acted on what it saw (ended, or
  // waits on) once Counters() no longer counts it behindClock. It cannot be
  // taken back.
  void AdvanceIdleClock(std::chrono::nanoseconds by) TIDELOCK_EXCLUDES(mu_);
  // Tests only: while held, the idle clock moves only by AdvanceIdleClock,
  // so that a thread's idle time is exactly what the test moved it by.
  void HoldIdleClock(bool held) TIDELOCK_EXCLUDES(mu_);
  // Tests only: hook runs on a thread whose idle time is up, holding the
  // thread's own lock, just before it looks whether Run has taken it.
  void SetIdleEndHook(void (*hook)());

 private:
  TaskPool();

  // One pool thread, shared between the thread itself and Run.
  struct PooledThread : std::enable_shared_from_this<PooledThread> {
    PooledThread() = default;
    PooledThread(const PooledThread&) = delete;
    PooledThread& operator=(const PooledThread&) = delete;

    Mutex mu;
    std::condition_variable wake;  // notified by Run when it hands a task to a parked thread
    std::function<void()> task TIDELOCK_GUARDED_BY(mu);
    bool parked TIDELOCK_GUARDED_BY(mu) = false;  // sleeps, or is about to, on `wake`
    // Set with `task`, so that a spinning thread sees it without the lock.
    std::atomic<bool> hasTask{false};
    // Tests only: the idle clock's moves this thread has looked at and acted
    // on since it idled (all, once it waits untimed).
    std::atomic<uint64_t> sawClockMoves{0};
    // Its place on the idle list, guarded by the pool's mu_ (which the
    // analysis cannot name from here).
    PooledThread* older = nullptr;
    PooledThread* newer = nullptr;
    bool idle = false;
  };

  using IdleClock = std::chrono::steady_clock;
  IdleClock::time_point IdleNow() const;

  void Loop(const std::shared_ptr<PooledThread>& self, std::function<void()> task) TIDELOCK_EXCLUDES(mu_);
  // Parks until a task comes and answers it; nothing when the thread, idle
  // since idleSince, is to end.
  std::function<void()> AwaitTask(PooledThread& self, IdleClock::time_point idleSince) TIDELOCK_EXCLUDES(mu_);
  // Tests only: wakes every idle thread to look at the idle clock again.
  void WakeIdle() TIDELOCK_EXCLUDES(mu_);
  // Stores task for t, which the caller has taken off the idle list.
  static void HandTo(PooledThread& t, std::function<void()> task);

  // The idle list, a list through the records so that a thread that ends
  // takes itself off in constant time, however many are idle.
  void PushIdleLocked(PooledThread& t) TIDELOCK_REQUIRES(mu_);
  void RemoveIdleLocked(PooledThread& t) TIDELOCK_REQUIRES(mu_);
  PooledThread* PopNewestIdleLocked() TIDELOCK_REQUIRES(mu_);

  // A forked child begins with no threads and no waiting tasks.
  static void ForkPrepare();
  static void ForkParent();
  static void ForkChild();

  // A pool thread holds its own lock when it takes this one, never the reverse.
  Mutex mu_;
  PooledThread* newestIdle_ TIDELOCK_GUARDED_BY(mu_) = nullptr;
  int64_t idle_ TIDELOCK_GUARDED_BY(mu_) = 0;
  struct Waiting {
    std::weak_ptr<const void> owner;
    std::function<void()> task;
  };
  std::deque<Waiting> waiting_ TIDELOCK_GUARDED_BY(mu_);
  // The queue's length at which RunWhenFree next drops the tasks of owners
  // gone: twice what was left the last time, so each costs O(1) on average.
  size_t pruneAt_ TIDELOCK_GUARDED_BY(mu_) = kFirstPrune;
  static constexpr size_t kFirstPrune = 64;
  int64_t alive_ TIDELOCK_GUARDED_BY(mu_) = 0;
  int64_t started_ TIDELOCK_GUARDED_BY(mu_) = 0;
  // Tests only: added to the idle clock; the times it was moved; the
  // reading it stands at while held (0 while it runs); the idle-end hook.
  std::atomic<int64_t> idleClockShiftNs_{0};
  std::atomic<uint64_t> idleClockMoves_{0};
  std::atomic<int64_t> idleClockHeldAtNs_{0};
  std::atomic<void (*)()> idleEndHook_{nullptr};
};

}  // namespace tidelock::internal

#endif  // TIDELOCK_INTERNAL_TASK_POOL_H_
