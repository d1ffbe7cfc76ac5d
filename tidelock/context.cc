#include "tidelock/context.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tidelock/context_internal.h"
#include "tidelock/internal/mutex.h"
#include "tidelock/internal/recycling_allocator.h"
#include "tidelock/internal/task_pool.h"

namespace tidelock {
namespace internal {
namespace {

using Clock = std::chrono::steady_clock;
using TimerKey = std::pair<Clock::time_point, uint64_t>;
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// What tests add to the clock that deadlines are read by, so that a
// deadline comes when a test says; zero otherwise.
std::atomic<Clock::rep> clockShift{0};

Clock::time_point deadlineNow() { return Clock::now() + Clock::duration(clockShift.load(std::memory_order_relaxed)); }

}  // namespace

// Lock order: a parent's lock may be held while its new child's is taken
// (newChild), never the reverse; everything else holds one context's lock at
// a time and none while it calls out.
struct ContextState {
  ContextState(bool canEnd, Clock::time_point deadline) : canEnd(canEnd), deadline(deadline) {}
  ContextState(const ContextState&) = delete;
  ContextState& operator=(const ContextState&) = delete;
  ~ContextState();

  // False for Background: nothing is ever registered on it.
  const bool canEnd;
  // The earliest deadline of this context and its ancestors, kNoDeadline
  // when none has one. Once the clock has passed it the context has ended,
  // whether or not the timer thread has got there.
  const Clock::time_point deadline;

  Mutex mu;
  // Signalled each time a callback returns, for Registration's wait.
  std::condition_variable callbackReturned;
  // Set once, under mu and after err, so Done() and Err() need no lock.
  std::atomic<bool> done{false};
  // Written once under mu before `done` is set, read once `done` is seen;
  // so not guarded by mu for its readers.
  Error err;

  uint64_t nextID TIDELOCK_GUARDED_BY(mu) = 1;
  // Registered and not yet started. A callback stays here after the end
  // until the thread that runs it takes it out, so that a registration
  // dropped before then still keeps it from running.
  std::map<uint64_t, std::function<void()>> callbacks TIDELOCK_GUARDED_BY(mu);
  std::map<uint64_t, std::weak_ptr<ContextState>> children TIDELOCK_GUARDED_BY(mu);
  // The callbacks running now, each with its thread, for Registration.
  std::vector<std::pair<uint64_t, std::thread::id>> running TIDELOCK_GUARDED_BY(mu);

  // Until the context ends: where it is registered, to be taken out again.
  std::weak_ptr<ContextState> parent TIDELOCK_GUARDED_BY(mu);
  uint64_t idInParent TIDELOCK_GUARDED_BY(mu) = 0;
  bool timed TIDELOCK_GUARDED_BY(mu) = false;
  TimerKey timerKey TIDELOCK_GUARDED_BY(mu);
};

namespace {

// Where an ended context's callbacks run. A cancel runs them on its
// caller's thread, as the host asked for the end there. Any other end (the
// timer thread's, or a caller's that found the deadline passed) hands each
// callback to a pool thread of its own, so that a callback that blocks holds
// up no other callback and no other context's end.
enum class CallbacksRun { kHere, kOnPool };

void end(const std::shared_ptr<ContextState>& s, const Error& err, CallbacksRun where);

// Reads the clock only for a context with a deadline.
bool isDue(const ContextState& s) { return s.deadline != kNoDeadline && deadlineNow() >= s.deadline; }

// Deadlines.
//
// One thread fires every deadline, and it runs no host code: each callback
// of a context it ends goes to a pool thread. WithTimeout adds an entry
// keyed by its deadline (and a sequence number, for equal deadlines) that
// points weakly at the context, so a pending deadline keeps nothing alive.
// The thread sleeps until the earliest deadline, and `armed_` records until
// when: Add wakes it only for an earlier one, and Remove never does, since a
// thread that wakes for a removed entry just sleeps again. The thread takes
// the due entries out under its lock and ends their contexts after dropping
// it, since end() takes the timer's lock itself. A context remembers its
// entry (`timed`, `timerKey`) under its own lock; whichever comes first, its
// end, its destruction or the deadline, takes the entry out, and removing an
// entry that is already gone does nothing.
//
// The thread is started with the first deadline, never joined, and the
// timer is never destroyed, so a pending deadline cannot hold up the
// process's exit.
class Timer {
 public:
  static Timer& Get() {
    static Timer* timer = new Timer;
    return *timer;
  }

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  TimerKey Add(Clock::time_point when, std::weak_ptr<ContextState> state) TIDELOCK_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    TimerKey key{when, ++seq_};
    entries_.emplace(key, std::move(state));
    if (!started_) {
      try {
        std::thread([this] { Run(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
        // Out of threads: the next deadline tries again.
      }
    }
    if (when < armed_) {
      armed_ = when;
      asleep_ = false;
      wake_.notify_one();
    }
    return key;
  }

  void Remove(const TimerKey& key) TIDELOCK_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    entries_.erase(key);
  }

  size_t Entries() TIDELOCK_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return entries_.size();
  }

  // After the clock moved: the thread looks again now, or with the next
  // deadline added, since what it sleeps until is stale.
  void ClockMoved(bool wakeNow) TIDELOCK_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    armed_ = kNoDeadline;
    if (wakeNow) {
      asleep_ = false;
      wake_.notify_one();
    }
  }

  bool Asleep() TIDELOCK_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return asleep_;
  }

 private:
  Timer() = default;

  void Run() TIDELOCK_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        armed_ = kNoDeadline;
        lock.Wait(wake_);
        continue;
      }
      const Clock::time_point first = entries_.begin()->first.first;
      const Clock::time_point now = deadlineNow();
      if (now < first) {
        armed_ = first;
        // The wait is on the real clock, which runs behind deadlineNow()
        // by what tests have added to it.
        asleep_ = true;
        lock.WaitUntil(wake_, Clock::now() + (first - now));
        asleep_ = false;
        continue;
      }
      std::vector<std::weak_ptr<ContextState>> due;
      while (!entries_.empty() && entries_.begin()->first.first <= now) {
        due.push_back(std::move(entries_.begin()->second));
        entries_.erase(entries_.begin());
      }
      lock.Unlock();
      for (auto& w : due) {
        if (auto s = w.lock()) end(s, ErrDeadlineExceeded, CallbacksRun::kOnPool);
      }
      due.clear();
      lock.Lock();
    }
  }

  Mutex mu_;
  std::condition_variable wake_;
  std::map<TimerKey, std::weak_ptr<ContextState>> entries_ TIDELOCK_GUARDED_BY(mu_);
  uint64_t seq_ TIDELOCK_GUARDED_BY(mu_) = 0;
  bool started_ TIDELOCK_GUARDED_BY(mu_) = false;
  // What the thread sleeps until.
  Clock::time_point armed_ TIDELOCK_GUARDED_BY(mu_) = kNoDeadline;
  // The thread sleeps until a deadline and has not been woken since, for tests.
  bool asleep_ TIDELOCK_GUARDED_BY(mu_) = false;
};

void detach(const std::shared_ptr<ContextState>& parent, uint64_t id) {
  if (!parent) return;
  MutexLock lock(parent->mu);
  parent->children.erase(id);
}

// Runs callback `id` unless its registration went first, or another thread
// has taken it.
void runCallback(const std::shared_ptr<ContextState>& s, uint64_t id) {
  MutexLock lock(s->mu);
  auto it = s->callbacks.find(id);
  if (it == s->callbacks.end()) return;
  std::function<void()> fn = std::move(it->second);
  s->callbacks.erase(it);
  s->running.emplace_back(id, std::this_thread::get_id());
  lock.Unlock();
  try {
    fn();
  } catch (...) {
    // A host callback's failure must not stop the others.
  }
  fn = nullptr;  // drop what it captured before retaking the lock
  lock.Lock();
  s->running.erase(std::find(s->running.begin(), s->running.end(), std::pair(id, std::this_thread::get_id())));
  s->callbackReturned.notify_all();
}

// Takes only one context's lock at a time, and none while calling out.
void end(const std::shared_ptr<ContextState>& s, const Error& err, CallbacksRun where) {
  std::map<uint64_t, std::weak_ptr<ContextState>> children;
  std::shared_ptr<ContextState> parent;
  uint64_t idInParent;
  bool timed;
  TimerKey timerKey;
  std::vector<uint64_t> registered;
  Error why;
  {
    MutexLock lock(s->mu);
    if (s->done.load(std::memory_order_relaxed)) return;
    // A context past its deadline has ended by it, whatever ends it now.
    why = err == ErrCanceled && isDue(*s) ? ErrDeadlineExceeded : err;
    s->err = why;
    s->done.store(true, std::memory_order_release);
    children.swap(s->children);
    parent = s->parent.lock();
    s->parent.reset();
    idInParent = s->idInParent;
    timed = std::exchange(s->timed, false);
    timerKey = s->timerKey;
    // None can be added from now on: OnDone runs a late one at once.
    registered.reserve(s->callbacks.size());
    for (const auto& [id, fn] : s->callbacks) registered.push_back(id);
  }
  detach(parent, idInParent);
  if (timed) Timer::Get().Remove(timerKey);
  for (auto& [id, w] : children) {
    if (auto child = w.lock()) end(child, why, where);
  }
  for (uint64_t id : registered) {
    // Out of threads, a callback runs here: late rather than never.
    if (where == CallbacksRun::kOnPool && TaskPool::Get().Run([s, id] { runCallback(s, id); })) continue;
    runCallback(s, id);
  }
}

// Ends s if the clock has passed its deadline; answers whether it has ended.
bool endIfDue(const std::shared_ptr<ContextState>& s) {
  if (!isDue(*s)) return s->done.load(std::memory_order_acquire);
  end(s, ErrDeadlineExceeded, CallbacksRun::kOnPool);
  return true;
}

std::shared_ptr<ContextState> newChild(const std::shared_ptr<ContextState>& parent, Clock::time_point deadline) {
  if (parent) deadline = std::min(deadline, parent->deadline);
  // One per filter run, so from the per-thread free blocks.
  auto child = std::allocate_shared<ContextState>(RecyclingAllocator<ContextState>(), true, deadline);
  if (!parent || !parent->canEnd) return child;
  Error ended;
  {
    MutexLock lock(parent->mu);
    if (parent->done.load(std::memory_order_relaxed)) {
      ended = parent->err;
    } else {
      uint64_t id = parent->nextID++;
      // Nobody else can take the child's lock yet; it is taken all the same,
      // so that the fields it guards are only ever written under it.
      MutexLock childLock(child->mu);
      child->parent = parent;
      child->idInParent = id;
      parent->children.emplace(id, child);
    }
  }
  if (ended) end(child, ended, CallbacksRun::kHere);
  return child;
}

CancelFunc cancelOf(const std::shared_ptr<ContextState>& s) {
  return [w = std::weak_ptr<ContextState>(s)] {
    if (auto s = w.lock()) end(s, ErrCanceled, CallbacksRun::kHere);
  };
}

}  // namespace

size_t timerEntryCount() { return Timer::Get().Entries(); }

bool timerAsleep() { return Timer::Get().Asleep(); }

void advanceDeadlineClock(Duration by, bool wakeTimer) {
  clockShift.fetch_add(std::chrono::duration_cast<Clock::duration>(by).count(), std::memory_order_relaxed);
  Timer::Get().ClockMoved(wakeTimer);
}

ContextState::~ContextState() {
  detach(parent.lock(), idInParent);
  if (timed) Timer::Get().Remove(timerKey);
}

}  // namespace internal

using internal::ContextState;

Context Context::Background() {
  static const auto* background =
      new std::shared_ptr<ContextState>(std::make_shared<ContextState>(false, internal::kNoDeadline));
  return Context(*background);
}

bool Context::Done() const {
  if (state_ == nullptr) return false;
  if (state_->done.load(std::memory_order_acquire)) return true;
  return internal::endIfDue(state_);
}

Error Context::Err() const {
  if (!Done()) return Error();
  return state_->err;
}

Context::Registration Context::OnDone(std::function<void()> callback) const {
  if (state_ == nullptr || !state_->canEnd || !callback) return Registration();
  // A context past its deadline ends now: its other callbacks go to the
  // pool, and this one runs below.
  (void)internal::endIfDue(state_);
  {
    internal::MutexLock lock(state_->mu);
    if (!state_->done.load(std::memory_order_relaxed)) {
      uint64_t id = state_->nextID++;
      state_->callbacks.emplace(id, std::move(callback));
      return Registration(state_, id);
    }
  }
  try {
    callback();
  } catch (...) {
  }
  return Registration();
}

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
  if (state_ == nullptr) return;
  {
    internal::MutexLock lock(state_->mu);
    if (state_->callbacks.erase(id_) == 0) {
      // Already taken by the end: wait unless it is this thread that runs it.
      for (;;) {
        bool runningElsewhere = false;
        for (const auto& [id, thread] : state_->running) {
          if (id == id_ && thread != std::this_thread::get_id()) runningElsewhere = true;
        }
        if (!runningElsewhere) break;
        lock.Wait(state_->callbackReturned);
      }
    }
  }
  state_.reset();
  id_ = 0;
}

CancelableContext WithCancel(const Context& parent) {
  auto child = internal::newChild(parent.state_, internal::kNoDeadline);
  return CancelableContext{Context(child), internal::cancelOf(child)};
}

CancelableContext WithTimeout(const Context& parent, Duration timeout) {
  // A deadline beyond a century is no deadline; it also keeps the sum finite.
  const bool never = timeout > std::chrono::hours(24 * 365 * 100);
  const auto when = never || timeout <= Duration::zero()
                        ? internal::kNoDeadline
                        : internal::deadlineNow() + std::chrono::duration_cast<internal::Clock::duration>(timeout);
  auto child = internal::newChild(parent.state_, when);
  CancelableContext result{Context(child), internal::cancelOf(child)};
  if (timeout <= Duration::zero()) {
    internal::end(child, ErrDeadlineExceeded, internal::CallbacksRun::kHere);
    return result;
  }
  if (never) return result;
  // The entry exists before the child records it. A child that ended in
  // between (its parent ended, or the deadline passed) had nothing to
  // remove when it ended, so its entry is removed here.
  internal::TimerKey key = internal::Timer::Get().Add(when, child);
  bool ended;
  {
    internal::MutexLock lock(child->mu);
    ended = child->done.load(std::memory_order_relaxed);
    if (!ended) {
      child->timed = true;
      child->timerKey = key;
    }
  }
  if (ended) internal::Timer::Get().Remove(key);
  return result;
}

}  // namespace tidelock
