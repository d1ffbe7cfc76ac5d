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
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "tidelock/internal/mutex.h"

namespace tidelock::internal {

// False where the process may run on one CPU only.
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

// Runs each task on a thread of its own. Threads that finish wait a while
// for another task before they end; the number of threads is never bounded,
// since a filter that ignores its context may hold its thread forever. Threads are detached and the pool is never
// destroyed, so neither a blocked task nor an idle thread holds up the
// process's exit.
//
// A thread that has run its task puts itself on the pool's idle list, then
// spins on its own hasTask flag. Run takes the thread idled last (likely
// still spinning), stores the task under that thread's lock, sets hasTask,
// and notifies only when the thread has parked. A thread parks by setting
// `parked` under its lock and then checks for a task before each sleep, so a
// task stored before it parked is found without a notify and one stored
// after it parked comes with one. A parked thread lingers kIdleLinger for a
// task; then it takes itself off the idle list and ends, unless Run has just
// taken it off, in which case the task is on its way and the thread waits
// again.
class TaskPool {
 public:
  static TaskPool& Get();

  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False when no thread could be started for the task.
  [[nodiscard]] bool Run(std::function<void()> task) TIDELOCK_EXCLUDES(mu_);

 private:
  TaskPool();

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

  void Loop(const std::shared_ptr<PooledThread>& self, std::function<void()> task) TIDELOCK_EXCLUDES(mu_);

  // A forked child begins with no idle threads.
  static void ForkPrepare();
  static void ForkParent();
  static void ForkChild();

  Mutex mu_;
  // Threads waiting for a task, the one idled last at the back. A pool
  // thread holds its own lock when it takes this one, never the reverse.
  std::vector<std::shared_ptr<PooledThread>> idle_ TIDELOCK_GUARDED_BY(mu_);
};

}  // namespace tidelock::internal

#endif  // TIDELOCK_INTERNAL_TASK_POOL_H_
