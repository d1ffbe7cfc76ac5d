// Cancellation contexts: a value handle over shared state that ends once,
// by cancellation or by deadline. Ending a context ends its children.
//
// A context ends by its deadline once the clock has passed it: Done(), Err()
// and OnDone read the clock (only on a context that has a deadline, its own
// or an ancestor's) and answer ended from that moment, whether or not the
// deadline thread has got to it yet. A cancel after that moment, before
// anything asked, also finds it ended by its deadline: the context and its
// children end with ErrDeadlineExceeded, and the cancel runs their callbacks
// on its own thread.
//
// Where callbacks run:
//  - a cancel runs the callbacks of every context it ends, its descendants'
//    included, on its caller's thread, before it returns;
//  - an end by deadline, the context's own or an ancestor's, runs them on
//    the library's callback runner: the deadline thread, or an asker that
//    found the deadline passed, ends the due contexts and hands each that
//    has callbacks to the runner as it ends it, so a large subtree's first
//    callbacks do not wait for the rest of it. A context without callbacks
//    queues nothing, and one whose registrations all go while it waits
//    leaves the queue then, so a runner that cannot keep up holds no context
//    that no one else holds. The callbacks of one context run one after
//    another on one thread, in the order they were registered; those of
//    different contexts may run at once, and instant ones keep to one
//    thread. The runner adds threads when its queue falls behind: while
//    callbacks return, up to one per usable CPU at work; while none returns
//    (they are blocked), up to its cap of 64 threads, or the CPU count where
//    that is more. Idle threads end, so a trickle after a storm keeps only
//    the threads it needs;
//  - when no thread can be started a callback waits likewise, and the start
//    is tried again by the next WithTimeout, OnDone, Wait or WaitFor, by
//    Done() or Err() of a context that has a deadline and has ended, and by
//    the runner's and the deadline thread's own threads while any live.
//    Nothing is run on the asking thread to make up for a missing thread.
// So a callback that blocks, or is slow, holds up the later callbacks of its
// own context. Other contexts' callbacks wait behind it for a thread: behind
// slow ones until one of the threads, one per CPU, comes free, and behind
// blocked ones once the runner is at its cap. None of them holds up a
// deadline, Done(), Err(), Wait() or any of the library's own waits, which
// keep their own time.
//
// A wait for a context that needs no callback thread: Wait() and WaitFor(),
// or a timed wait of the caller's own until Deadline() together with an
// OnDone that wakes it for a cancel (which runs on the cancelling thread).
// A filter waits for its context that way. One that waits by OnDone alone
// hears a deadline only when the runner gets to that callback, which behind
// blocked callbacks may be late.
//
// In a child forked from a process that used contexts only the forking
// thread lives, and the library's fork handlers start no thread and run no
// host code. Nothing the parent registered or queued ever runs in the child:
// neither the callbacks waiting for the runner at the fork nor any callback
// registered before the fork, however its context ends there; they run in
// the parent. The child keeps none of the parent's pending deadlines: a
// context of the parent's that the child asks still reads the clock, and
// answers ended once its deadline has passed. The child's deadline thread
// starts with its first WithTimeout, and its runner's first thread with the
// first of its own callbacks that a deadline ends. A callback that was
// running on another thread at the fork is over in the child: dropping its
// registration there returns at once, and the fork never leaves a context
// locked by a thread that was running its callbacks. One running on the
// forking thread goes on in the child and is waited for as anywhere;
// when a runner thread ran it, that thread ends as it returns, so such a
// child execs or exits first.
//
// A child may use the contexts it makes itself, from Background() or the
// empty context, and a context made before the fork only if no other thread
// was using it, an ancestor or a descendant of it at the fork (asking,
// registering on, ending or waiting on it; running its callbacks is safe):
// that thread is gone and may have left it locked, so a call on it may hang.
#ifndef TIDELOCK_CONTEXT_H_
#define TIDELOCK_CONTEXT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "tidelock/error.h"
#include "tidelock/instant.h"
#include "tidelock/internal/test_peer_fwd.h"

namespace tidelock {

// The two ways a context ends; Err() returns them unwrapped.
inline const Error& ErrCanceled = Error::NewSentinel("context canceled");
inline const Error& ErrDeadlineExceeded = Error::NewSentinel("context deadline exceeded");

namespace internal {
struct ContextState;
}  // namespace internal

class Context;
struct CancelableContext;
CancelableContext WithCancel(const Context& parent);
CancelableContext WithTimeout(const Context& parent, Duration timeout);

class Context {
 public:
  // The empty handle: no context at all. It never ends.
  Context() = default;

  // A context that never ends.
  static Context Background();

  // Runs no callback on the caller's thread and never waits, so it may be
  // asked under any lock.
  bool Done() const;
  // No error while live; ErrCanceled or ErrDeadlineExceeded once ended. As
  // Done(), it runs no callback.
  Error Err() const;
  // When the context ends by its deadline, its own or an ancestor's, on
  // std::chrono::steady_clock; none when it has no deadline. A filter bounds
  // its own I/O by it.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;
  // Blocks until the context has ended and returns Err(). It wakes at the
  // deadline by itself and at a cancel from the cancelling thread, so it
  // needs no callback thread. On a context that never ends it never returns.
  Error Wait() const;
  // As Wait, for at most timeout; answers Done().
  bool WaitFor(Duration timeout) const;
  bool Valid() const { return state_ != nullptr; }

  // Keeps a callback registered with OnDone; destroying it unregisters the
  // callback and, when the callback is running on another thread, waits for
  // it to return, so nothing the callback touches is used after the wait.
  // A callback not yet started when its registration goes is never run.
  class [[nodiscard]] Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    Registration(std::shared_ptr<internal::ContextState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    void reset();

    std::shared_ptr<internal::ContextState> state_;
    uint64_t id_ = 0;
  };

  // Runs callback once, after the context has ended:
  //  - at once, on the caller's thread, when it has already ended (its
  //    deadline passed included, whether or not anything asked before);
  //  - on the thread that calls the cancel function of the context or of
  //    an ancestor, before that call returns (also when the deadline had
  //    passed before the cancel: the end is then ErrDeadlineExceeded);
  //  - when it ends by its deadline, its own or an ancestor's, on a thread
  //    of the callback runner, after the callbacks registered on this
  //    context before it; when OnDone itself finds the deadline passed,
  //    this callback runs at once on the caller and those registered
  //    before it go to the runner.
  // Never called under the context's lock, so it may take the waiter's own
  // lock, notify its condition variable, register on or cancel contexts and
  // drop its own registration or that of another callback of the same
  // context. It must not wait for a lock that its caller of cancel holds,
  // since it may run on that thread. Until it returns, destroying its
  // registration on another thread waits for it: so two callbacks on two
  // different contexts that end by a deadline must not each destroy the
  // other's registration, since they may run at once and each would wait
  // for the other (a cancel runs them one after another and returns);
  // disarm across contexts with a flag of your own instead. An exception
  // from it is dropped and the other callbacks still run.
  [[nodiscard]] Registration OnDone(std::function<void()> callback) const;

 private:
  friend CancelableContext WithCancel(const Context& parent);
  friend CancelableContext WithTimeout(const Context& parent, Duration timeout);
  friend struct internal::TestPeer;
  explicit Context(std::shared_ptr<internal::ContextState> state) : state_(std::move(state)) {}

  std::shared_ptr<internal::ContextState> state_;
};

// Ends the context it came with; calling it again does nothing.
using CancelFunc = std::function<void()>;

struct CancelableContext {
  Context context;
  CancelFunc cancel;
};

// A child of parent that ends when cancel is called or parent ends.
// An empty parent counts as Background().
CancelableContext WithCancel(const Context& parent);
// As WithCancel, and it also ends with ErrDeadlineExceeded once timeout has
// passed (at once when timeout is not positive).
CancelableContext WithTimeout(const Context& parent, Duration timeout);

}  // namespace tidelock

#endif  // TIDELOCK_CONTEXT_H_
