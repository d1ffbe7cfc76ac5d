// Small tails for our own evidence-tail tests: one blocking filter "f".
#ifndef TIDELOCK_TESTS_SUPPORT_EVIDENCE_TAIL_TEST_UTIL_H_
#define TIDELOCK_TESTS_SUPPORT_EVIDENCE_TAIL_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/fixed_instants.h"
#include "tidelock/event.h"
#include "tidelock/evidence_tail.h"

namespace tidelock::testsupport {

// Each step only EXPECTs on its error and does not return early, so a failed requirement, binding
// or plan still reaches the next call with whatever value came back. The tail's plan holds a
// single binding for filter "f".
inline std::shared_ptr<EvidenceTail> TailOf(const Result<FilterHoldRequirement>& req) {
  EXPECT_FALSE(req.error) << req.error.Message();
  auto [binding, berr] = NewFilterHoldBinding("f", req.value, true);
  EXPECT_FALSE(berr) << berr.Message();
  auto [plan, perr] = NewEvidencePlan({binding});
  EXPECT_FALSE(perr) << perr.Message();
  auto [tail, terr] = NewEvidenceTail(plan);
  EXPECT_FALSE(terr) << terr.Message();
  return tail;
}

// A rolling window on channel "ch".
inline std::shared_ptr<EvidenceTail> RollingTail(const std::vector<EventKind>& kinds, int64_t evidence,
                                                 int64_t buffer = 4096) {
  // The requirement is made unchecked here; TailOf checks its error first, so bad kinds or sizes
  // fail at that EXPECT.
  return TailOf(NewFilterHoldRequirementRollingWithMaxBuffer("ch", kinds, evidence, buffer));
}

// A text delta on "ch".
inline AppendResult AppendText(EvidenceTail& tail, const std::string& text, Instant at = kFixedInstant) {
  // The event is stamped with `at`, so a test can place events at other instants. It is appended
  // even when making it failed.
  auto [event, err] = NewTextDeltaEvent("ch", text, at);
  EXPECT_FALSE(err) << err.Message();
  return tail.Append(event);
}

}  // namespace tidelock::testsupport

#endif  // TIDELOCK_TESTS_SUPPORT_EVIDENCE_TAIL_TEST_UTIL_H_
