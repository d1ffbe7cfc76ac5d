#include "tidelock/internal/task_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "tidelock/internal/cpus.h"
#include "tidelock/internal/threads.h"

namespace tidelock::internal {

bool CanSpin() {
  // (fork generation + 1) * 2, plus 1 where several CPUs may run the
  // process; 0 before the first look. A child looks again.
  static std::atomic<uint64_t> known{0};
  const uint64_t generation = ForkGeneration() + 1;
  uint64_t k = known.load(std::memory_order_relaxed);
  if (k >> 1 != generation) {
    k = generation << 1 | (UsableCpuCount() > 1 ? 1 : 0);
    known.store(k, std::memory_order_relaxed);
  }
  return (k & 1) != 0;
}

TaskPool& TaskPool::Get() {
  static TaskPool* pool = new TaskPool;
  return *pool;
}

TaskPool::TaskPool() {
  OnFork(&ForkPrepare, &ForkParent, &ForkChild);
  (void)ForkGeneration();  // counts forks from now on, before a thread stamps it
}

void TaskPool::ForkPrepare() TIDELOCK_NO_THREAD_SAFETY_ANALYSIS { Get().mu_.Lock(); }

void TaskPool::ForkParent() TIDELOCK_NO_THREAD_SAFETY_ANALYSIS { Get().mu_.Unlock(); }

void TaskPool::ForkChild() TIDELOCK_NO_THREAD_SAFETY_ANALYSIS {
  TaskPool& pool = Get();
  // The threads are the parent's, which the child does not have (one that
  // forked from its task lives on, but ends when the task returns); the
  // idle ones' records stay where they are, never destroyed, since a thread
  // that is gone may have held one's lock. The waiting tasks are the parent's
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
  const int64_t heldAt = idleClockHeldAtNs_.load(std::memory_order_relaxed);
  const auto base = heldAt != 0 ? IdleClock::time_point(std::chrono::nanoseconds(heldAt)) : IdleClock::now();
  return base + std::chrono::nanoseconds(idleClockShiftNs_.load(std::memory_order_relaxed));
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
  const uint64_t born = ForkGeneration();
  for (;;) {
    try {
      task();
    } catch (...) {
      // Tasks catch what host code throws; nothing may end the thread.
    }
    task = nullptr;  // release what the task owned before idling
    // The task forked and this is the child, whose pool never counted this
    // thread: it ends, touching nothing of the pool.
    if (ForkGeneration() != born) return;
    TaskDropped();
    const uint64_t moves = idleClockMoves_.load(std::memory_order_acquire);
    const auto idleSince = IdleNow();
    {
      MutexLock lock(mu_);
      while (!waiting_.empty() && waiting_.front().owner.expired()) waiting_.pop_front();
      if (!waiting_.empty()) {
        task = std::move(waiting_.front().task);
        waiting_.pop_front();
        continue;
      }
      PushIdleLocked(*self);
      self->sawClockMoves.store(moves, std::memory_order_relaxed);
    }
    SpinFor(kHandOverSpin, [&] { return self->hasTask.load(std::memory_order_acquire); });
    task = AwaitTask(*self, idleSince);
    if (task == nullptr) return;
  }
}

std::function<void()> TaskPool::AwaitTask(PooledThread& self, IdleClock::time_point idleSince) {
  MutexLock lock(self.mu);
  self.parked = true;
  bool timed = true;
  for (;;) {
    while (self.task == nullptr) {
      if (!timed) {
        lock.Wait(self.wake);
        continue;
      }
      const uint64_t moves = idleClockMoves_.load(std::memory_order_acquire);
      const auto now = IdleNow();
      if (now >= idleSince + kIdleEnd) break;
      self.sawClockMoves.store(moves, std::memory_order_relaxed);
      if (idleClockHeldAtNs_.load(std::memory_order_relaxed) != 0) {
        lock.Wait(self.wake);  // only a test moves it now, and wakes this thread
      } else {
        (void)lock.WaitUntil(self.wake, IdleClock::now() + (idleSince + kIdleEnd - now));
      }
    }
    if (self.task != nullptr) break;
    if (auto* hook = idleEndHook_.load(std::memory_order_acquire)) hook();
    MutexLock poolLock(mu_);
    if (self.idle && idle_ > kKeptIdle) {
      RemoveIdleLocked(self);
      --alive_;
      return nullptr;
    }
    // One of the few kept, which waits for a task however long it takes; or
    // taken by Run just now, and its task is on the way.
    timed = false;
    self.sawClockMoves.store(UINT64_MAX, std::memory_order_relaxed);
  }
  self.parked = false;
  self.hasTask.store(false, std::memory_order_relaxed);
  std::function<void()> task = std::move(self.task);
  self.task = nullptr;
  return task;
}

TaskPool::Counts TaskPool::Counters() {
  const uint64_t moves = idleClockMoves_.load(std::memory_order_acquire);
  MutexLock lock(mu_);
  int64_t behind = 0;
  for (PooledThread* t = newestIdle_; t != nullptr; t = t->older) {
    if (t->sawClockMoves.load(std::memory_order_relaxed) < moves) ++behind;
  }
  return {alive_, idle_, waiting_.size(), started_, behind};
}

void TaskPool::AdvanceIdleClock(std::chrono::nanoseconds by) {
  idleClockShiftNs_.fetch_add(by.count(), std::memory_order_relaxed);
  idleClockMoves_.fetch_add(1, std::memory_order_acq_rel);
  WakeIdle();
}

void TaskPool::HoldIdleClock(bool held) {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(IdleClock::now().time_since_epoch()).count();
  const int64_t heldAt = idleClockHeldAtNs_.load(std::memory_order_relaxed);
  if (held == (heldAt != 0)) return;
  if (held) {
    idleClockHeldAtNs_.store(now != 0 ? now : 1, std::memory_order_relaxed);
  } else {
    // It runs on from the reading it stood at.
    idleClockShiftNs_.fetch_add(heldAt - now, std::memory_order_relaxed);
    idleClockHeldAtNs_.store(0, std::memory_order_relaxed);
  }
  WakeIdle();
}

void TaskPool::SetIdleEndHook(void (*hook)()) { idleEndHook_.store(hook, std::memory_order_release); }

void TaskPool::WakeIdle() {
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
