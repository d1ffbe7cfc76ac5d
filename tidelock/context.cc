#include "tidelock/context.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "tidelock/context_internal.h"
#include "tidelock/internal/callback_runner.h"
#include "tidelock/internal/mutex.h"
#include "tidelock/internal/recycling_allocator.h"
#include "tidelock/internal/threads.h"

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

// The real time at which a deadline on the deadline clock comes.
Clock::time_point realTimeOf(Clock::time_point deadline) {
  if (deadline == kNoDeadline) return deadline;
  return deadline - Clock::duration(clockShift.load(std::memory_order_relaxed));
}

// Until when a wait for something due at real time `at` may sleep: `at`,
// but once a test has moved the deadline clock no sleep lasts over a
// millisecond, so that a wait sees a later move by itself.
Clock::time_point sleepUntil(Clock::time_point at) {
  if (clockShift.load(std::memory_order_relaxed) == 0) return at;
  return std::min(at, Clock::now() + std::chrono::milliseconds(1));
}

// One sleep on cv until `until` on the real clock, kNoDeadline for none.
void sleepOnce(MutexLock& lock, std::condition_variable& cv, Clock::time_point until) {
  if (until == kNoDeadline) {
    lock.Wait(cv);
  } else {
    (void)lock.WaitUntil(cv, until);
  }
}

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
  // Notified when the context ends and each time a callback returns, for
  // Wait and for Registration's wait.
  std::condition_variable changed;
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

// Where an ended context's callbacks run. A cancel runs them, and those of
// every descendant it ends, on its caller's thread, as the host asked for the
// end there. An end by a deadline, whether the timer or an asker found it,
// runs no host code where it was found: `onRunner` collects each ended
// context that has callbacks, descendants included, and each becomes a
// runner item of its own, so a blocked callback holds up only the later
// callbacks of its own context. Either way one context's callbacks run in
// order on one thread.
using Ended = std::vector<std::shared_ptr<ContextState>>;

// `timerTookEntry`: the timer has taken the context's entry out already.
void end(const std::shared_ptr<ContextState>& s, const Error& err, Ended* onRunner, bool timerTookEntry = false);
void runCallbacks(const std::shared_ptr<ContextState>& s);
void postCallbacks(Ended ended);

// Reads the clock only for a context with a deadline.
bool isDue(const ContextState& s) { return s.deadline != kNoDeadline && deadlineNow() >= s.deadline; }

// Deadlines.
//
// One thread fires every deadline, and it runs no host code: it takes the
// due entries out under its lock and, after dropping it, ends each context
// and hands those that have callbacks to the callback runner, one item a
// context; a due context reads as ended before that all the same, since
// asking reads the clock. A context without callbacks queues nothing, so a
// runner stuck at its cap keeps no ended context alive. The first batch of a
// wake is small, so that a storm's first callbacks start at once, and each
// next one twice as large up to kLargestPost, so that a storm costs few
// posts. WithTimeout adds an entry keyed by its deadline (and a sequence
// number, for equal deadlines) that points weakly at the context, so a
// pending deadline keeps nothing alive.
// The thread sleeps until the earliest deadline, and `armed_` records until
// when: Add wakes it only for an earlier one, and Remove never does, since a
// thread that wakes for a removed entry just sleeps again. A context
// remembers its entry (`timed`, `timerKey`) under its own lock; whichever
// comes first, its end, its destruction or the deadline, takes the entry
// out (an end for the timer knows it is gone already), and removing an
// entry that is already gone does nothing.
//
// The thread is started with the first deadline, never joined, and the
// timer is never destroyed, so a pending deadline cannot hold up the
// process's exit. When it cannot be started, the next WithTimeout, OnDone,
// Wait or WaitFor tries again (Retry), and so does asking a context that has
// ended by its deadline; while the runner misses a thread, the timer thread
// tries again for it every kRunnerRetry. A forked child starts its own at
// once when deadlines were pending at the fork, else as above.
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
    StartLocked();
    if (when < armed_) {
      armed_ = when;
      asleep_ = false;
      wake_.notify_one();
    }
    return key;
  }

  // Starts the thread if an earlier start failed; one atomic load otherwise.
  void Retry() TIDELOCK_EXCLUDES(mu_) {
    if (!missing_.load(std::memory_order_relaxed)) return;
    MutexLock lock(mu_);
    StartLocked();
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
  static constexpr std::chrono::milliseconds kRunnerRetry{10};

  Timer() { OnFork(&ForkPrepare, &ForkParent, &ForkChild); }

  // Starting a thread under mu_ is safe: the new thread takes mu_ only once
  // it runs.
  void StartLocked() TIDELOCK_REQUIRES(mu_) {
    if (started_ || entries_.empty()) return;
    started_ = StartDetachedThread([this] { Run(); });
    missing_.store(!started_, std::memory_order_relaxed);
  }

  static constexpr size_t kFirstPost = 64;
  static constexpr size_t kLargestPost = 1024;

  void Run() TIDELOCK_EXCLUDES(mu_) {
    CallbackRunner& runner = CallbackRunner::Get();
    size_t postSize = kFirstPost;
    MutexLock lock(mu_);
    for (;;) {
      if (runner.StartFailed()) {
        lock.Unlock();
        runner.Retry();
        lock.Lock();
      }
      const Clock::time_point retry = runner.StartFailed() ? Clock::now() + kRunnerRetry : kNoDeadline;
      if (entries_.empty()) {
        armed_ = kNoDeadline;
        sleepOnce(lock, wake_, retry);
        postSize = kFirstPost;
        continue;
      }
      const Clock::time_point first = entries_.begin()->first.first;
      const Clock::time_point now = deadlineNow();
      if (now < first) {
        armed_ = first;
        // The wait is on the real clock, which runs behind deadlineNow()
        // by what tests have added to it.
        asleep_ = true;
        lock.WaitUntil(wake_, std::min(retry, Clock::now() + (first - now)));
        asleep_ = false;
        postSize = kFirstPost;
        continue;
      }
      std::vector<std::weak_ptr<ContextState>> due;
      due.reserve(postSize);
      while (!entries_.empty() && entries_.begin()->first.first <= now && due.size() < postSize) {
        due.push_back(std::move(entries_.begin()->second));
        entries_.erase(entries_.begin());
      }
      lock.Unlock();
      postSize = std::min(postSize * 2, kLargestPost);
      Ended withCallbacks;
      for (std::weak_ptr<ContextState>& w : due) {
        // A context the host dropped meanwhile is gone here, on this thread.
        if (auto s = w.lock()) end(s, ErrDeadlineExceeded, &withCallbacks, true);
      }
      due.clear();
      if (!withCallbacks.empty()) {
        postCallbacks(std::move(withCallbacks));
        // The runner thread this woke is often queued on this CPU, and would
        // wait until the whole storm is taken out: let it run first.
        std::this_thread::yield();
      }
      lock.Lock();
    }
  }

  static void ForkPrepare() TIDELOCK_NO_THREAD_SAFETY_ANALYSIS { Get().mu_.Lock(); }
  static void ForkParent() TIDELOCK_NO_THREAD_SAFETY_ANALYSIS { Get().mu_.Unlock(); }
  // The child has no timer thread: it starts its own now for the deadlines
  // pending at the fork, so that they come with no call into the library;
  // when that start fails, Retry's callers try again.
  static void ForkChild() TIDELOCK_NO_THREAD_SAFETY_ANALYSIS {
    Timer& t = Get();
    new (&t.wake_) std::condition_variable;  // its waiter was the parent's thread
    t.started_ = false;
    t.asleep_ = false;
    t.armed_ = kNoDeadline;
    t.missing_.store(false, std::memory_order_relaxed);
    t.StartLocked();
    t.mu_.Unlock();
  }

  Mutex mu_;
  std::condition_variable wake_;
  std::map<TimerKey, std::weak_ptr<ContextState>> entries_ TIDELOCK_GUARDED_BY(mu_);
  uint64_t seq_ TIDELOCK_GUARDED_BY(mu_) = 0;
  bool started_ TIDELOCK_GUARDED_BY(mu_) = false;
  // Entries wait for a thread that could not be started; read by Retry without mu_.
  std::atomic<bool> missing_{false};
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

// The contexts whose callbacks a thread is running now, each noted by a node
// on that thread's stack. It is there for fork(): in a child the threads
// that ran them are gone, so the child forgets that they ran, which lets a
// registration of such a callback go at once, and hands the callbacks not
// yet started to its own runner. The prepare handler holds this lock and
// every noted context's, so the child finds them consistent.
class RunningCallbacks {
 public:
  struct Node {
    // The running thread's own handle, which outlives the node.
    const std::shared_ptr<ContextState>* state;
    std::thread::id thread;
    Node* prev = nullptr;
    Node* next = nullptr;
  };

  static RunningCallbacks& Get() {
    static RunningCallbacks* running = new RunningCallbacks;
    return *running;
  }

  RunningCallbacks(const RunningCallbacks&) = delete;
  RunningCallbacks& operator=(const RunningCallbacks&) = delete;

  // Neither is called with a context's lock held.
  void Add(Node& n) TIDELOCK_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    n.next = head_;
    if (head_ != nullptr) head_->prev = &n;
    head_ = &n;
  }
  void Remove(Node& n) TIDELOCK_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    unlinkLocked(n);
  }

 private:
  RunningCallbacks() {
    // Registered after the runner's handlers, so that in a child the runner
    // has begun anew before this one posts to it.
    (void)CallbackRunner::Get();
    OnFork(&ForkPrepare, &ForkParent, &ForkChild);
  }

  void unlinkLocked(Node& n) TIDELOCK_REQUIRES(mu_) {
    if (n.prev != nullptr) n.prev->next = n.next;
    if (n.next != nullptr) n.next->prev = n.prev;
    if (head_ == &n) head_ = n.next;
    n.prev = n.next = nullptr;
  }

  static void ForkPrepare() TIDELOCK_NO_THREAD_SAFETY_ANALYSIS {
    RunningCallbacks& r = Get();
    r.mu_.Lock();
    // No thread holds a noted context's lock while it waits for another's
    // or for this one, so taking them in any order cannot deadlock.
    for (Node* n = r.head_; n != nullptr; n = n->next) (*n->state)->mu.Lock();
  }
  static void ForkParent() TIDELOCK_NO_THREAD_SAFETY_ANALYSIS {
    RunningCallbacks& r = Get();
    for (Node* n = r.head_; n != nullptr; n = n->next) (*n->state)->mu.Unlock();
    r.mu_.Unlock();
  }
  static void ForkChild() TIDELOCK_NO_THREAD_SAFETY_ANALYSIS {
    RunningCallbacks& r = Get();
    const std::thread::id self = std::this_thread::get_id();
    Ended orphaned;
    for (Node* n = r.head_; n != nullptr;) {
      Node* next = n->next;
      // The dead thread's stack is still mapped, with its handle on it.
      const std::shared_ptr<ContextState>& s = *n->state;
      if (n->thread != self) {
        r.unlinkLocked(*n);
        s->running.clear();
        new (&s->changed) std::condition_variable;  // its waiters were the parent's threads
        if (!s->callbacks.empty()) orphaned.push_back(s);
      }
      s->mu.Unlock();
      n = next;
    }
    r.mu_.Unlock();
    postCallbacks(std::move(orphaned));
  }

  Mutex mu_;
  Node* head_ TIDELOCK_GUARDED_BY(mu_) = nullptr;
};

// Runs the callbacks of an ended context in id order, but for those whose
// registration went first. Only the end's own thread runs them, since none
// can be added once the context has ended.
void runCallbacks(const std::shared_ptr<ContextState>& s) {
  RunningCallbacks::Node node{&s, std::this_thread::get_id()};
  RunningCallbacks::Get().Add(node);
  {
    MutexLock lock(s->mu);
    while (!s->callbacks.empty()) {
      auto it = s->callbacks.begin();
      const uint64_t id = it->first;
      std::function<void()> fn = std::move(it->second);
      s->callbacks.erase(it);
      s->running.emplace_back(id, node.thread);
      lock.Unlock();
      try {
        fn();
      } catch (...) {
        // A host callback's failure must not stop the others.
      }
      fn = nullptr;  // drop what it captured before retaking the lock
      lock.Lock();
      // A fork from inside the callback leaves the child's list cleared.
      auto mine = std::find(s->running.begin(), s->running.end(), std::pair(id, node.thread));
      if (mine != s->running.end()) s->running.erase(mine);
      s->changed.notify_all();
    }
  }
  RunningCallbacks::Get().Remove(node);
}

// Takes only one context's lock at a time, and none while calling out.
void end(const std::shared_ptr<ContextState>& s, const Error& err, Ended* onRunner, bool timerTookEntry) {
  std::map<uint64_t, std::weak_ptr<ContextState>> children;
  std::shared_ptr<ContextState> parent;
  uint64_t idInParent;
  bool timed;
  TimerKey timerKey;
  bool anyCallback;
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
    timed = std::exchange(s->timed, false) && !timerTookEntry;
    timerKey = s->timerKey;
    // None can be added from now on: OnDone runs a late one at once.
    anyCallback = !s->callbacks.empty();
    s->changed.notify_all();
  }
  detach(parent, idInParent);
  if (timed) Timer::Get().Remove(timerKey);
  for (auto& [id, w] : children) {
    if (auto child = w.lock()) end(child, why, onRunner);
  }
  if (!anyCallback) return;
  if (onRunner == nullptr) {
    runCallbacks(s);
  } else {
    onRunner->push_back(s);
  }
}

// One runner item a context. An item holds its context weakly: one whose
// handles and registrations all went before its turn has nothing to run.
void postCallbacks(Ended ended) {
  if (ended.empty()) return;
  std::vector<std::weak_ptr<ContextState>> items(ended.begin(), ended.end());
  ended.clear();
  const size_t count = items.size();
  CallbackRunner::Get().Post(count, [items = std::move(items)](size_t i) mutable {
    // Each item lets go of its context as it returns.
    if (auto s = std::exchange(items[i], {}).lock()) runCallbacks(s);
  });
}

void endOnRunner(const std::shared_ptr<ContextState>& s, const Error& err) {
  Ended ended;
  end(s, err, &ended);
  postCallbacks(std::move(ended));
}

// Ends s if the clock has passed its deadline; answers whether it has ended.
bool endIfDue(const std::shared_ptr<ContextState>& s) {
  if (!isDue(*s)) return s->done.load(std::memory_order_acquire);
  endOnRunner(s, ErrDeadlineExceeded);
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
  if (ended) end(child, ended, nullptr);
  return child;
}

CancelFunc cancelOf(const std::shared_ptr<ContextState>& s) {
  return [w = std::weak_ptr<ContextState>(s)] {
    if (auto s = w.lock()) end(s, ErrCanceled, nullptr);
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

namespace {

// What a failed thread start left missing is tried again from the calls
// that meet deadlines.
void retryStarts() {
  Timer::Get().Retry();
  CallbackRunner::Get().Retry();
}

// Waits until s has ended or the real clock reaches `until` (kNoDeadline:
// no bound); answers whether it has ended. Its deadline wakes it by the
// clock; a cancel wakes it from the cancelling thread, through `changed`.
bool waitForEnd(const std::shared_ptr<ContextState>& s, Clock::time_point until) {
  MutexLock lock(s->mu);
  for (;;) {
    if (s->done.load(std::memory_order_relaxed)) return true;
    if (isDue(*s)) break;
    if (until != kNoDeadline && Clock::now() >= until) return false;
    sleepOnce(lock, s->changed, std::min(until, sleepUntil(realTimeOf(s->deadline))));
  }
  lock.Unlock();
  endOnRunner(s, ErrDeadlineExceeded);
  return true;
}

}  // namespace

std::optional<Clock::time_point> earliestDeadlineOf(const Context& a, const Context& b) {
  std::optional<Clock::time_point> earliest = a.Deadline();
  if (auto d = b.Deadline(); d && (!earliest || *d < *earliest)) earliest = d;
  return earliest;
}

void SleepUntilEnded(MutexLock& lock, std::condition_variable& cv, const Context& a, const Context& b) {
  sleepOnce(lock, cv, sleepUntil(earliestDeadlineOf(a, b).value_or(kNoDeadline)));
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
  if (!state_->done.load(std::memory_order_acquire) && !internal::endIfDue(state_)) return false;
  // A host that asks may call nothing else: a start of the deadlines'
  // threads that failed is tried again here too.
  if (state_->deadline != internal::kNoDeadline) internal::retryStarts();
  return true;
}

Error Context::Err() const {
  if (!Done()) return Error();
  return state_->err;
}

Context::Registration Context::OnDone(std::function<void()> callback) const {
  if (state_ == nullptr || !state_->canEnd || !callback) return Registration();
  internal::retryStarts();
  // A context past its deadline ends now: its other callbacks go to the
  // runner, and this one runs below.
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

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const {
  if (state_ == nullptr || state_->deadline == internal::kNoDeadline) return std::nullopt;
  return internal::realTimeOf(state_->deadline);
}

Error Context::Wait() const {
  if (state_ == nullptr || !state_->canEnd) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  internal::retryStarts();
  (void)internal::waitForEnd(state_, internal::kNoDeadline);
  return state_->err;
}

bool Context::WaitFor(Duration timeout) const {
  const auto bound = std::chrono::duration_cast<internal::Clock::duration>(
      std::min<Duration>(timeout, std::chrono::hours(24 * 365 * 100)));
  const auto until = internal::Clock::now() + std::max(bound, internal::Clock::duration::zero());
  if (state_ == nullptr || !state_->canEnd) {
    std::this_thread::sleep_until(until);
    return false;
  }
  internal::retryStarts();
  return internal::waitForEnd(state_, until);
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
        lock.Wait(state_->changed);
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
    internal::end(child, ErrDeadlineExceeded, nullptr);
    return result;
  }
  if (never) return result;
  internal::CallbackRunner::Get().Retry();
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
