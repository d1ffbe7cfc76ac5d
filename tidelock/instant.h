// Calendar instants and durations. The library never reads the clock for data.
#ifndef TIDELOCK_INSTANT_H_
#define TIDELOCK_INSTANT_H_

#include <chrono>

namespace tidelock {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

// An instant counts as set when it is not the zero instant.
inline bool IsSet(Instant t) { return t != Instant{}; }

}  // namespace tidelock

#endif  // TIDELOCK_INSTANT_H_
