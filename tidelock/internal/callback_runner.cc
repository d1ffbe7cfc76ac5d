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

CallbackRunner::CallbackRunner() : cpuThreads_(UsableCpuCount()) {
  instance = this;
  OnFork(&ForkPrepare, &ForkParent, &ForkChild);
}

void CallbackRunner::Post(size_t count, std::function<void(size_t)> item) {
  if (count == 0) return;
  auto work = std::make_shared<Work>(count, std::move(item));
  MutexLock lock(mu_);
  queue_.push_back(std::move(work));
  posted_ += count;
  ServeLocked();
}

void CallbackRunner::Retry() {
  if (!startFailed_.load(std::memory_order_relaxed)) return;
  MutexLock lock(mu_);
  startFailed_.store(false, std::memory_order_relaxed);
  ServeLocked();
}

CallbackRunner::Work* CallbackRunner::FrontLocked() {
  while (!queue_.empty() && queue_.front()->Taken() == queue_.front()->count) {
    retired_ += queue_.front()->count;
    queue_.pop_front();
  }
  return queue_.empty() ? nullptr : queue_.front().get();
}

uint64_t CallbackRunner::TakenLocked() {
  // Threads take items only from the front post, so the others are untouched.
  return retired_ + (queue_.empty() ? 0 : queue_.front()->Taken());
}

void CallbackRunner::ServeLocked() {
  if (NothingToTakeLocked()) return;
  // A busy worker takes the new work once done with what it has; if that is
  // slow, the supervisor adds threads.
  const bool noneComing = workers_ - waiting_ + woken_ == 0;
  if (noneComing) {
    if (waiting_ > woken_) {
      WakeLocked();
    } else if (!StartLocked(false)) {
      return;
    }
  }
  if (!supervised_) {
    (void)StartLocked(true);
  } else if (supervisorIdle_) {
    supervisor_.notify_one();
  }
}

void CallbackRunner::WakeLocked() {
  ++woken_;
  work_.notify_one();
}

bool CallbackRunner::StartLocked(bool supervisor) {
  if (supervisor) {
    supervised_ = true;
  } else {
    ++workers_;
  }
  peak_ = std::max(peak_, workers_ + (supervised_ ? 1 : 0));
  // On the mutex itself: the caller's MutexLock holds it again once this returns.
  mu_.Unlock();
  const bool started = StartDetachedThread([this, supervisor] {
    if (supervisor) {
      SupervisorLoop();
    } else {
      WorkerLoop();
    }
  });
  mu_.Lock();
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

void CallbackRunner::RunItems(Work& work) {
  while (!paused_.load(std::memory_order_relaxed)) {
    const size_t i = work.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= work.count) return;
    try {
      work.item(i);
    } catch (...) {
      // Items catch what host code throws; nothing may end the thread.
    }
    TaskDropped();
  }
}

void CallbackRunner::WorkerLoop() {
  MutexLock lock(mu_);
  for (;;) {
    auto idleSince = Clock::now();
    while (NothingToTakeLocked()) {
      ++waiting_;
      const bool timedOut = lock.WaitUntil(work_, idleSince + kIdleEnd) == std::cv_status::timeout;
      --waiting_;
      if (woken_ > 0) --woken_;
      if (!timedOut || !NothingToTakeLocked()) continue;
      if (workers_ > kKeptThreads) {
        --workers_;
        return;
      }
      idleSince = Clock::now();
    }
    std::shared_ptr<Work> work = queue_.front();
    lock.Unlock();
    RunItems(*work);
    work = nullptr;
    lock.Lock();
  }
}

void CallbackRunner::SupervisorLoop() {
  MutexLock lock(mu_);
  uint64_t seen = TakenLocked();
  uint64_t postedAtCheck = posted_;
  for (;;) {
    if (NothingToTakeLocked()) {
      supervisorIdle_ = true;
      const bool timedOut = lock.WaitFor(supervisor_, kIdleEnd) == std::cv_status::timeout;
      supervisorIdle_ = false;
      if (timedOut && NothingToTakeLocked()) break;
      seen = TakenLocked();
      postedAtCheck = posted_;
      continue;
    }
    (void)lock.WaitFor(supervisor_, kStallCheck);
    ++checks_;
    const uint64_t now = TakenLocked();
    const uint64_t taken = now - seen;
    // Work that already waited at the last check still waits.
    const bool behind = now < postedAtCheck && !paused_.load(std::memory_order_relaxed);
    seen = now;
    postedAtCheck = posted_;
    if (!behind || taken >= kSlowCheckItems) continue;
    // Slow work gets up to a thread per CPU; blocked work, where nothing
    // was taken in a whole check, a thread more per check up to the cap.
    if (waiting_ > woken_) {
      WakeLocked();
    } else if (workers_ < (taken == 0 ? MaxThreads() : cpuThreads_)) {
      (void)StartLocked(false);
    }
  }
  supervised_ = false;
}

CallbackRunner::Counts CallbackRunner::Counters() {
  MutexLock lock(mu_);
  size_t queued = 0;
  for (const auto& w : queue_) queued += w->count - w->Taken();
  return {workers_ + (supervised_ ? 1 : 0), peak_, started_, queued, checks_};
}

void CallbackRunner::SetPaused(bool paused) {
  MutexLock lock(mu_);
  paused_.store(paused, std::memory_order_relaxed);
  if (!paused) {
    work_.notify_all();
    ServeLocked();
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
  r.woken_ = 0;
  r.supervised_ = false;
  r.supervisorIdle_ = false;
  r.startFailed_.store(r.FrontLocked() != nullptr, std::memory_order_relaxed);
  r.mu_.Unlock();
}

}  // namespace tidelock::internal
