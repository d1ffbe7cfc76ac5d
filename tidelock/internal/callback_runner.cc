#include "tidelock/internal/callback_runner.h"

#include <algorithm>
#include <new>
#include <utility>

#include "tidelock/internal/cpus.h"
#include "tidelock/internal/threads.h"

namespace tidelock::internal {
namespace {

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
  ++posts_;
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
  // A busy worker takes the new work once done with what it has, and a woken
  // or starting one once up; if that is slow, the supervisor adds threads.
  const bool noneComing = workers_ == static_cast<int64_t>(idle_.size());
  if (noneComing) {
    if (!idle_.empty()) {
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
  // The others stay asleep, and those that sleep on end in time. Notified
  // under mu_: once unlisted, the sleeper may end as soon as mu_ is free.
  Sleeper* sleeper = idle_.back();
  idle_.pop_back();
  sleeper->listed = false;
  sleeper->wake.notify_one();
}

void CallbackRunner::UnlistLocked(Sleeper& sleeper) {
  if (!sleeper.listed) return;
  idle_.erase(std::find(idle_.rbegin(), idle_.rend(), &sleeper).base() - 1);
  sleeper.listed = false;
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

bool CallbackRunner::RunItems(Work& work, uint64_t generation) {
  bool ran = false;
  // After a fork from inside an item, this thread goes on in the child,
  // where the rest of the work is the parent's.
  while (!paused_.load(std::memory_order_relaxed) && ForkGeneration() == generation) {
    const size_t i = work.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= work.count) break;
    ran = true;
    try {
      work.item(i);
    } catch (...) {
      // Items catch what host code throws; nothing may end the thread.
    }
    TaskDropped();
  }
  return ran;
}

void CallbackRunner::WorkerLoop() {
  const uint64_t generation = ForkGeneration();
  Sleeper me;
  MutexLock lock(mu_);
  // Only running items makes a thread busy again: a wake that finds the
  // work taken already keeps its idle time.
  auto idleSince = IdleNowLocked();
  for (;;) {
    while (NothingToTakeLocked() || LeftToOthersLocked(me)) {
      if (!me.listed) {
        me.listed = true;
        idle_.push_back(&me);
      }
      const auto now = IdleNowLocked();
      if (now < idleSince + kIdleEnd) {
        IdleWaitLocked(lock, me.wake, me.looked, idleSince + kIdleEnd - now);
        continue;
      }
      if (workers_ > kKeptThreads) {
        UnlistLocked(me);
        --workers_;
        if (advancing_ > 0) looked_.notify_all();
        return;
      }
      idleSince = now;
    }
    UnlistLocked(me);
    std::shared_ptr<Work> work = queue_.front();
    lock.Unlock();
    const bool ran = RunItems(*work, generation);
    work = nullptr;
    // A parent's thread that lives on in a forked child is none of the
    // child's runner, which counts it nowhere: it just ends.
    if (ForkGeneration() != generation) return;
    lock.Lock();
    if (ran) idleSince = IdleNowLocked();
  }
}

void CallbackRunner::SupervisorLoop() {
  MutexLock lock(mu_);
  uint64_t seen = TakenLocked();
  uint64_t postedAtCheck = posted_;
  for (;;) {
    if (NothingToTakeLocked() && !manualChecks_) {
      supervisorIdle_ = true;
      const auto end = IdleNowLocked() + kIdleEnd;
      bool ended = false;
      while (NothingToTakeLocked() && !manualChecks_) {
        const auto now = IdleNowLocked();
        if (now >= end) {
          ended = true;
          break;
        }
        IdleWaitLocked(lock, supervisor_, supervisorLooked_, end - now);
      }
      supervisorIdle_ = false;
      if (ended) break;
      seen = TakenLocked();
      postedAtCheck = posted_;
      continue;
    }
    if (manualChecks_) {
      while (manualChecks_ && checks_ >= checksWanted_) lock.Wait(supervisor_);
    } else {
      (void)lock.WaitFor(supervisor_, kStallCheck);
    }
    CheckLocked(seen, postedAtCheck);
    ++checks_;
    checked_.notify_all();
  }
  supervised_ = false;
  checked_.notify_all();
  if (advancing_ > 0) looked_.notify_all();
}

CallbackRunner::IdleClock::time_point CallbackRunner::IdleNowLocked() const {
  return (idleClockHeld_ ? idleClockHeldAt_ : IdleClock::now()) + idleClockShift_;
}

void CallbackRunner::IdleWaitLocked(MutexLock& lock, std::condition_variable& cv, uint64_t& looked,
                                    IdleClock::duration left) {
  looked = idleClockMoves_;
  if (advancing_ > 0) looked_.notify_all();
  if (idleClockHeld_) {
    // No real time counts while held: only a wake or a move ends the sleep.
    lock.Wait(cv);
  } else {
    (void)lock.WaitUntil(cv, IdleClock::now() + left);
  }
}

bool CallbackRunner::AllLookedLocked() const {
  for (const Sleeper* s : idle_) {
    if (s->looked != idleClockMoves_) return false;
  }
  return !supervisorIdle_ || supervisorLooked_ == idleClockMoves_;
}

void CallbackRunner::NudgeIdleLocked() {
  // Under mu_, which an idle thread holds from its look at the clock to its
  // sleep, so that none is missed between the two.
  for (Sleeper* s : idle_) s->wake.notify_one();
  if (supervisorIdle_) supervisor_.notify_all();
}

void CallbackRunner::CheckLocked(uint64_t& seen, uint64_t& postedAtCheck) {
  const uint64_t now = TakenLocked();
  const uint64_t taken = now - seen;
  // Work that already waited at the last check still waits.
  const bool behind = now < postedAtCheck && !paused_.load(std::memory_order_relaxed);
  seen = now;
  postedAtCheck = posted_;
  if (!behind || taken >= kSlowCheckItems) return;
  // Slow work gets up to a thread per CPU at work; blocked work, where
  // nothing was taken in a whole check, a thread more per check up to the
  // cap. Idle threads are woken first, and count once woken.
  const int64_t atWork = workers_ - static_cast<int64_t>(idle_.size());
  if (atWork >= (taken == 0 ? MaxThreads() : cpuThreads_)) return;
  if (!idle_.empty()) {
    WakeLocked();
  } else {
    (void)StartLocked(false);
  }
}

CallbackRunner::Counts CallbackRunner::Counters() {
  MutexLock lock(mu_);
  size_t queued = 0;
  for (const auto& w : queue_) queued += w->count - w->Taken();
  return {
      workers_ + (supervised_ ? 1 : 0), static_cast<int64_t>(idle_.size()), peak_, started_, queued, checks_, posts_};
}

void CallbackRunner::SetPaused(bool paused) {
  MutexLock lock(mu_);
  paused_.store(paused, std::memory_order_relaxed);
  if (!paused) {
    while (!idle_.empty()) WakeLocked();
    ServeLocked();
  }
}

void CallbackRunner::SetManualChecks(bool manual) {
  MutexLock lock(mu_);
  manualChecks_ = manual;
  checksWanted_ = checks_;
  supervisor_.notify_all();
}

bool CallbackRunner::StepCheck() {
  MutexLock lock(mu_);
  const uint64_t wanted = checks_ + 1;
  checksWanted_ = wanted;
  supervisor_.notify_all();
  while (supervised_ && checks_ < wanted) lock.Wait(checked_);
  return checks_ >= wanted;
}

void CallbackRunner::AdvanceIdleClock(std::chrono::nanoseconds by) {
  MutexLock lock(mu_);
  idleClockShift_ += std::chrono::duration_cast<IdleClock::duration>(by);
  ++idleClockMoves_;
  NudgeIdleLocked();
  ++advancing_;
  while (!AllLookedLocked()) lock.Wait(looked_);
  --advancing_;
}

void CallbackRunner::HoldIdleClock(bool held) {
  MutexLock lock(mu_);
  if (held == idleClockHeld_) return;
  const auto now = IdleClock::now();
  if (held) {
    idleClockHeldAt_ = now;
  } else {
    // On from where it stood: the time it was held does not count.
    idleClockShift_ -= now - idleClockHeldAt_;
  }
  idleClockHeld_ = held;
  NudgeIdleLocked();
}

// A fork copies the queue and the counts but none of the threads. The
// queued work is the parent's, which runs it: the child keeps it unrun and
// not destroyed, and begins with no thread, starting its first with its
// first Post.
void CallbackRunner::ForkPrepare() TIDELOCK_NO_THREAD_SAFETY_ANALYSIS { instance->mu_.Lock(); }

void CallbackRunner::ForkParent() TIDELOCK_NO_THREAD_SAFETY_ANALYSIS { instance->mu_.Unlock(); }

void CallbackRunner::ForkChild() TIDELOCK_NO_THREAD_SAFETY_ANALYSIS {
  CallbackRunner& r = *instance;
  // Their waiters were the parent's threads; a wait state that names them
  // could hold up a notify, so the child's are new.
  new (&r.supervisor_) std::condition_variable;
  new (&r.checked_) std::condition_variable;
  new (&r.looked_) std::condition_variable;
  r.advancing_ = 0;
  // The sleepers are on the stacks of the parent's threads.
  r.idle_.clear();
  r.workers_ = 0;
  r.supervised_ = false;
  r.supervisorIdle_ = false;
  // The pause stands for blocked threads, which the child does not have.
  r.paused_.store(false, std::memory_order_relaxed);
  r.startFailed_.store(false, std::memory_order_relaxed);
  static auto* leftByFork = new std::vector<std::deque<std::shared_ptr<Work>>>;
  leftByFork->emplace_back().swap(r.queue_);
  r.retired_ = r.posted_;
  r.mu_.Unlock();
}

}  // namespace tidelock::internal
