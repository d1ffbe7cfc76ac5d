// What the in-library suites may read of the deadline timer that
// tidelock/context.cc keeps for every timed context. Not installed.
#ifndef TIDELOCK_CONTEXT_INTERNAL_H_
#define TIDELOCK_CONTEXT_INTERNAL_H_

#include <cstddef>

namespace tidelock::internal {

// The deadlines the timer holds: one for each timed context that has
// neither ended nor been destroyed, once its deadline is set.
size_t timerEntryCount();

}  // namespace tidelock::internal

#endif  // TIDELOCK_CONTEXT_INTERNAL_H_
