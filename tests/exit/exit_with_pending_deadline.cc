// Returns from main with a deadline still pending: the timer thread fires it
// while the process exits, ends its child and has a callback run on it. The
// deadline is an hour away and comes only once the statics are gone, when
// the deadline clock is moved past it, so it cannot end before main returns,
// however slow the machine.
#include <atomic>
#include <chrono>

#include "exit_hold.h"
#include "tidelock/context.h"
#include "tidelock/context_internal.h"

namespace {

using tidelock::CancelableContext;
using tidelock::Context;

// Never destroyed, as a host's long-lived handles may not be either.
CancelableContext* deadline = nullptr;
CancelableContext* child = nullptr;
Context::Registration* callback = nullptr;
constinit std::atomic<bool> callbackRan{false};

bool ended() {
  if (!callbackRan.load()) return false;
  if (deadline->context.Err() != tidelock::ErrDeadlineExceeded ||
      child->context.Err().Message() != "context deadline exceeded") {
    exit_hold::Fail("the deadline ended its contexts with another error");
  }
  return true;
}

}  // namespace

int main() {
  deadline = new CancelableContext(tidelock::WithTimeout(Context::Background(), std::chrono::hours(1)));
  child = new CancelableContext(tidelock::WithCancel(deadline->context));
  callback = new Context::Registration(child->context.OnDone([] { callbackRan.store(true); }));
  if (deadline->context.Done()) exit_hold::Fail("the deadline ended before main returned");
  exit_hold::start = [] { tidelock::internal::advanceDeadlineClock(std::chrono::hours(2), true); };
  exit_hold::done = ended;
  return 0;
}
