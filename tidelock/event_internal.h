// What event.cc shares with the suites beyond tidelock/event.h. Not
// installed.
#ifndef TIDELOCK_EVENT_INTERNAL_H_
#define TIDELOCK_EVENT_INTERNAL_H_

#include <optional>

#include "tidelock/error.h"
#include "tidelock/event.h"

namespace tidelock::internal {

// Refuses the hop-by-hop and framing headers the host's transport owns,
// whatever their letter case. An absent map passes.
[[nodiscard]] Error validateResponseStartHeaders(const std::optional<HeaderMap>& headers);

}  // namespace tidelock::internal

#endif  // TIDELOCK_EVENT_INTERNAL_H_
