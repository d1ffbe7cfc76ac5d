// Cancellation contexts: a value handle over shared state that ends once,
// by cancellation or by deadline. Ending a context ends its children.
//
// A context ends by its deadline once the clock has passed it: Done() and
// Err() read the clock (only on a context that has a deadline, its own or
// an ancestor's) and answer ended from that moment, whether or not the
// deadline thread has got to it yet.
#ifndef TIDELOCK_CONTEXT_H_
#define TIDELOCK_CONTEXT_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "tidelock/error.h"
#include "tidelock/instant.h"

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

  // Runs no callback on the caller's thread (but see OnDone for a process
  // out of threads), so it may be asked under any lock.
  bool Done() const;
  // No error while live; ErrCanceled or ErrDeadlineExceeded once ended.
  Error Err() const;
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
  //    deadline passed included);
  //  - on the thread that calls the cancel function of the context or of
  //    an ancestor, before that call returns;
  //  - when it ends by its deadline, on a library thread of its own, so a
  //    callback that blocks holds up no other callback and no other
  //    context (only when no thread can be started does it run on the
  //    thread that ended the context: late rather than never).
  // Never called under the context's lock, so it may take the waiter's own
  // lock, notify its condition variable, register on or cancel contexts and
  // drop its own registration. It must not wait for a lock that its caller
  // of cancel holds, since it may run on that thread; and until it returns,
  // destroying its registration on another thread waits for it. An
  // exception from it is dropped and the other callbacks still run.
  [[nodiscard]] Registration OnDone(std::function<void()> callback) const;

 private:
  friend CancelableContext WithCancel(const Context& parent);
  friend CancelableContext WithTimeout(const Context& parent, Duration timeout);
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
