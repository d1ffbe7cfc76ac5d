#include "tidelock/internal/callback_runner.h"

#include <algorithm>
#include <new>
#include <utility>

#include "tidelock/internal/cpus.h"
#include "tidelock/internal/threads.h"

namespace tidelock::internal {
namespace {

using Clock = std::chrono::steady_clock;

CallbackRunner* instance = nullptr;

}  // namespace

CallbackRunner& CallbackRunner::Get() {
  static CallbackRunner* runner = new CallbackRunner;
  return *runner;
}

int64_t CallbackRunner::MaxThreads() {
  static const int64_t cap = std::max<int64_t>(64, UsableCpuCount());
  return cap;
}

CallbackRunner::CallbackRunner() : steadyThreads_(UsableCpuCount()) {
  instance = this;
  OnFork(&ForkPrepare, &ForkParent, &ForkChild);
}

void CallbackRunner::Post(std::function<void()> task) {
  MutexLock lock(mu_);
  queue_.push_back(std::move(task));
  ServeLocked(lock);
}

void CallbackRunner::PostAll(std::vector<std::function<void()>>& tasks) {
  if (tasks.empty()) return;
  MutexLock lock(mu_);
  for (auto& t : tasks) queue_.push_back(std::move(t));
  tasks.clear();
  ServeLocked(lock);
}

void CallbackRunner::Retry() {
  if (!startFailed_.load(std::memory_order_relaxed)) return;
  MutexLock lock(mu_);
  startFailed_.store(false, std::memory_order_relaxed);
  ServeLocked(lock);
}

void CallbackRunner::ServeLocked(MutexLock& lock) {
  if (queue_.empty() || paused_) return;
  // A woken worker wakes the next one while work is left (WorkerLoop).
  if (waiting_ > 0) work_.notify_one();
  // Workers on their way to a task: the ones asleep and the ones started here.
  int64_t coming = waiting_;
  while (static_cast<int64_t>(queue_.size()) > coming && workers_ < steadyThreads_) {
    if (!StartLocked(lock, false)) return;
    ++coming;
  }
  if (static_cast<int64_t>(queue_.size()) <= coming) return;
  // More work than free workers: the supervisor watches for a stall.
  if (!supervised_) {
    (void)StartLocked(lock, true);
  } else if (supervisorIdle_) {
    supervisor_.notify_one();
  }
}

bool CallbackRunner::StartLocked(MutexLock& lock, bool supervisor) {
  if (supervisor) {
    supervised_ = true;
  } else {
    ++workers_;
  }
  peak_ = std::max(peak_, workers_ + (supervised_ ? 1 : 0));
  lock.Unlock();
  const bool started = StartDetachedThread([this, supervisor] {
    if (supervisor) {
      SupervisorLoop();
    } else {
      WorkerLoop();
    }
  });
  lock.Lock();
  if (started) {
    ++started_;
    return true;
  }
  if (supervisor) {
    supervised_ = false;
  } else {
    --workers_;
  }
  startFailed_.store(true, std::memory_order_relaxed);
  return false;
}

void CallbackRunner::WorkerLoop() {
  MutexLock lock(mu_);
  for (;;) {
    auto idleSince = Clock::now();
    while (queue_.empty() || paused_) {
      ++waiting_;
      const bool timedOut = lock.WaitUntil(work_, idleSince + kIdleEnd) == std::cv_status::timeout;
      --waiting_;
      if (!timedOut || !(queue_.empty() || paused_)) continue;
      if (workers_ > kKeptThreads) {
        --workers_;
        return;
      }
      idleSince = Clock::now();
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    if (!queue_.empty() && waiting_ > 0) work_.notify_one();
    lock.Unlock();
    try {
      task();
    } catch (...) {
      // Tasks catch what host code throws; nothing may end the thread.
    }
    task = nullptr;  // drop what it captured now, not at the next task
    TaskDropped();
    lock.Lock();
    ++finished_;
  }
}

void CallbackRunner::SupervisorLoop() {
  MutexLock lock(mu_);
  uint64_t seen = finished_;
  for (;;) {
    if (queue_.empty() || paused_) {
      supervisorIdle_ = true;
      const bool timedOut = lock.WaitFor(supervisor_, kIdleEnd) == std::cv_status::timeout;
      supervisorIdle_ = false;
      if (timedOut && (queue_.empty() || paused_)) break;
      seen = finished_;
      continue;
    }
    (void)lock.WaitFor(supervisor_, kStallCheck);
    // Work waited a whole check and nothing finished: the workers are blocked.
    if (!queue_.empty() && !paused_ && waiting_ == 0 && finished_ == seen && workers_ < MaxThreads()) {
      (void)StartLocked(lock, false);
    }
    seen = finished_;
  }
  supervised_ = false;
}

CallbackRunner::Counts CallbackRunner::Counters() {
  MutexLock lock(mu_);
  return {workers_ + (supervised_ ? 1 : 0), peak_, started_, queue_.size()};
}

void CallbackRunner::SetPaused(bool paused) {
  MutexLock lock(mu_);
  paused_ = paused;
  if (!paused) {
    work_.notify_all();
    ServeLocked(lock);
  }
}

// A fork copies the queue and the counts but none of the threads: the child
// starts its own with its next Post or Retry.
void CallbackRunner::ForkPrepare() TIDELOCK_NO_THREAD_SAFETY_ANALYSIS { instance->mu_.Lock(); }

void CallbackRunner::ForkParent() TIDELOCK_NO_THREAD_SAFETY_ANALYSIS { instance->mu_.Unlock(); }

void CallbackRunner::ForkChild() TIDELOCK_NO_THREAD_SAFETY_ANALYSIS {
  CallbackRunner& r = *instance;
  // Their waiters were the parent's threads; a wait state that names them
  // could hold up a notify, so the child's are new.
  new (&r.work_) std::condition_variable;
  new (&r.supervisor_) std::condition_variable;
  r.workers_ = 0;
  r.waiting_ = 0;
  r.supervised_ = false;
  r.supervisorIdle_ = false;
  r.startFailed_.store(!r.queue_.empty(), std::memory_order_relaxed);
  r.mu_.Unlock();
}

}  // namespace tidelock::internal
