// What evaluation_contract.cc shares with its siblings and the suites beyond
// tidelock/evaluation_contract.h: the shortcuts the coordinator and the
// registry take for values they made or checked themselves. Not installed.
#ifndef TIDELOCK_EVALUATION_CONTRACT_INTERNAL_H_
#define TIDELOCK_EVALUATION_CONTRACT_INTERNAL_H_

#include <memory>
#include <vector>

#include "tidelock/error.h"
#include "tidelock/evaluation_contract.h"
#include "tidelock/filter_contract.h"
#include "tidelock/instant.h"
#include "tidelock/terminal.h"

namespace tidelock::internal {

// The filter's evaluator, read in place: Evaluator() copies its owner.
FilterEvaluator* evaluatorOf(const EpochFilter& filter);

// NewEpochFilterOutcome(filter.ID(), outcome, filter.EnforcedAs()), without
// checking again an id its constructor checked.
[[nodiscard]] Result<EpochFilterOutcome> newEpochFilterOutcomeOf(const EpochFilter& filter,
                                                                 const FilterOutcome& outcome);

// NewEpochFilter for an evaluator whose id is known: the caller has checked
// that the evaluator answers with `id`, a checked token, so it is not asked
// or checked again. Binds a resolved filter on every epoch.
[[nodiscard]] Result<EpochFilter> newEpochFilterWithID(const StableToken& id,
                                                       std::shared_ptr<FilterEvaluator> evaluator,
                                                       bool subscribedEventPresent, bool triggerReady,
                                                       bool blocksRelease, FilterEnforcement enforcement,
                                                       Duration timeout);

// NewEvaluationSet for outcomes that each came from NewEpochFilterOutcome
// within the caller's own call: those pass every entry check by
// construction, so only a repeated filter id is looked for. Same answers.
Result<EvaluationSet> newEvaluationSetOfMadeOutcomes(std::vector<EpochFilterOutcome> outcomes);

// The disposition a valid outcome implies under an enforcement.
EvaluationFailureDisposition deriveEvaluationFailureDisposition(const FilterOutcome& outcome,
                                                                const FilterEnforcement& enforcement);

}  // namespace tidelock::internal

#endif  // TIDELOCK_EVALUATION_CONTRACT_INTERNAL_H_
