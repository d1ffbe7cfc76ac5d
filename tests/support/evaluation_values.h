// The batch, decisions and arbiter that our coordinator tests hand around.
// Free of GoogleTest, so that the exit programs can use them too; the checked
// forms for tests are in evaluation.h.
#ifndef TIDELOCK_TESTS_SUPPORT_EVALUATION_VALUES_H_
#define TIDELOCK_TESTS_SUPPORT_EVALUATION_VALUES_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "tests/support/fixed_instants.h"
#include "tidelock/context.h"
#include "tidelock/evaluation_contract.h"
#include "tidelock/event.h"
#include "tidelock/filter_contract.h"
#include "tidelock/parallel_evaluation.h"

namespace tidelock::testsupport {

// One text delta "hello" on "ch", before the transport commits.
inline Result<EvidenceBatch> NewHelloBatch() {
  auto [event, err] = NewTextDeltaEvent("ch", "hello", kFixedInstant);
  if (err) return {{}, err};
  return NewEvidenceBatch({event}, {}, {}, std::nullopt, false, CommitState::kTransportUncommitted, kFixedInstant);
}

// A decision of the given kind by filterID, over evidence of a text delta on "ch".
inline Result<FilterDecision> NewTestDecision(const FilterDecisionKind& kind, std::string_view filterID) {
  std::array<uint8_t, FixedFingerprint::kSize> bytes{};
  bytes[0] = 1;
  auto [evidence, err] =
      NewSanitizedEvidence(EventKind::kTextDelta, "ch", "filter.rule", "desc.code", FixedFingerprint(bytes), 0, 0,
                           FilterOutcomeKind::kEvaluated, kFixedInstant);
  if (err) return {{}, err};
  return NewFilterDecision(kind, "consumer.id", filterID, "rule.id", evidence, std::nullopt);
}

// Counts its calls and answers with body's error, or none without a body.
struct CountingArbiter : EpochArbiter {
  std::atomic<int> calls{0};
  std::function<Error()> body;
  Error Arbitrate(const Context&, const EvidenceBatch&, const EvaluationSet&) override {
    ++calls;
    return body ? body() : Error();
  }
};

}  // namespace tidelock::testsupport

#endif  // TIDELOCK_TESTS_SUPPORT_EVALUATION_VALUES_H_
