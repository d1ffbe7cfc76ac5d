// Evaluator fakes and decision and outcome builders of the evaluation-contract
// suite; the gate-coordinator suite runs stubEvaluator through its tasks.
#ifndef TIDELOCK_EVALUATION_FIXTURES_TEST_H_
#define TIDELOCK_EVALUATION_FIXTURES_TEST_H_

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "tidelock/context.h"
#include "tidelock/error.h"
#include "tidelock/evaluation_contract.h"
#include "tidelock/filter_contract.h"
#include "tidelock/instant.h"

namespace tidelock {

// The instant of every decision's evidence in this suite.
inline constexpr Instant kEvaluationSuiteInstant{std::chrono::sys_days{std::chrono::year{2025} / 1 / 1}};
inline constexpr Duration kEvaluationSuiteTimeout = std::chrono::milliseconds(100);

// Answers at once with its fixed decision and error. The coordinator calls it
// from its per-filter tasks, so its only write is the atomic flag.
struct stubEvaluator : FilterEvaluator {
  std::string id;
  FilterDecision decision;
  Error err;
  std::atomic<bool> evaluateInvoked{false};

  Result<FilterDecision> Evaluate(const Context& ctx, const EvidenceBatch& batch) override;
  std::string ID() const override { return id; }
};

// Its id may be changed after an epoch filter was bound over it.
struct mutableIDEvaluator : FilterEvaluator {
  std::string id;
  FilterDecision decision;

  Result<FilterDecision> Evaluate(const Context& ctx, const EvidenceBatch& batch) override;
  std::string ID() const override { return id; }
};

// Decisions of the given kind for filterID, with consumer "consumer.id",
// rule "rule.id" and valid evidence at kEvaluationSuiteInstant. A refusal
// ends the calling case or subcase.
FilterDecision newPassDecision(std::string_view filterID, const char* file = __builtin_FILE(),
                               int line = __builtin_LINE());
FilterDecision newViolationDecision(std::string_view filterID, const char* file = __builtin_FILE(),
                                    int line = __builtin_LINE());
FilterDecision newFatalDecision(std::string_view filterID, const char* file = __builtin_FILE(),
                                int line = __builtin_LINE());

FilterOutcome mustEvalError(std::string_view code, const char* file = __builtin_FILE(), int line = __builtin_LINE());
FilterOutcome mustEvalOutcome(const FilterDecision& decision, const char* file = __builtin_FILE(),
                              int line = __builtin_LINE());

}  // namespace tidelock

#endif  // TIDELOCK_EVALUATION_FIXTURES_TEST_H_
