#include "tidelock/internal/task_pool.h"

#include <algorithm>
#include <utility>
#include <vector>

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
  TaskPool& pool = Get();
  // The idle threads are the parent's, which the child does not have; their
  // records stay where they are, never destroyed, since a thread that is
  // gone may have held one's lock. The waiting tasks are the parent's
  // evaluations', which nothing in the child waits for; they are kept, not
  // run and not destroyed.
  static auto* leftByFork = new std::vector<std::deque<Waiting>>;
  leftByFork->emplace_back().swap(pool.waiting_);
  pool.newestIdle_ = nullptr;
  pool.idle_ = 0;
  pool.alive_ = 0;
  pool.mu_.Unlock();
}

TaskPool::IdleClock::time_point TaskPool::IdleNow() const {
  return IdleClock::now() + std::chrono::nanoseconds(idleClockShiftNs_.load(std::memory_order_relaxed));
}

void TaskPool::PushIdleLocked(PooledThread& t) {
  t.older = newestIdle_;
  t.newer = nullptr;
  if (newestIdle_ != nullptr) newestIdle_->newer = &t;
  newestIdle_ = &t;
  t.idle = true;
  ++idle_;
}

void TaskPool::RemoveIdleLocked(PooledThread& t) {
  if (t.newer != nullptr) {
    t.newer->older = t.older;
  } else {
    newestIdle_ = t.older;
  }
  if (t.older != nullptr) t.older->newer = t.newer;
  t.older = nullptr;
  t.newer = nullptr;
  t.idle = false;
  --idle_;
}

TaskPool::PooledThread* TaskPool::PopNewestIdleLocked() {
  PooledThread* t = newestIdle_;
  if (t != nullptr) RemoveIdleLocked(*t);
  return t;
}

void TaskPool::HandTo(PooledThread& t, std::function<void()> task) {
  // Each thread has its own lock, so handing over does not contend with
  // the other threads going idle. The notify is made under it: once it is
  // dropped the thread may take the task, run it, idle and end.
  MutexLock lock(t.mu);
  t.task = std::move(task);
  t.hasTask.store(true, std::memory_order_release);
  if (t.parked) t.wake.notify_one();
}

bool TaskPool::Run(std::function<void()> task) {
  PooledThread* t;
  {
    MutexLock lock(mu_);
    t = PopNewestIdleLocked();
    if (t == nullptr) ++alive_;
  }
  if (t != nullptr) {
    HandTo(*t, std::move(task));
    return true;
  }
  auto fresh = std::make_shared<PooledThread>();
  const bool started =
      StartDetachedThread([this, fresh, first = std::move(task)]() mutable { Loop(fresh, std::move(first)); });
  MutexLock lock(mu_);
  if (started) {
    ++started_;
  } else {
    --alive_;
  }
  return started;
}

void TaskPool::RunWhenFree(std::weak_ptr<const void> owner, std::function<void()> task) {
  PooledThread* t;
  {
    MutexLock lock(mu_);
    t = PopNewestIdleLocked();
    if (t == nullptr) {
      if (waiting_.size() >= pruneAt_) {
        std::erase_if(waiting_, [](const Waiting& w) { return w.owner.expired(); });
        pruneAt_ = std::max(kFirstPrune, 2 * waiting_.size());
      }
      waiting_.push_back({std::move(owner), std::move(task)});
      return;
    }
  }
  HandTo(*t, std::move(task));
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
      while (!waiting_.empty() && waiting_.front().owner.expired()) waiting_.pop_front();
      if (!waiting_.empty()) {
        task = std::move(waiting_.front().task);
        waiting_.pop_front();
        continue;
      }
      PushIdleLocked(*self);
    }
    SpinFor(kHandOverSpin, [&] { return self->hasTask.load(std::memory_order_acquire); });
    task = AwaitTask(*self);
    if (task == nullptr) return;
  }
}

std::function<void()> TaskPool::AwaitTask(PooledThread& self) {
  MutexLock lock(self.mu);
  self.parked = true;
  const auto idleSince = IdleNow();
  bool timed = true;
  for (;;) {
    while (self.task == nullptr) {
      if (!timed) {
        lock.Wait(self.wake);
        continue;
      }
      const auto now = IdleNow();
      if (now >= idleSince + kIdleEnd) break;
      (void)lock.WaitUntil(self.wake, IdleClock::now() + (idleSince + kIdleEnd - now));
    }
    if (self.task != nullptr) break;
    MutexLock poolLock(mu_);
    if (self.idle && idle_ > kKeptIdle) {
      RemoveIdleLocked(self);
      --alive_;
      return nullptr;
    }
    // One of the few kept, which waits for a task however long it takes; or
    // taken by Run just now, and its task is on the way.
    timed = false;
  }
  self.parked = false;
  self.hasTask.store(false, std::memory_order_relaxed);
  std::function<void()> task = std::move(self.task);
  self.task = nullptr;
  return task;
}

TaskPool::Counts TaskPool::Counters() {
  MutexLock lock(mu_);
  return {alive_, idle_, waiting_.size(), started_};
}

void TaskPool::AdvanceIdleClock(std::chrono::nanoseconds by) {
  idleClockShiftNs_.fetch_add(by.count(), std::memory_order_relaxed);
  std::vector<std::shared_ptr<PooledThread>> idle;
  {
    MutexLock lock(mu_);
    for (PooledThread* t = newestIdle_; t != nullptr; t = t->older) idle.push_back(t->shared_from_this());
  }
  // Under each thread's own lock, so that one between its look at the clock
  // and its sleep is not missed.
  for (const auto& t : idle) {
    MutexLock lock(t->mu);
    t->wake.notify_all();
  }
}

}  // namespace tidelock::internal
