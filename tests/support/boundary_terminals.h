// The two terminals our boundary tests commit: a success and an internal
// error, on "ch" at the boundary fixtures' instant.
#ifndef TIDELOCK_TESTS_SUPPORT_BOUNDARY_TERMINALS_H_
#define TIDELOCK_TESTS_SUPPORT_BOUNDARY_TERMINALS_H_

#include "tidelock/commit_boundary_fixtures_test.h"
#include "tidelock/terminal.h"

namespace tidelock::testsupport {

inline TerminalResult SuccessTerminal() { return NewSuccessTerminalResult("ch", testNow).value; }

inline TerminalResult ErrorTerminal() {
  auto desc = NewExternalDescriptor("generic", "internal_error", "error", "").value;
  return NewErrorTerminalResult("ch", desc, FailureCauseChain(), testNow).value;
}

}  // namespace tidelock::testsupport

#endif  // TIDELOCK_TESTS_SUPPORT_BOUNDARY_TERMINALS_H_
