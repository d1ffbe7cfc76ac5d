// The coordinator's shortcuts for values it has just built, or whose
// checks it has just made, must answer exactly as the public constructors
// do: its evaluation set as NewEvaluationSet, each outcome as
// NewEpochFilterOutcome under the filter's own id and enforcement. What the
// arbiter then sees of each enforcement is checked in the coordinator's
// tests (GateCoordinator.EachOutcomeReachesTheArbiterWithItsFiltersEnforcement).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/evaluation.h"
#include "tidelock/evaluation_contract.h"
#include "tidelock/evaluation_contract_internal.h"
#include "tidelock/filter_contract.h"

namespace tidelock {
namespace {

using testsupport::FuncEvaluator;
using testsupport::TestDecision;

std::vector<std::string> idsOf(const EvaluationSet& set) {
  std::vector<std::string> ids;
  for (const EpochFilterOutcome& o : set.All()) ids.push_back(o.FilterID());
  return ids;
}

TEST(EvaluationSetOfMadeOutcomes, AnswersAsNewEvaluationSet) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"only"},
      {"b", "a"},
      {"b.id", "a.id-2", "a.id", "a.id_2", "9.id"},
      {"a", "a"},
      {"b", "a", "a", "b"},  // a repeats first, though b sorts later
      {"b", "a", "b", "a"},  // b repeats first, though a sorts first
      {"c", "x", "y", "z", "c", "z"},
      {"a-rather-long-filter-identifier-2", "a-rather-long-filter-identifier-1", "a-rather-long-filter-identifier-2"},
  };
  for (const std::vector<std::string>& ids : cases) {
    SCOPED_TRACE(testing::Message() << ids.size() << " ids, first " << (ids.empty() ? "" : ids[0]));
    std::vector<EpochFilterOutcome> outcomes;
    for (size_t i = 0; i < ids.size(); ++i) {
      // Alternate enforcement and outcome, so that moving entries around shows.
      auto [o, err] = NewEpochFilterOutcome(
          ids[i], i % 2 == 0 ? NewFilterOutcomeNotApplicableForEpoch() : NewFilterOutcomeDeferredByRequirement(),
          i % 3 == 0 ? FilterEnforcement::kBlocking : FilterEnforcement::kObserveOnly);
      ASSERT_FALSE(err) << err.Message();
      outcomes.push_back(o);
    }
    const Result<EvaluationSet> want = NewEvaluationSet(outcomes);
    const Result<EvaluationSet> got = internal::newEvaluationSetOfMadeOutcomes(outcomes);
    EXPECT_EQ(got.error.Message(), want.error.Message());
    EXPECT_EQ(idsOf(got.value), idsOf(want.value));
    ASSERT_EQ(got.value.Len(), want.value.Len());
    for (int64_t i = 0; i < want.value.Len(); ++i) {
      const EpochFilterOutcome a = got.value.At(i).value;
      const EpochFilterOutcome b = want.value.At(i).value;
      EXPECT_EQ(a.Enforcement(), b.Enforcement()) << "entry " << i;
      EXPECT_EQ(a.Outcome().Kind(), b.Outcome().Kind()) << "entry " << i;
    }
    EXPECT_FALSE(got.value.Validate()) << got.value.Validate().Message();
  }
}

// One outcome of each shape, for a filter with id "f.id".
std::vector<FilterOutcome> outcomesOfEachShape() {
  return {
      NewFilterOutcomeEvaluationError("filter_evaluation_error").value,
      NewFilterOutcomeEvaluated(TestDecision(FilterDecisionKind::kViolation, "f.id")).value,
      NewFilterOutcomeEvaluated(TestDecision(FilterDecisionKind::kFatal, "f.id")).value,
      NewFilterOutcomeEvaluated(TestDecision(FilterDecisionKind::kPass, "f.id")).value,
      NewFilterOutcomeNotApplicableForEpoch(),
      NewFilterOutcomeDeferredByRequirement(),
      // Refused: the decision names another filter, and the empty outcome.
      NewFilterOutcomeEvaluated(TestDecision(FilterDecisionKind::kPass, "other.id")).value,
      FilterOutcome(),
  };
}

// The enforcement decides whether a failure blocks release: an outcome filed
// under another enforcement than its filter's turns an observe_only
// filter's failure into a blocking_fatal one.
TEST(EpochFilterOutcomeOf, AnswersAsNewEpochFilterOutcome) {
  for (const FilterEnforcement& enforcement : {FilterEnforcement::kBlocking, FilterEnforcement::kObserveOnly}) {
    auto [filter, err] = NewEpochFilter(std::make_shared<FuncEvaluator>("f.id", nullptr), true, true, true, enforcement,
                                        std::chrono::seconds(1));
    ASSERT_FALSE(err) << err.Message();
    const std::vector<FilterOutcome> outcomes = outcomesOfEachShape();
    for (size_t i = 0; i < outcomes.size(); ++i) {
      SCOPED_TRACE(testing::Message() << enforcement.String() << ", outcome " << i << " "
                                      << outcomes[i].Kind().String());
      const Result<EpochFilterOutcome> want = NewEpochFilterOutcome(filter.ID(), outcomes[i], filter.EnforcedAs());
      const Result<EpochFilterOutcome> got = internal::newEpochFilterOutcomeOf(filter, outcomes[i]);
      EXPECT_EQ(got.error.Message(), want.error.Message());
      EXPECT_EQ(got.value.FilterID(), want.value.FilterID());
      EXPECT_EQ(got.value.Enforcement(), want.value.Enforcement());
      EXPECT_EQ(got.value.FailureDisposition(), want.value.FailureDisposition());
      EXPECT_EQ(got.value.Outcome().Kind(), want.value.Outcome().Kind());
      EXPECT_EQ(got.value.Validate().Message(), want.value.Validate().Message());
    }
  }
}

}  // namespace
}  // namespace tidelock
