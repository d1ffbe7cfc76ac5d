#include "tidelock/context.h"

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

namespace tidelock {
namespace internal {
namespace {

using Clock = std::chrono::steady_clock;
using TimerKey = std::pair<Clock::time_point, uint64_t>;

}  // namespace

// Lock order: a parent's lock may be held while its new child's is taken
// (newChild), never the reverse; everything else holds one context's lock at
// a time and none while it calls out.
struct ContextState {
  explicit ContextState(bool canEnd) : canEnd(canEnd) {}
  ContextState(const ContextState&) = delete;
  ContextState& operator=(const ContextState&) = delete;
  ~ContextState();

  // False for Background: nothing is ever registered on it.
  const bool canEnd;

  Mutex mu;
  // Signalled each time a callback returns, for Registration's wait.
  std::condition_variable callbackReturned;
  // Set once, under mu and after err, so Done() and Err() need no lock.
  std::atomic<bool> done{false};
  // Written once under mu before `done` is set, read once `done` is seen;
  // so not guarded by mu for its readers.
  Error err;

  uint64_t nextID TIDELOCK_GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::function<void()>> callbacks TIDELOCK_GUARDED_BY(mu);
  std::map<uint64_t, std::weak_ptr<ContextState>> children TIDELOCK_GUARDED_BY(mu);
  // The callback cancel() is running, and on which thread, for Registration.
  uint64_t runningID TIDELOCK_GUARDED_BY(mu) = 0;
  std::thread::id runningThread TIDELOCK_GUARDED_BY(mu);

  // Until the context ends: where it is registered, to be taken out again.
  std::weak_ptr<ContextState> parent TIDELOCK_GUARDED_BY(mu);
  uint64_t idInParent TIDELOCK_GUARDED_BY(mu) = 0;
  bool timed TIDELOCK_GUARDED_BY(mu) = false;
  TimerKey timerKey TIDELOCK_GUARDED_BY(mu);
};

namespace {

void cancel(const std::shared_ptr<ContextState>& s, const Error& err);

// Deadlines.
//
// One thread fires every deadline. WithTimeout adds an entry keyed by its
// deadline (and a sequence number, for equal deadlines) that points weakly
// at the context, so a pending deadline keeps nothing alive. The thread
// sleeps until the earliest deadline, and `armed_` records until when: Add
// wakes it only for an earlier one, and Remove never does, since a thread
// that wakes for a removed entry just sleeps again. The thread takes the
// due entries out under its lock and cancels their contexts after dropping
// it, since cancel() takes the timer's lock itself. A context remembers its
// entry (`timed`, `timerKey`) under its own lock; whichever comes first,
// its cancellation, its destruction or the deadline, takes the entry out,
// and removing an entry that is already gone does nothing.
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

 private:
  Timer() = default;

  void Run() TIDELOCK_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        armed_ = Clock::time_point::max();
        lock.Wait(wake_);
        continue;
      }
      Clock::time_point first = entries_.begin()->first.first;
      if (Clock::now() < first) {
        armed_ = first;
        lock.WaitUntil(wake_, first);
        continue;
      }
      std::vector<std::weak_ptr<ContextState>> due;
      Clock::time_point now = Clock::now();
      while (!entries_.empty() && entries_.begin()->first.first <= now) {
        due.push_back(std::move(entries_.begin()->second));
        entries_.erase(entries_.begin());
      }
      lock.Unlock();
      for (auto& w : due) {
        if (auto s = w.lock()) cancel(s, ErrDeadlineExceeded);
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
  Clock::time_point armed_ TIDELOCK_GUARDED_BY(mu_) = Clock::time_point::max();
};

void detach(const std::shared_ptr<ContextState>& parent, uint64_t id) {
  if (!parent) return;
  MutexLock lock(parent->mu);
  parent->children.erase(id);
}

// Takes only one context's lock at a time, and none while calling out.
void cancel(const std::shared_ptr<ContextState>& s, const Error& err) {
  std::map<uint64_t, std::weak_ptr<ContextState>> children;
  std::shared_ptr<ContextState> parent;
  uint64_t idInParent;
  bool timed;
  TimerKey timerKey;
  {
    MutexLock lock(s->mu);
    if (s->done.load(std::memory_order_relaxed)) return;
    s->err = err;
    s->done.store(true, std::memory_order_release);
    children.swap(s->children);
    parent = s->parent.lock();
    s->parent.reset();
    idInParent = s->idInParent;
    timed = std::exchange(s->timed, false);
    timerKey = s->timerKey;
  }
  detach(parent, idInParent);
  if (timed) Timer::Get().Remove(timerKey);
  for (auto& [id, w] : children) {
    if (auto child = w.lock()) cancel(child, err);
  }

  MutexLock lock(s->mu);
  while (!s->callbacks.empty()) {
    auto it = s->callbacks.begin();
    uint64_t id = it->first;
    std::function<void()> fn = std::move(it->second);
    s->callbacks.erase(it);
    s->runningID = id;
    s->runningThread = std::this_thread::get_id();
    lock.Unlock();
    try {
      fn();
    } catch (...) {
      // A host callback's failure must not stop the others.
    }
    fn = nullptr;  // drop what it captured before retaking the lock
    lock.Lock();
    s->runningID = 0;
    s->callbackReturned.notify_all();
  }
}

std::shared_ptr<ContextState> newChild(const std::shared_ptr<ContextState>& parent) {
  // One per filter run, so from the per-thread free blocks.
  auto child = std::allocate_shared<ContextState>(RecyclingAllocator<ContextState>(), true);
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
  if (ended) cancel(child, ended);
  return child;
}

CancelFunc cancelOf(const std::shared_ptr<ContextState>& s) {
  return [w = std::weak_ptr<ContextState>(s)] {
    if (auto s = w.lock()) cancel(s, ErrCanceled);
  };
}

}  // namespace

size_t timerEntryCount() { return Timer::Get().Entries(); }

ContextState::~ContextState() {
  detach(parent.lock(), idInParent);
  if (timed) Timer::Get().Remove(timerKey);
}

}  // namespace internal

using internal::ContextState;

Context Context::Background() {
  static const auto* background = new std::shared_ptr<ContextState>(std::make_shared<ContextState>(false));
  return Context(*background);
}

bool Context::Done() const { return state_ != nullptr && state_->done.load(std::memory_order_acquire); }

Error Context::Err() const {
  if (!Done()) return Error();
  return state_->err;
}

Context::Registration Context::OnDone(std::function<void()> callback) const {
  if (state_ == nullptr || !state_->canEnd || !callback) return Registration();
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
      // Already taken by cancel(): wait unless it is this thread that runs it.
      while (state_->runningID == id_ && state_->runningThread != std::this_thread::get_id()) {
        lock.Wait(state_->callbackReturned);
      }
    }
  }
  state_.reset();
  id_ = 0;
}

CancelableContext WithCancel(const Context& parent) {
  auto child = internal::newChild(parent.state_);
  return CancelableContext{Context(child), internal::cancelOf(child)};
}

CancelableContext WithTimeout(const Context& parent, Duration timeout) {
  auto child = internal::newChild(parent.state_);
  CancelableContext result{Context(child), internal::cancelOf(child)};
  if (timeout <= Duration::zero()) {
    internal::cancel(child, ErrDeadlineExceeded);
    return result;
  }
  // A deadline beyond a century is no deadline; it also keeps the sum finite.
  if (timeout > std::chrono::hours(24 * 365 * 100)) return result;
  auto when = internal::Clock::now() + std::chrono::duration_cast<internal::Clock::duration>(timeout);
  // The entry exists before the child records it. A child that ended in
  // between (its parent ended, or the deadline passed) had nothing to
  // remove when it was cancelled, so its entry is removed here.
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
