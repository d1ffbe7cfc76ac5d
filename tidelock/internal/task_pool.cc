#include "tidelock/internal/task_pool.h"

#include <algorithm>
#include <utility>

#include "tidelock/internal/cpus.h"
#include "tidelock/internal/threads.h"

namespace tidelock::internal {

bool CanSpin() {
  static const bool several = UsableCpuCount() > 1;
  return several;
}

TaskPool& TaskPool::Get() {
  static TaskPool* pool = new TaskPool;
  return *pool;
}

TaskPool::TaskPool() { OnFork(&ForkPrepare, &ForkParent, &ForkChild); }

void TaskPool::ForkPrepare() TIDELOCK_NO_THREAD_SAFETY_ANALYSIS { Get().mu_.Lock(); }

void TaskPool::ForkParent() TIDELOCK_NO_THREAD_SAFETY_ANALYSIS { Get().mu_.Unlock(); }

void TaskPool::ForkChild() TIDELOCK_NO_THREAD_SAFETY_ANALYSIS {
  // The idle threads are the parent's, which the child does not have. Their
  // records are kept, never destroyed: a thread that is gone may have held
  // one's lock.
  static std::vector<std::shared_ptr<PooledThread>>* leftByFork = new std::vector<std::shared_ptr<PooledThread>>;
  TaskPool& pool = Get();
  for (auto& t : pool.idle_) leftByFork->push_back(std::move(t));
  pool.idle_.clear();
  pool.mu_.Unlock();
}

bool TaskPool::Run(std::function<void()> task) {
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
    return StartDetachedThread([this, t, first = std::move(task)]() mutable { Loop(t, std::move(first)); });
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

void TaskPool::Loop(const std::shared_ptr<PooledThread>& self, std::function<void()> task) {
  for (;;) {
    try {
      task();
    } catch (...) {
      // Tasks catch what host code throws; nothing may end the thread.
    }
    task = nullptr;  // release what the task owned before idling
    TaskDropped();
    {
      MutexLock lock(mu_);
      idle_.push_back(self);
    }
    SpinFor(kHandOverSpin, [&] { return self->hasTask.load(std::memory_order_acquire); });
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

}  // namespace tidelock::internal
