#include "tidelock/context.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tidelock/internal/recycling_allocator.h"

namespace tidelock {
namespace internal {
namespace {

using Clock = std::chrono::steady_clock;
using TimerKey = std::pair<Clock::time_point, uint64_t>;

}  // namespace

struct ContextState {
  explicit ContextState(bool can_end) : can_end(can_end) {}
  ~ContextState();

  // False for Background: nothing is ever registered on it.
  const bool can_end;

  std::mutex mu;
  // Signalled each time a callback returns, for Registration's wait.
  std::condition_variable callback_returned;
  // Set once, after err, so Err() can read err without the lock.
  std::atomic<bool> done{false};
  Error err;

  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::map<uint64_t, std::weak_ptr<ContextState>> children;
  uint64_t running_id = 0;
  std::thread::id running_thread;

  std::weak_ptr<ContextState> parent;
  uint64_t id_in_parent = 0;
  bool timed = false;
  TimerKey timer_key;
};

namespace {

void Cancel(const std::shared_ptr<ContextState>& s, const Error& err);

// One thread fires every deadline. It is never joined and the timer is never
// destroyed, so a pending deadline cannot hold up the process's exit.
class Timer {
 public:
  static Timer& Get() {
    static Timer* timer = new Timer;
    return *timer;
  }

  TimerKey Add(Clock::time_point when, std::weak_ptr<ContextState> state) {
    std::lock_guard<std::mutex> lock(mu_);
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
    // The thread re-arms whenever it wakes, so it needs waking only for a
    // deadline earlier than the one it sleeps until (removals leave it be).
    if (when < armed_) {
      armed_ = when;
      wake_.notify_one();
    }
    return key;
  }

  void Remove(const TimerKey& key) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.erase(key);
  }

 private:
  Timer() = default;

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        armed_ = Clock::time_point::max();
        wake_.wait(lock);
        continue;
      }
      Clock::time_point first = entries_.begin()->first.first;
      if (Clock::now() < first) {
        armed_ = first;
        wake_.wait_until(lock, first);
        continue;
      }
      std::vector<std::weak_ptr<ContextState>> due;
      Clock::time_point now = Clock::now();
      while (!entries_.empty() && entries_.begin()->first.first <= now) {
        due.push_back(std::move(entries_.begin()->second));
        entries_.erase(entries_.begin());
      }
      // Cancelling, and a state's destructor, take this lock themselves.
      lock.unlock();
      for (auto& w : due) {
        if (auto s = w.lock()) Cancel(s, ErrDeadlineExceeded);
      }
      due.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::map<TimerKey, std::weak_ptr<ContextState>> entries_;
  uint64_t seq_ = 0;
  bool started_ = false;
  Clock::time_point armed_ = Clock::time_point::max();  // what the thread sleeps until
};

void Detach(const std::shared_ptr<ContextState>& parent, uint64_t id) {
  if (!parent) return;
  std::lock_guard<std::mutex> lock(parent->mu);
  parent->children.erase(id);
}

// Takes only one context's lock at a time, and none while calling out.
void Cancel(const std::shared_ptr<ContextState>& s, const Error& err) {
  std::map<uint64_t, std::weak_ptr<ContextState>> children;
  std::shared_ptr<ContextState> parent;
  uint64_t id_in_parent;
  bool timed;
  TimerKey timer_key;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->done.load(std::memory_order_relaxed)) return;
    s->err = err;
    s->done.store(true, std::memory_order_release);
    children.swap(s->children);
    parent = s->parent.lock();
    s->parent.reset();
    id_in_parent = s->id_in_parent;
    timed = std::exchange(s->timed, false);
    timer_key = s->timer_key;
  }
  Detach(parent, id_in_parent);
  if (timed) Timer::Get().Remove(timer_key);
  for (auto& [id, w] : children) {
    if (auto child = w.lock()) Cancel(child, err);
  }

  std::unique_lock<std::mutex> lock(s->mu);
  while (!s->callbacks.empty()) {
    auto it = s->callbacks.begin();
    uint64_t id = it->first;
    std::function<void()> fn = std::move(it->second);
    s->callbacks.erase(it);
    s->running_id = id;
    s->running_thread = std::this_thread::get_id();
    lock.unlock();
    try {
      fn();
    } catch (...) {
      // A host callback's failure must not stop the others.
    }
    fn = nullptr;  // drop what it captured before retaking the lock
    lock.lock();
    s->running_id = 0;
    s->callback_returned.notify_all();
  }
}

std::shared_ptr<ContextState> NewChild(const std::shared_ptr<ContextState>& parent) {
  // One per filter run, so from the per-thread free blocks.
  auto child = std::allocate_shared<ContextState>(RecyclingAllocator<ContextState>(), true);
  if (!parent || !parent->can_end) return child;
  Error ended;
  {
    std::lock_guard<std::mutex> lock(parent->mu);
    if (parent->done.load(std::memory_order_relaxed)) {
      ended = parent->err;
    } else {
      uint64_t id = parent->next_id++;
      parent->children.emplace(id, child);
      child->parent = parent;
      child->id_in_parent = id;
    }
  }
  if (ended) Cancel(child, ended);
  return child;
}

CancelFunc CancelOf(const std::shared_ptr<ContextState>& s) {
  return [w = std::weak_ptr<ContextState>(s)] {
    if (auto s = w.lock()) Cancel(s, ErrCanceled);
  };
}

}  // namespace

ContextState::~ContextState() {
  Detach(parent.lock(), id_in_parent);
  if (timed) Timer::Get().Remove(timer_key);
}

}  // namespace internal

using internal::ContextState;

Context Context::Background() {
  static const auto* background = new std::shared_ptr<ContextState>(
      std::make_shared<ContextState>(false));
  return Context(*background);
}

bool Context::Done() const {
  return state_ != nullptr && state_->done.load(std::memory_order_acquire);
}

Error Context::Err() const {
  if (!Done()) return Error();
  return state_->err;
}

Context::Registration Context::OnDone(std::function<void()> callback) const {
  if (state_ == nullptr || !state_->can_end || !callback) return Registration();
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->done.load(std::memory_order_relaxed)) {
      uint64_t id = state_->next_id++;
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
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (state_ == nullptr) return;
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    if (state_->callbacks.erase(id_) == 0) {
      // Already taken by Cancel: wait unless it is this thread that runs it.
      state_->callback_returned.wait(lock, [&] {
        return state_->running_id != id_ ||
               state_->running_thread == std::this_thread::get_id();
      });
    }
  }
  state_.reset();
  id_ = 0;
}

CancelableContext WithCancel(const Context& parent) {
  auto child = internal::NewChild(parent.state_);
  return CancelableContext{Context(child), internal::CancelOf(child)};
}

CancelableContext WithTimeout(const Context& parent, Duration timeout) {
  auto child = internal::NewChild(parent.state_);
  CancelableContext result{Context(child), internal::CancelOf(child)};
  if (timeout <= Duration::zero()) {
    internal::Cancel(child, ErrDeadlineExceeded);
    return result;
  }
  // A deadline beyond a century is no deadline; it also keeps the sum finite.
  if (timeout > std::chrono::hours(24 * 365 * 100)) return result;
  auto when = internal::Clock::now() +
              std::chrono::duration_cast<internal::Clock::duration>(timeout);
  internal::TimerKey key = internal::Timer::Get().Add(when, child);
  bool ended;
  {
    std::lock_guard<std::mutex> lock(child->mu);
    ended = child->done.load(std::memory_order_relaxed);
    if (!ended) {
      child->timed = true;
      child->timer_key = key;
    }
  }
  if (ended) internal::Timer::Get().Remove(key);
  return result;
}

}  // namespace tidelock
