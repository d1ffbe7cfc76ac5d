// Events for our tests, stamped with the fixed instant: one that cannot be
// made is a failure of the calling line.
#ifndef TIDELOCK_TESTS_SUPPORT_EVENTS_H_
#define TIDELOCK_TESTS_SUPPORT_EVENTS_H_

#include <gtest/gtest.h>

#include <string_view>

#include "tests/support/fixed_instants.h"
#include "tidelock/event.h"

namespace tidelock::testsupport {

inline NormalizedEvent TextEvent(std::string_view channel, std::string_view text, const char* file = __builtin_FILE(),
                                 int line = __builtin_LINE()) {
  testing::ScopedTrace trace(file, line, "TextEvent");
  auto [event, err] = NewTextDeltaEvent(channel, text, kFixedInstant);
  EXPECT_FALSE(err) << err.Message();
  return event;
}

}  // namespace tidelock::testsupport

#endif  // TIDELOCK_TESTS_SUPPORT_EVENTS_H_
