// Error texts, check order and the disposition matrix of epoch filters,
// epoch-filter outcomes and evaluation sets.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/evaluation.h"
#include "tidelock/evaluation_contract.h"
#include "tidelock/event.h"
#include "tidelock/filter_contract.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {
namespace {

using internal::TestPeer;
using std::chrono::milliseconds;
using testsupport::TestDecision;

// Evaluator whose ID returns whatever string it was built with, so the tests can hand
// NewEpochFilter empty or malformed ids; Evaluate returns an empty Result and is not called here.
struct FixedIDEvaluator : FilterEvaluator {
  explicit FixedIDEvaluator(std::string id) : id(std::move(id)) {}
  Result<FilterDecision> Evaluate(const Context&, const EvidenceBatch&) override { return {}; }
  std::string ID() const override { return id; }
  std::string id;
};

// Shared pointer form, as NewEpochFilter takes its evaluator; the id is not checked here, so
// stub("") and stub("Bad") reach the constructor as they are.
std::shared_ptr<FilterEvaluator> stub(std::string id) { return std::make_shared<FixedIDEvaluator>(std::move(id)); }

// Takes .value without looking at the error, so callers pass only ids that pass the token rules,
// such as "f.id".
StableToken token(std::string_view v) { return NewStableTokenRequired("test", v).value; }

// Builds an evaluated outcome whose decision names filterID. A decision naming another filter,
// such as "other.id", is accepted here; the mismatch is only reported once the outcome is wrapped
// for a filter with a different id. EXPECT rather than ASSERT, because gtest's ASSERT macros
// cannot be used in a function that returns a value.
FilterOutcome evaluated(const FilterDecisionKind& kind, std::string_view filterID) {
  auto outcome = NewFilterOutcomeEvaluated(TestDecision(kind, filterID));
  EXPECT_FALSE(outcome.error) << outcome.error.Message();
  return outcome.value;
}

// ID throws instead of returning, so the test can show that NewEpochFilter turns the exception
// into a refusal and an empty filter.
struct ThrowingIDEvaluator : FilterEvaluator {
  Result<FilterDecision> Evaluate(const Context&, const EvidenceBatch&) override { return {}; }
  std::string ID() const override { throw std::runtime_error("host bug"); }
};

TEST(EpochFilter, ConstructorReportsFirstFaultInOrder) {
  const FilterEnforcement blocking = FilterEnforcement::kBlocking;
  const FilterEnforcement unknown("unknown");
  struct Row {
    std::shared_ptr<FilterEvaluator> evaluator;
    FilterEnforcement enforcement;
    Duration timeout;
    std::string want;
  };
  // Every row leaves all fields after its fault faulty as well, so each text shows which check
  // runs first: evaluator, then its id (the token's own text behind an "evaluator id:" prefix),
  // then enforcement, then timeout.
  const Row rows[] = {
      // No evaluator wins over every later fault.
      {nullptr, unknown, Duration::zero(), "tidelock: epoch filter evaluator is required"},
      {stub(""), unknown, Duration::zero(),
       "tidelock: epoch filter evaluator id: tidelock: filterID stable token is required"},
      {stub("Bad"), blocking, milliseconds(1),
       "tidelock: epoch filter evaluator id: tidelock: filterID stable token must start with [a-z0-9]"},
      {stub("f.id"), unknown, Duration::zero(),
       "tidelock: epoch filter enforcement: tidelock: unknown filter enforcement: unknown"},
      {stub("f.id"), blocking, -milliseconds(1), "tidelock: epoch filter evaluation timeout must be positive"},
      // A filter made without an enforcement would have its failures filed as observe_error.
      {stub("f.id"), FilterEnforcement(), milliseconds(1),
       "tidelock: epoch filter enforcement: tidelock: unknown filter enforcement: "},
  };
  for (const Row& row : rows) {
    // The three flags are the same for every row; only the evaluator, enforcement and timeout are
    // varied to bring out the refusals.
    auto [filter, err] = NewEpochFilter(row.evaluator, true, true, false, row.enforcement, row.timeout);
    EXPECT_EQ(err.Message(), row.want);
    // A refusal returns the empty filter: no evaluator and an empty id.
    EXPECT_EQ(filter.Evaluator(), nullptr) << "a refused epoch filter must be empty";
    EXPECT_EQ(filter.ID(), "");
  }
}

TEST(EpochFilter, EvaluatorIDThatThrowsIsRefusedNotPropagated) {
  auto [filter, err] = NewEpochFilter(std::make_shared<ThrowingIDEvaluator>(), true, true, false,
                                      FilterEnforcement::kBlocking, milliseconds(1));
  // Only that an error comes back is required; its text is left unchecked.
  ASSERT_TRUE(err);
  EXPECT_EQ(filter.Evaluator(), nullptr);
}

TEST(EpochFilter, NormalizeOutcomeMatrix) {
  struct Row {
    bool subscribed, triggerReady, blocksRelease;
    std::string wantKind;
  };
  // An unsubscribed filter is not applicable whatever the other flags. Subscribed and trigger
  // ready gives the empty kind, which NewEpochFilterOutcome would refuse as kind required, so it
  // is not wrapped below. Subscribed but not ready is deferred only when the filter blocks
  // release, and otherwise not applicable.
  const Row rows[] = {
      {false, true, true, "not_applicable_for_epoch"},
      {false, false, true, "not_applicable_for_epoch"},
      {true, true, true, ""},
      {true, true, false, ""},
      {true, false, true, "deferred_by_requirement"},
      {true, false, false, "not_applicable_for_epoch"},
  };
  for (const Row& row : rows) {
    auto [filter, err] = NewEpochFilter(stub("f.id"), row.subscribed, row.triggerReady, row.blocksRelease,
                                        FilterEnforcement::kBlocking, milliseconds(1));
    ASSERT_FALSE(err) << err.Message();
    const FilterOutcome outcome = filter.NormalizeOutcome();
    EXPECT_EQ(outcome.Kind().String(), row.wantKind)
        << "subscribed=" << row.subscribed << " triggerReady=" << row.triggerReady
        << " blocksRelease=" << row.blocksRelease;
    // Every normalized outcome but the empty one must be wrappable as is.
    if (!row.wantKind.empty()) {
      EXPECT_FALSE(NewEpochFilterOutcome("f.id", outcome, FilterEnforcement::kBlocking).error);
    }
  }
}

TEST(EpochFilterOutcome, DispositionFollowsDecisionKindOnlyWhenEvaluated) {
  struct Row {
    FilterDecisionKind kind;
    std::string underBlocking, underObserve;
  };
  // Only violation and fatal decisions count as failures, and the enforcement then picks
  // blocking_fatal or observe_error. Pass, observe and replacement give none under either
  // enforcement.
  const Row rows[] = {
      {FilterDecisionKind::kPass, "none", "none"},
      {FilterDecisionKind::kObserve, "none", "none"},
      {FilterDecisionKind::kReplacement, "none", "none"},
      {FilterDecisionKind::kViolation, "blocking_fatal", "observe_error"},
      {FilterDecisionKind::kFatal, "blocking_fatal", "observe_error"},
  };
  for (const Row& row : rows) {
    const FilterOutcome outcome = evaluated(row.kind, "f.id");
    EXPECT_EQ(NewEpochFilterOutcome("f.id", outcome, FilterEnforcement::kBlocking).value.FailureDisposition(),
              EvaluationFailureDisposition(row.underBlocking))
        << row.kind.String();
    EXPECT_EQ(NewEpochFilterOutcome("f.id", outcome, FilterEnforcement::kObserveOnly).value.FailureDisposition(),
              EvaluationFailureDisposition(row.underObserve))
        << row.kind.String();
  }
}

TEST(EpochFilterOutcome, ConstructorTextsInCheckOrder) {
  const FilterOutcome notApplicable = NewFilterOutcomeNotApplicableForEpoch();
  const FilterEnforcement unknown("unknown");
  struct Row {
    std::string id;
    FilterOutcome outcome;
    FilterEnforcement enforcement;
    std::string want;
  };
  // Each row fixes only the fault before its own and leaves the later fields faulty, so the texts
  // give the order: id presence, id token, enforcement, outcome kind, then the decision's filter
  // id. The last is the outcome's own text, with no epoch filter outcome prefix.
  const Row rows[] = {
      {"", FilterOutcome(), unknown, "tidelock: epoch filter outcome filter id is required"},
      {"BAD!ID", FilterOutcome(), unknown,
       "tidelock: epoch filter outcome filter id: tidelock: filterID stable token must start with [a-z0-9]"},
      {"f.id", FilterOutcome(), unknown,
       "tidelock: epoch filter outcome enforcement: tidelock: unknown filter enforcement: unknown"},
      {"f.id", FilterOutcome(), FilterEnforcement::kBlocking,
       "tidelock: epoch filter outcome: tidelock: filter outcome kind is required"},
      {"wrapper.id", evaluated(FilterDecisionKind::kPass, "other.id"), FilterEnforcement::kBlocking,
       "tidelock: evaluated outcome filter id mismatch"},
  };
  for (const Row& row : rows) {
    auto [outcome, err] = NewEpochFilterOutcome(row.id, row.outcome, row.enforcement);
    EXPECT_EQ(err.Message(), row.want);
    // A refused outcome is the empty value, with no filter id.
    EXPECT_EQ(outcome.FilterID(), "");
  }
  // A non-evaluated outcome is accepted under either known enforcement, but the empty enforcement
  // is refused with a text that ends in the empty value.
  EXPECT_FALSE(NewEpochFilterOutcome("f.id", notApplicable, FilterEnforcement::kObserveOnly).error);
  EXPECT_EQ(NewEpochFilterOutcome("f.id", notApplicable, FilterEnforcement()).error.Message(),
            "tidelock: epoch filter outcome enforcement: tidelock: unknown filter enforcement: ");
}

// The two closed sets hold exactly their members: the empty text and a
// member in another spelling are refused with the value in the text.
TEST(EnforcementAndDisposition, ValidateAcceptsOnlyTheMembers) {
  struct Row {
    std::string value;
    std::string wantEnforcement, wantDisposition;  // "" means accepted
  };
  // Each set's members are refused by the other set, and case or separator variants of a member
  // are refused by both.
  const Row rows[] = {
      {"blocking", "", "tidelock: unknown evaluation failure disposition: blocking"},
      {"observe_only", "", "tidelock: unknown evaluation failure disposition: observe_only"},
      {"none", "tidelock: unknown filter enforcement: none", ""},
      {"blocking_fatal", "tidelock: unknown filter enforcement: blocking_fatal", ""},
      {"observe_error", "tidelock: unknown filter enforcement: observe_error", ""},
      {"", "tidelock: unknown filter enforcement: ", "tidelock: unknown evaluation failure disposition: "},
      {"Blocking", "tidelock: unknown filter enforcement: Blocking",
       "tidelock: unknown evaluation failure disposition: Blocking"},
      {"observe-only", "tidelock: unknown filter enforcement: observe-only",
       "tidelock: unknown evaluation failure disposition: observe-only"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(FilterEnforcement(row.value).Validate().Message(), row.wantEnforcement) << row.value;
    EXPECT_EQ(EvaluationFailureDisposition(row.value).Validate().Message(), row.wantDisposition) << row.value;
  }
}

TEST(EpochFilterOutcome, ValidateTextsAreUnprefixedAndInOrder) {
  const FilterOutcome notApplicable = NewFilterOutcomeNotApplicableForEpoch();
  const StableToken id = token("f.id");
  const EvaluationFailureDisposition none = EvaluationFailureDisposition::kNone;
  struct Row {
    TestPeer::RepOf<EpochFilterOutcome> rep;
    std::string want;
  };
  // Forged reps list id, outcome, enforcement and disposition. Unlike the constructor, Validate
  // reports the checks' texts bare, with no "filter id:" or "enforcement:" prefix, as the token's
  // invalid character row shows. The rows run id, outcome kind, enforcement, disposition, decision
  // id, then whether the stored disposition equals the one the decision and enforcement give: a
  // violation under blocking must carry blocking_fatal.
  const Row rows[] = {
      {{StableToken(), FilterOutcome(), FilterEnforcement("x"), EvaluationFailureDisposition("y")},
       "tidelock: epoch filter outcome filter id is required"},
      {{TestPeer::Forge<StableToken>({.value = "f!"}), FilterOutcome(), FilterEnforcement("x"), none},
       "tidelock: filterID stable token contains invalid character"},
      {{id, FilterOutcome(), FilterEnforcement("x"), none}, "tidelock: filter outcome kind is required"},
      {{id, notApplicable, FilterEnforcement("x"), EvaluationFailureDisposition("y")},
       "tidelock: unknown filter enforcement: x"},
      {{id, notApplicable, FilterEnforcement::kBlocking, EvaluationFailureDisposition("y")},
       "tidelock: unknown evaluation failure disposition: y"},
      {{id, evaluated(FilterDecisionKind::kViolation, "other.id"), FilterEnforcement::kBlocking, none},
       "tidelock: evaluated outcome filter id mismatch"},
      {{id, evaluated(FilterDecisionKind::kViolation, "f.id"), FilterEnforcement::kBlocking, none},
       "tidelock: epoch filter outcome failure disposition mismatch"},
      {{id, evaluated(FilterDecisionKind::kViolation, "f.id"), FilterEnforcement::kBlocking,
        EvaluationFailureDisposition::kBlockingFatal},
       ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(TestPeer::Forge<EpochFilterOutcome>(row.rep).Validate().Message(), row.want);
  }
}

// A valid outcome for the given id: not applicable, blocking, disposition none; .value is taken
// unchecked.
EpochFilterOutcome notApplicable(std::string_view id) {
  return NewEpochFilterOutcome(id, NewFilterOutcomeNotApplicableForEpoch(), FilterEnforcement::kBlocking).value;
}

TEST(EvaluationSet, ConstructorNamesTheFaultyEntry) {
  // Forged with blocking_fatal on a not applicable outcome, which fails the disposition comparison
  // that NewEvaluationSet runs on each entry.
  const auto forged =
      TestPeer::Forge<EpochFilterOutcome>({token("b.id"), NewFilterOutcomeNotApplicableForEpoch(),
                                           FilterEnforcement::kBlocking, EvaluationFailureDisposition::kBlockingFatal});
  // Entries are named by their zero-based position in the input list.
  EXPECT_EQ(NewEvaluationSet({notApplicable("a.id"), forged}).error.Message(),
            "tidelock: evaluation set entry 1: tidelock: epoch filter outcome failure disposition mismatch");
  // An invalid entry is reported before a later duplicate, and a duplicate
  // before a later invalid entry.
  EXPECT_EQ(NewEvaluationSet({forged, notApplicable("a.id"), notApplicable("a.id")}).error.Message(),
            "tidelock: evaluation set entry 0: tidelock: epoch filter outcome failure disposition mismatch");
  EXPECT_EQ(NewEvaluationSet({notApplicable("a.id"), notApplicable("a.id"), forged}).error.Message(),
            "tidelock: evaluation set duplicate filter id: a.id");
}

TEST(EvaluationSet, OrdersByBytesAndLooksUpByID) {
  auto [set, err] = NewEvaluationSet({notApplicable("b.id"), notApplicable("a.id-2"), notApplicable("a.id"),
                                      notApplicable("a.id_2"), notApplicable("9.id")});
  ASSERT_FALSE(err) << err.Message();
  std::vector<std::string> got;
  for (const EpochFilterOutcome& outcome : set.All()) got.push_back(outcome.FilterID());
  // '-' (0x2d) < '9' < '_' (0x5f) < letters.
  EXPECT_EQ(got, (std::vector<std::string>{"9.id", "a.id", "a.id-2", "a.id_2", "b.id"}));
  // ByID matches the id exactly in the sorted set; a missing id is an error that carries the id
  // asked for.
  EXPECT_EQ(set.ByID("a.id_2").value.FilterID(), "a.id_2");
  EXPECT_EQ(set.ByID("c.id").error.Message(), "tidelock: evaluation set filter id not found: c.id");
  // Ids match whole: a prefix of an id, or an id with more after it, names no outcome.
  for (const char* id : {"a", "a.i", "a.id-", "a.id_", "9", "", "b.id.x"}) {
    EXPECT_EQ(set.ByID(id).error.Message(), std::string("tidelock: evaluation set filter id not found: ") + id) << id;
  }
  for (const char* id : {"a.id", "a.id-2", "b.id", "9.id"}) {
    EXPECT_EQ(set.ByID(id).value.FilterID(), id);
  }
  // At accepts only indexes from 0 to Len()-1; with five entries, -1 and 5 both fall outside.
  EXPECT_EQ(set.At(-1).error.Message(), "tidelock: evaluation set index out of range");
  EXPECT_EQ(set.At(5).error.Message(), "tidelock: evaluation set index out of range");
  // A set made by NewEvaluationSet passes its own Validate.
  EXPECT_FALSE(set.Validate());
}

TEST(EvaluationSet, ValidateRefusesForgedLists) {
  const auto bad = TestPeer::Forge<EpochFilterOutcome>(
      {token("a.id"), FilterOutcome(), FilterEnforcement::kBlocking, EvaluationFailureDisposition::kNone});
  struct Row {
    std::vector<EpochFilterOutcome> outcomes;
    std::string want;
  };
  // A forged set is not sorted, so Validate sees each list in its given order. The third row is
  // also out of order at entry 2, yet the duplicate is what is reported. The empty list is valid.
  const Row rows[] = {
      {{}, ""},
      {{notApplicable("a.id"), bad}, "tidelock: evaluation set entry 1: tidelock: filter outcome kind is required"},
      {{notApplicable("a.id"), notApplicable("b.id"), notApplicable("a.id")},
       "tidelock: evaluation set duplicate filter id: a.id"},
      {{notApplicable("b.id"), notApplicable("a.id")}, "tidelock: evaluation set entry 1 out of filter id order"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(TestPeer::Forge<EvaluationSet>({row.outcomes}).Validate().Message(), row.want);
  }
}

}  // namespace
}  // namespace tidelock
