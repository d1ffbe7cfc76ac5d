// The coordinator's evaluation set, made without re-validating outcomes it
// has just built, must answer exactly as NewEvaluationSet does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tidelock/evaluation_contract.h"
#include "tidelock/evaluation_contract_internal.h"

namespace tidelock {
namespace {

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

}  // namespace
}  // namespace tidelock
