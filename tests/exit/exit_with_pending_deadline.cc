// Returns from main with a deadline still pending: the timer thread fires it
// while the process exits, ends its child and runs a callback on it. The
// timer is held until the statics are gone, so the deadline cannot fire
// before main returns, however slow the machine.
#include <atomic>
#include <chrono>

#include "exit_hold.h"
#include "tests/support/gate.h"
#include "tests/support/timer_hold.h"
#include "tidelock/context.h"

namespace {

using tidelock::CancelableContext;
using tidelock::Context;
using tidelock::testsupport::Gate;
using tidelock::testsupport::TimerHold;

// Never destroyed, as a host's long-lived handles may not be either.
Gate* release = nullptr;
TimerHold* hold = nullptr;
CancelableContext* deadline = nullptr;
CancelableContext* child = nullptr;
Context::Registration* callback = nullptr;
constinit std::atomic<bool> callbackRan{false};

bool ended() {
  if (!callbackRan.load() || !child->context.Done()) return false;
  if (deadline->context.Err() != tidelock::ErrDeadlineExceeded ||
      child->context.Err().Message() != "context deadline exceeded") {
    exit_hold::Fail("the deadline ended its contexts with another error");
  }
  return true;
}

}  // namespace

int main() {
  release = new Gate;
  hold = new TimerHold;
  if (!tidelock::testsupport::HoldTimer(*hold, *release)) exit_hold::Fail("the timer thread was not held");
  deadline = new CancelableContext(tidelock::WithTimeout(Context::Background(), std::chrono::milliseconds(1)));
  child = new CancelableContext(tidelock::WithCancel(deadline->context));
  callback = new Context::Registration(child->context.OnDone([] { callbackRan.store(true); }));
  if (deadline->context.Done()) exit_hold::Fail("the deadline ended before main returned");
  exit_hold::start = [] { release->Open(); };
  exit_hold::done = ended;
  return 0;
}
