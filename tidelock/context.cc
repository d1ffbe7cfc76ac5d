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
// (newChild), never the reverse, and a context's while the hand-over's
// (Handover) is taken; everything else holds one context's lock at a time and
// none while it calls out.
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

  // Each stamped with the fork generation it was registered or started in:
  // in a forked child, what the parent registered never runs, and a callback
  // that ran on a thread the child lacks is over.
  struct Callback {
    std::function<void()> fn;
    uint64_t generation;
  };
  struct Running {
    uint64_t id;
    std::thread::id thread;
    uint64_t generation;
    bool operator==(const Running&) const = default;
  };

  uint64_t nextID TIDELOCK_GUARDED_BY(mu) = 1;
  // Registered and not yet started. A callback stays here after the end
  // until the thread that runs it takes it out, so that a registration
  // dropped before then still keeps it from running.
  std::map<uint64_t, Callback> callbacks TIDELOCK_GUARDED_BY(mu);
  std::map<uint64_t, std::weak_ptr<ContextState>> children TIDELOCK_GUARDED_BY(mu);
  // The callbacks running now, for Registration.
  std::vector<Running> running TIDELOCK_GUARDED_BY(mu);
  // Ended by a deadline and handed to the runner, whose item has not taken
  // it yet: dropping its last registration takes it out of the hand-over.
  bool handedOver TIDELOCK_GUARDED_BY(mu) = false;

  // Until the context ends: where it is registered, to be taken out again.
  std::weak_ptr<ContextState> parent TIDELOCK_GUARDED_BY(mu);
  uint64_t idInParent TIDELOCK_GUARDED_BY(mu) = 0;
  bool timed TIDELOCK_GUARDED_BY(mu) = false;
  TimerKey timerKey TIDELOCK_GUARDED_BY(mu);

  // Its place in the hand-over's list, guarded by the hand-over's lock
  // (which the analysis cannot name from here).
  enum class Waiting : uint8_t { kNo, kListed, kDropped };
  Waiting waiting = Waiting::kNo;
  uint64_t listedIn = 0;  // the fork generation it was listed in
  ContextState* older = nullptr;
  ContextState* newer = nullptr;
  std::shared_ptr<ContextState> self;  // keeps it while listed
};

namespace {

// Where an ended context's callbacks run. A cancel runs them, and those of
// every descendant it ends, on its caller's thread, as the host asked for the
// end there. An end by a deadline, whether the timer or an asker found it,
// runs no host code where it was found: it hands each ended context that has
// callbacks, descendants included, to the runner as it ends it (Batch,
// Handover), and each is run by a runner item of its own, so a blocked
// callback holds up only the later callbacks of its own context. Either way
// one context's callbacks run in order on one thread.
class Batch;

// `timerTookEntry`: the timer has taken the context's entry out already.
void end(const std::shared_ptr<ContextState>& s, const Error& err, Batch* onRunner, bool timerTookEntry = false);
void runCallbacks(const std::shared_ptr<ContextState>& s);

using Ended = std::vector<std::shared_ptr<ContextState>>;

// The contexts ended by a deadline whose callbacks wait for the runner: a
// list, oldest first, and runner items that each run the oldest one. A
// listed context holds itself, so the runner's queue holds nothing of any
// context, and one whose last registration goes while it waits is taken off
// at once (Drop): a runner stuck at its cap keeps no context that no one
// holds. Items are posted only while more contexts are listed than items are
// on their way, so there is about one item a waiting context, whatever was
// dropped.
//
// A forked child forgets the list: the parent runs those callbacks. It
// keeps the contexts listed, unrun and not destroyed, since a thread the
// child does not have may have held one's lock.
class Handover {
 public:
  static Handover& Get() {
    static Handover* handover = new Handover;
    return *handover;
  }

  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

  // Lists each of `ended` whose callbacks have not all gone meanwhile, and
  // posts the items they need. Called with no context's lock held.
  void List(Ended& ended) TIDELOCK_EXCLUDES(mu_) {
    size_t items = 0;
    {
      MutexLock lock(mu_);
      const uint64_t generation = ForkGeneration();
      for (std::shared_ptr<ContextState>& s : ended) {
        if (s->waiting == ContextState::Waiting::kDropped) continue;
        s->waiting = ContextState::Waiting::kListed;
        s->listedIn = generation;
        s->older = newest_;
        s->newer = nullptr;
        (newest_ != nullptr ? newest_->newer : oldest_) = s.get();
        newest_ = s.get();
        s->self = std::move(s);
        ++listed_;
      }
      if (listed_ > itemsComing_) {
        items = listed_ - itemsComing_;
        itemsComing_ = listed_;
      }
    }
    ended.clear();
    if (items > 0) CallbackRunner::Get().Post(items, [](size_t) { Get().RunOldest(); });
  }

  // The last callback of s went before its turn: s is taken off the list,
  // or, not listed yet, is not listed. The caller holds s.
  void Drop(ContextState& s) TIDELOCK_EXCLUDES(mu_) {
    std::shared_ptr<ContextState> self;  // let go of once the lock is free
    MutexLock lock(mu_);
    switch (s.waiting) {
      case ContextState::Waiting::kNo:
        s.waiting = ContextState::Waiting::kDropped;
        break;
      case ContextState::Waiting::kListed:
        // One listed before a fork is on the parent's list, not this one.
        if (s.listedIn == ForkGeneration()) self = unlinkLocked(s);
        break;
      case ContextState::Waiting::kDropped:
        break;
    }
  }

  // Tests only.
  size_t Listed() TIDELOCK_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return listed_;
  }

 private:
  Handover() { OnFork(&ForkPrepare, &ForkParent, &ForkChild); }

  // One runner item.
  void RunOldest() TIDELOCK_EXCLUDES(mu_) {
    std::shared_ptr<ContextState> s;
    {
      MutexLock lock(mu_);
      if (itemsComing_ > 0) --itemsComing_;
      if (oldest_ == nullptr) return;  // its context's callbacks all went
      s = unlinkLocked(*oldest_);
    }
    runCallbacks(s);
  }

  std::shared_ptr<ContextState> unlinkLocked(ContextState& s) TIDELOCK_REQUIRES(mu_) {
    (s.older != nullptr ? s.older->newer : oldest_) = s.newer;
    (s.newer != nullptr ? s.newer->older : newest_) = s.older;
    s.older = s.newer = nullptr;
    s.waiting = ContextState::Waiting::kNo;
    --listed_;
    return std::move(s.self);
  }

  static void ForkPrepare() TIDELOCK_NO_THREAD_SAFETY_ANALYSIS { Get().mu_.Lock(); }
  static void ForkParent() TIDELOCK_NO_THREAD_SAFETY_ANALYSIS { Get().mu_.Unlock(); }
  static void ForkChild() TIDELOCK_NO_THREAD_SAFETY_ANALYSIS {
    Handover& h = Get();
    h.oldest_ = h.newest_ = nullptr;
    h.listed_ = 0;
    h.itemsComing_ = 0;
    h.mu_.Unlock();
  }

  Mutex mu_;
  // Through the contexts' own `older` and `newer`.
  ContextState* oldest_ TIDELOCK_GUARDED_BY(mu_) = nullptr;
  ContextState* newest_ TIDELOCK_GUARDED_BY(mu_) = nullptr;
  size_t listed_ TIDELOCK_GUARDED_BY(mu_) = 0;
  size_t itemsComing_ TIDELOCK_GUARDED_BY(mu_) = 0;  // posted and not yet run
};

// What one end by a deadline hands over: the ended contexts that have
// callbacks, listed as they come, the first few at once and then in batches
// twice as large up to kLargest, so that the first callbacks of a storm or
// of a large subtree start at once and a storm costs few posts.
class Batch {
 public:
  Batch() = default;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() { (void)Finish(); }

  void Add(std::shared_ptr<ContextState> s) {
    ended_.push_back(std::move(s));
    if (ended_.size() < next_) return;
    const bool first = next_ == kFirst;
    (void)Finish();
    // More of a large subtree follow: let the runner thread just woken,
    // often queued on this CPU, start on the first ones.
    if (first) std::this_thread::yield();
  }
  // Hands over what is left; answers whether there was any.
  bool Finish() {
    if (ended_.empty()) return false;
    Handover::Get().List(ended_);
    next_ = std::min(next_ * 2, kLargest);
    return true;
  }

 private:
  static constexpr size_t kFirst = 64;
  static constexpr size_t kLargest = 1024;
  Ended ended_;
  size_t next_ = kFirst;
};

// Reads the clock only for a context with a deadline.
bool isDue(const ContextState& s) { return s.deadline != kNoDeadline && deadlineNow() >= s.deadline; }

// Deadlines.
//
// One thread fires every deadline, and it runs no host code: it takes the
// due entries out under its lock and, after dropping it, ends each context
// and hands those that have callbacks over to the runner as it ends them
// (Batch); a due context reads as ended before that all the same, since
// asking reads the clock. A context without callbacks queues nothing. It
// takes at most kLargestTake entries under its lock at a time, starting
// small, so that a storm's first contexts are ended at once. WithTimeout adds an entry keyed by its deadline (and a
// sequence number, for equal deadlines) that points weakly at the context, so a pending deadline keeps nothing alive.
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
// tries again for it every kRunnerRetry. A forked child forgets the
// parent's entries: their contexts end in the parent, and one the child asks
// still reads the clock. Its thread starts with its first WithTimeout.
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

  static constexpr size_t kFirstTake = 64;
  static constexpr size_t kLargestTake = 1024;

  void Run() TIDELOCK_EXCLUDES(mu_) {
    CallbackRunner& runner = CallbackRunner::Get();
    size_t takeSize = kFirstTake;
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
        takeSize = kFirstTake;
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
        takeSize = kFirstTake;
        continue;
      }
      std::vector<std::weak_ptr<ContextState>> due;
      due.reserve(takeSize);
      while (!entries_.empty() && entries_.begin()->first.first <= now && due.size() < takeSize) {
        due.push_back(std::move(entries_.begin()->second));
        entries_.erase(entries_.begin());
      }
      lock.Unlock();
      takeSize = std::min(takeSize * 2, kLargestTake);
      Batch handedOver;
      for (std::weak_ptr<ContextState>& w : due) {
        // A context the host dropped meanwhile is gone here, on this thread.
        if (auto s = w.lock()) end(s, ErrDeadlineExceeded, &handedOver, true);
      }
      due.clear();
      if (handedOver.Finish()) {
        // The runner thread this woke is often queued on this CPU, and would
        // wait until the whole storm is taken out: let it run first.
        std::this_thread::yield();
      }
      lock.Lock();
    }
  }

  static void ForkPrepare() TIDELOCK_NO_THREAD_SAFETY_ANALYSIS { Get().mu_.Lock(); }
  static void ForkParent() TIDELOCK_NO_THREAD_SAFETY_ANALYSIS { Get().mu_.Unlock(); }
  // The child has no timer thread, and starts none here. The entries are
  // kept, not destroyed: freeing the last reference to a context's block
  // would be the child's first act on memory another thread may have used.
  static void ForkChild() TIDELOCK_NO_THREAD_SAFETY_ANALYSIS {
    Timer& t = Get();
    static auto* leftByFork = new std::vector<std::map<TimerKey, std::weak_ptr<ContextState>>>;
    leftByFork->emplace_back().swap(t.entries_);
    new (&t.wake_) std::condition_variable;  // its waiter was the parent's thread
    t.started_ = false;
    t.asleep_ = false;
    t.armed_ = kNoDeadline;
    t.missing_.store(false, std::memory_order_relaxed);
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

// The contexts whose callbacks each thread is running, for fork(). Each
// thread notes them in a record of its own, under the record's own lock, so
// running callbacks takes no lock that threads share. The prepare handler
// holds every record and the lock of every noted context across the fork,
// so that no context whose callbacks were running is left locked, between
// two callbacks, by a thread the child does not have: dropping such a
// callback's registration there returns at once. The child reads only what
// the prepare handler copied for it, and forgets every record but its own.
class RunningCallbacks {
 public:
  // This thread's record; the first call registers it.
  static RunningCallbacks& Mine() {
    static thread_local Owner owner;
    return *owner.record;
  }

  RunningCallbacks(const RunningCallbacks&) = delete;
  RunningCallbacks& operator=(const RunningCallbacks&) = delete;

  // Neither is called with a context's lock held.
  void Push(ContextState* s) TIDELOCK_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    running_.push_back(s);
  }
  void Pop() TIDELOCK_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    running_.pop_back();
  }

 private:
  RunningCallbacks() = default;

  // Registers this thread's record, and unregisters it as the thread ends.
  struct Owner {
    Owner() : record(new RunningCallbacks) {
      Registry& r = registry();
      MutexLock lock(r.mu);
      r.records.push_back(record);
      own = record;
    }
    ~Owner() {
      Registry& r = registry();
      {
        MutexLock lock(r.mu);
        r.records.erase(std::find(r.records.begin(), r.records.end(), record));
        own = nullptr;
      }
      delete record;
    }
    RunningCallbacks* const record;
  };

  struct Registry {
    Registry() { OnFork(&ForkPrepare, &ForkParent, &ForkChild); }
    Mutex mu;
    std::vector<RunningCallbacks*> records TIDELOCK_GUARDED_BY(mu);
    // The noted contexts whose locks the prepare handler holds.
    std::vector<ContextState*> held;
  };
  static Registry& registry() {
    static Registry* r = new Registry;
    return *r;
  }

  static void ForkPrepare() TIDELOCK_NO_THREAD_SAFETY_ANALYSIS {
    Registry& r = registry();
    r.mu.Lock();
    r.held.clear();
    for (RunningCallbacks* record : r.records) {
      record->mu_.Lock();
      r.held.insert(r.held.end(), record->running_.begin(), record->running_.end());
    }
    // A thread holds a noted context's lock only between two callbacks and
    // waits for no other lock meanwhile, so any order will do.
    for (ContextState* s : r.held) s->mu.Lock();
  }
  static void ForkParent() TIDELOCK_NO_THREAD_SAFETY_ANALYSIS {
    Registry& r = registry();
    for (ContextState* s : r.held) s->mu.Unlock();
    for (RunningCallbacks* record : r.records) record->mu_.Unlock();
    r.mu.Unlock();
  }
  static void ForkChild() TIDELOCK_NO_THREAD_SAFETY_ANALYSIS {
    Registry& r = registry();
    for (ContextState* s : r.held) {
      new (&s->changed) std::condition_variable;  // its waiters were the parent's threads
      s->mu.Unlock();
    }
    // The other records are the parent's threads'; they stay unfreed.
    r.records.clear();
    if (own != nullptr) {
      own->mu_.Unlock();
      r.records.push_back(own);
    }
    r.mu.Unlock();
  }

  // This thread's record once it has one.
  static inline thread_local RunningCallbacks* own = nullptr;

  Mutex mu_;
  std::vector<ContextState*> running_ TIDELOCK_GUARDED_BY(mu_);
};

// Runs the callbacks of an ended context in id order, but for those whose
// registration went first. Only the end's own thread runs them, since none
// can be added once the context has ended. In a forked child the parent's
// are dropped unrun, also when this thread forked from one of them and goes
// on here.
void runCallbacks(const std::shared_ptr<ContextState>& s) {
  const std::thread::id self = std::this_thread::get_id();
  RunningCallbacks& noted = RunningCallbacks::Mine();
  noted.Push(s.get());
  MutexLock lock(s->mu);
  s->handedOver = false;
  while (!s->callbacks.empty()) {
    auto it = s->callbacks.begin();
    const uint64_t id = it->first;
    ContextState::Callback callback = std::move(it->second);
    s->callbacks.erase(it);
    const uint64_t generation = ForkGeneration();
    const bool parents = callback.generation != generation;
    const ContextState::Running running{id, self, generation};
    if (!parents) s->running.push_back(running);
    lock.Unlock();
    if (!parents) {
      try {
        callback.fn();
      } catch (...) {
        // A host callback's failure must not stop the others.
      }
    }
    callback.fn = nullptr;  // drop what it captured before retaking the lock
    lock.Lock();
    if (parents) continue;
    s->running.erase(std::find(s->running.begin(), s->running.end(), running));
    s->changed.notify_all();
  }
  lock.Unlock();
  noted.Pop();
}

// Takes only one context's lock at a time, and none while calling out.
void end(const std::shared_ptr<ContextState>& s, const Error& err, Batch* onRunner, bool timerTookEntry) {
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
    s->handedOver = anyCallback && onRunner != nullptr;
    s->changed.notify_all();
  }
  detach(parent, idInParent);
  if (timed) Timer::Get().Remove(timerKey);
  // On the runner a context goes as it ends, before its descendants, so a
  // large subtree's first callbacks need not wait for the rest of it.
  if (anyCallback && onRunner != nullptr) onRunner->Add(s);
  for (auto& [id, w] : children) {
    if (auto child = w.lock()) end(child, why, onRunner);
  }
  if (anyCallback && onRunner == nullptr) runCallbacks(s);
}

void endOnRunner(const std::shared_ptr<ContextState>& s, const Error& err) {
  Batch handedOver;
  end(s, err, &handedOver);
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

size_t handedOverCount() { return Handover::Get().Listed(); }

namespace {
std::atomic<uint64_t> registrationWaits{0};
}  // namespace

uint64_t registrationWaitCount() { return registrationWaits.load(std::memory_order_relaxed); }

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
      state_->callbacks.emplace(id, ContextState::Callback{std::move(callback), internal::ForkGeneration()});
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
  bool lastOfHandedOver = false;
  {
    internal::MutexLock lock(state_->mu);
    if (state_->callbacks.erase(id_) == 1) {
      lastOfHandedOver = state_->handedOver && state_->callbacks.empty();
    } else {
      // Already taken by the end: wait unless it is this thread that runs it,
      // or a thread that a fork left behind in the parent.
      const std::thread::id self = std::this_thread::get_id();
      for (;;) {
        bool runningElsewhere = false;
        for (const ContextState::Running& r : state_->running) {
          if (r.id == id_ && r.thread != self && internal::AliveSince(r.thread, r.generation)) runningElsewhere = true;
        }
        if (!runningElsewhere) break;
        internal::registrationWaits.fetch_add(1, std::memory_order_relaxed);
        lock.Wait(state_->changed);
      }
    }
  }
  if (lastOfHandedOver) internal::Handover::Get().Drop(*state_);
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
