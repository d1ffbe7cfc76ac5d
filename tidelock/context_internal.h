// The library's own waits on contexts, and what the in-library suites may
// read or move of the deadline timer that tidelock/context.cc keeps for
// every timed context. Not installed.
#ifndef TIDELOCK_CONTEXT_INTERNAL_H_
#define TIDELOCK_CONTEXT_INTERNAL_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <optional>

#include "tidelock/context.h"
#include "tidelock/instant.h"
#include "tidelock/internal/mutex.h"

namespace tidelock::internal {

// One sleep on cv of a library wait that also ends when a or b ends: at most
// until the earlier of their deadlines, so that a deadline wakes it by the
// clock, never by a callback thread. A cancel runs no deadline machinery: the
// waiter wakes for it through an OnDone callback that notifies cv, which
// runs on the cancelling thread. Callers loop on their condition.
void SleepUntilEnded(MutexLock& lock, std::condition_variable& cv, const Context& a, const Context& b = Context());

// What SleepUntilEnded sleeps until: the earlier of a's and b's deadlines on
// the real steady clock, none when neither has one.
std::optional<std::chrono::steady_clock::time_point> earliestDeadlineOf(const Context& a, const Context& b);

// The deadlines the timer holds: one for each timed context that has
// neither ended nor been destroyed, once its deadline is set.
size_t timerEntryCount();

// True while the timer thread sleeps until the earliest deadline it holds,
// not woken since.
bool timerAsleep();

// Tests only: the contexts ended by a deadline that wait for the runner to
// run their callbacks.
size_t handedOverCount();

// Tests only: the times a dropped registration went to wait for its
// callback, running on another thread.
uint64_t registrationWaitCount();

// Moves the clock that deadlines are read by forward for every context: a
// test makes a deadline come when it says, with no wait. With wakeTimer the
// timer thread looks again at once; without, it goes on sleeping until the
// next deadline is added or its wait ends, so that what answers meanwhile
// is the contexts themselves. Only tests call it; it cannot be taken back.
void advanceDeadlineClock(Duration by, bool wakeTimer);

}  // namespace tidelock::internal

#endif  // TIDELOCK_CONTEXT_INTERNAL_H_
