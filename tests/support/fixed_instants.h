// The instant our own tests stamp their values with. The library never reads
// the clock for data, so any set instant serves; one for all keeps them alike.
#ifndef TIDELOCK_TESTS_SUPPORT_FIXED_INSTANTS_H_
#define TIDELOCK_TESTS_SUPPORT_FIXED_INSTANTS_H_

#include <chrono>

#include "tidelock/instant.h"

namespace tidelock::testsupport {

inline constexpr Instant kFixedInstant =
    std::chrono::sys_days{std::chrono::year{2026} / 7 / 24} + std::chrono::hours{12};

}  // namespace tidelock::testsupport

#endif  // TIDELOCK_TESTS_SUPPORT_FIXED_INSTANTS_H_
