// What the in-library suites may read or move of the deadline timer that
// tidelock/context.cc keeps for every timed context. Not installed.
#ifndef TIDELOCK_CONTEXT_INTERNAL_H_
#define TIDELOCK_CONTEXT_INTERNAL_H_

#include <cstddef>

#include "tidelock/instant.h"

namespace tidelock::internal {

// The deadlines the timer holds: one for each timed context that has
// neither ended nor been destroyed, once its deadline is set.
size_t timerEntryCount();

// True while the timer thread sleeps until the earliest deadline it holds,
// not woken since.
bool timerAsleep();

// Moves the clock that deadlines are read by forward for every context: a
// test makes a deadline come when it says, with no wait. With wakeTimer the
// timer thread looks again at once; without, it goes on sleeping until the
// next deadline is added or its wait ends, so that what answers meanwhile
// is the contexts themselves. Only tests call it; it cannot be taken back.
void advanceDeadlineClock(Duration by, bool wakeTimer);

}  // namespace tidelock::internal

#endif  // TIDELOCK_CONTEXT_INTERNAL_H_
