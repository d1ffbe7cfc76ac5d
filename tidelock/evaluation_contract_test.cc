// The evaluation-contract cases: epoch filters, epoch-filter outcomes and
// evaluation sets.
#include "tidelock/evaluation_contract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tidelock/contract_fixtures_test.h"
#include "tidelock/evaluation_fixtures_test.h"
#include "tidelock/filter_contract.h"
#include "tidelock/harness_test.h"
#include "tidelock/internal/strings.h"
#include "tidelock/terminal.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {

namespace {

using internal::Quote;
using internal::TestPeer;
using std::chrono::milliseconds;
using testing_internal::Subcase;

// Gives the words "true" and "false" for failure messages, so a wrong flag reads as text rather
// than as 1 or 0.
const char* BoolText(bool v) { return v ? "true" : "false"; }

// A duration that is a whole number of milliseconds prints as milliseconds, for example
// milliseconds(42) leaves no remainder and gives "42ms"; any other prints its raw tick count
// followed by "ns".
std::string DurationText(Duration d) {
  if (d % milliseconds(1) == Duration::zero()) return internal::StrCat(milliseconds(d / milliseconds(1)).count(), "ms");
  return internal::StrCat(d.count(), "ns");
}

// Sets the stub's id and decision fields directly after making it, so a test can hand it an id
// that NewEpochFilter is meant to refuse.
std::shared_ptr<stubEvaluator> NewStub(std::string_view id, const FilterDecision& decision) {
  auto evaluator = std::make_shared<stubEvaluator>();
  evaluator->id = std::string(id);
  evaluator->decision = decision;
  return evaluator;
}

// FAIL() needs a function returning void.
void FatalReport(std::string_view what, const Error& err) { FAIL() << what << ": " << err.Message(); }

// A ready, non-blocking "blocking" filter over a stub "filter.id".
EpochFilter DefaultEpochFilter(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  // The default arguments take the caller's file and line, which go both to the trace and to
  // newPassDecision, so a failure here points at the test that asked for the filter.
  TIDELOCK_FIXTURE_TRACE(file, line);
  auto evaluator = NewStub("filter.id", newPassDecision("filter.id", file, line));
  // The arguments are subscribed, trigger ready, not blocking release, "blocking" enforcement and
  // the suite timeout; together they make a filter that EvaluatedForEpoch reports as run.
  auto [filter, err] =
      NewEpochFilter(evaluator, true, true, false, FilterEnforcement::kBlocking, kEvaluationSuiteTimeout);
  // FAIL() inside FatalReport only leaves FatalReport, so after a refusal this still returns the
  // empty filter that NewEpochFilter gives on error, and the caller goes on with it.
  if (err) FatalReport("NewEpochFilter", err);
  return filter;
}

// The decision's filter id is the given one, so an outcome built from it passes the id match in
// NewEpochFilterOutcome; the result's error is not looked at, and a refusal leaves whatever value
// came back.
FilterDecision DecisionFor(const FilterDecisionKind& kind, std::string_view filterID) {
  return NewFilterDecision(kind, "consumer.id", filterID, "rule.id", buildValidEvidence(kEvaluationSuiteInstant),
                           std::nullopt)
      .value;
}

// A "blocking" outcome over a pass decision for id; errors are not examined.
EpochFilterOutcome PassOutcomeFor(std::string_view id) {
  // Both results are taken by .value with no error check, so an id the token grammar refuses
  // yields the empty outcome rather than a test failure.
  FilterOutcome outcome = NewFilterOutcomeEvaluated(DecisionFor(FilterDecisionKind::kPass, id)).value;
  return NewEpochFilterOutcome(id, outcome, FilterEnforcement::kBlocking).value;
}

// Reads back every position of set and compares it with want.
void ExpectSetOrder(const EvaluationSet& set, const std::vector<std::string>& want) {
  // Only the positions below want.size() are read; the set's length is not compared here.
  for (size_t i = 0; i < want.size(); ++i) {
    auto [got, err] = set.At(static_cast<int64_t>(i));
    // FAIL() leaves ExpectSetOrder, so once one At call errors no later position is checked.
    if (err) FAIL() << "At(" << i << "): " << err.Message();
    if (got.FilterID() != want[i]) {
      ADD_FAILURE() << "At(" << i << ").FilterID() = " << Quote(got.FilterID()) << ", want " << Quote(want[i]);
    }
  }
}

}  // namespace

// Each row gives the three flags and the enforcement, and says whether the filter is run and which
// outcome NormalizeOutcome must give for a filter that is not run.
void TestEpochFilterNormalizesApplicabilityAndRequirement() {
  const FilterDecision pass = newPassDecision("filter.id");
  struct Row {
    std::string name;
    bool subscribed;
    bool triggerReady;
    bool blocksRelease;
    FilterEnforcement enforcement;
    bool wantForEpoch;
    bool wantNotApplicable;
    // When both wantNotApplicable and wantDeferred are false, as in the first row, the outcome's
    // kind is not checked at all.
    bool wantDeferred;
  };
  // The rows trace EvaluatedForEpoch as subscribed && triggerReady: only the first row has both
  // true; a subscribed filter whose trigger is not ready is deferred when it blocks release under
  // "blocking", and not applicable when it does not block under "observe_only".
  const Row rows[] = {
      {"subscribed_trigger_ready", true, true, false, FilterEnforcement::kBlocking, true, false, false},
      {"subscribed_trigger_not_ready_blocks", true, false, true, FilterEnforcement::kBlocking, false, false, true},
      {"subscribed_trigger_not_ready_nonblock", true, false, false, FilterEnforcement::kObserveOnly, false, true,
       false},
      {"unsubscribed", false, false, false, FilterEnforcement::kBlocking, false, true, false},
  };
  for (const Row& row : rows) {
    Subcase(row.name, [&] {
      auto [filter, err] = NewEpochFilter(NewStub("filter.id", pass), row.subscribed, row.triggerReady,
                                          row.blocksRelease, row.enforcement, kEvaluationSuiteTimeout);
      // FAIL() leaves only this lambda, so a refused row ends its own subcase while the other rows
      // still run.
      if (err) FAIL() << "NewEpochFilter: " << err.Message();
      if (filter.EvaluatedForEpoch() != row.wantForEpoch) {
        ADD_FAILURE() << "EvaluatedForEpoch() = " << BoolText(filter.EvaluatedForEpoch()) << ", want "
                      << BoolText(row.wantForEpoch);
      }
      // Read once and checked against both wanted kinds, since a row asks for at most one of them.
      const FilterOutcomeKind kind = filter.NormalizeOutcome().Kind();
      if (row.wantNotApplicable && kind != FilterOutcomeKind::kNotApplicableForEpoch) {
        ADD_FAILURE() << "NormalizeOutcome() Kind() = " << kind.String() << ", want not_applicable_for_epoch";
      }
      if (row.wantDeferred && kind != FilterOutcomeKind::kDeferredByRequirement) {
        ADD_FAILURE() << "NormalizeOutcome() Kind() = " << kind.String() << ", want deferred_by_requirement";
      }
      // The accessors must echo the constructor's arguments exactly, whether or not the filter is
      // run for the epoch.
      if (filter.SubscribedEventPresent() != row.subscribed) {
        ADD_FAILURE() << "SubscribedEventPresent() = " << BoolText(filter.SubscribedEventPresent()) << ", want "
                      << BoolText(row.subscribed);
      }
      if (filter.TriggerReady() != row.triggerReady) {
        ADD_FAILURE() << "TriggerReady() = " << BoolText(filter.TriggerReady()) << ", want "
                      << BoolText(row.triggerReady);
      }
      if (filter.BlocksRelease() != row.blocksRelease) {
        ADD_FAILURE() << "BlocksRelease() = " << BoolText(filter.BlocksRelease()) << ", want "
                      << BoolText(row.blocksRelease);
      }
      if (filter.EnforcedAs() != row.enforcement) {
        ADD_FAILURE() << "EnforcedAs() = " << filter.EnforcedAs().String() << ", want " << row.enforcement.String();
      }
    });
  }
}

// Each row breaks exactly one rule of NewEpochFilter while the rest stay valid, so the refusal can
// only come from that fault.
void TestEpochFilterRejectsInvalidExecutionContract() {
  const FilterDecision pass = newPassDecision("filter.id");
  struct Row {
    std::string name;
    std::shared_ptr<FilterEvaluator> evaluator;
    FilterEnforcement enforcement;
    Duration timeout;
    std::string reportWhenAccepted;
  };
  // A null evaluator, an empty id, an id outside the token grammar, an unknown enforcement, and a
  // timeout of zero or below each refuse; zero and minus one millisecond cover both sides of "not
  // positive".
  const Row rows[] = {
      {"nil_evaluator", nullptr, FilterEnforcement::kBlocking, kEvaluationSuiteTimeout,
       "NewEpochFilter(nil, ...) should return error"},
      {"empty_evaluator_id", NewStub("", pass), FilterEnforcement::kBlocking, kEvaluationSuiteTimeout,
       "NewEpochFilter(empty id, ...) should return error"},
      {"invalid_evaluator_id_grammar", NewStub("INVALID-ID!", pass), FilterEnforcement::kBlocking,
       kEvaluationSuiteTimeout, "NewEpochFilter(invalid id grammar, ...) should return error"},
      {"unknown_enforcement", NewStub("filter.id", pass), FilterEnforcement("unknown"), kEvaluationSuiteTimeout,
       "NewEpochFilter(unknown enforcement, ...) should return error"},
      {"zero_timeout", NewStub("filter.id", pass), FilterEnforcement::kBlocking, Duration::zero(),
       "NewEpochFilter(zero timeout, ...) should return error"},
      {"negative_timeout", NewStub("filter.id", pass), FilterEnforcement::kBlocking, -milliseconds(1),
       "NewEpochFilter(negative timeout, ...) should return error"},
  };
  for (const Row& row : rows) {
    Subcase(row.name, [&] {
      auto result = NewEpochFilter(row.evaluator, true, true, false, row.enforcement, row.timeout);
      // Only the presence of an error is checked, not its message, so which fault won is not
      // tested here.
      if (!result.error) ADD_FAILURE() << row.reportWhenAccepted;
    });
  }
}

// An "observe_only" filter with a 42 ms timeout keeps that timeout unchanged, and Evaluator()
// hands back the evaluator it was made with, shown by its id.
void TestEpochFilterTimeoutAndAccessorImmutability() {
  auto evaluator = NewStub("filter.id", newPassDecision("filter.id"));
  auto [filter, err] = NewEpochFilter(evaluator, true, true, false, FilterEnforcement::kObserveOnly, milliseconds(42));
  if (err) FAIL() << "NewEpochFilter: " << err.Message();
  if (filter.EvaluationTimeout() != milliseconds(42)) {
    ADD_FAILURE() << "EvaluationTimeout() = " << DurationText(filter.EvaluationTimeout()) << ", want "
                  << DurationText(milliseconds(42));
  }
  if (filter.Evaluator()->ID() != "filter.id") {
    ADD_FAILURE() << "Evaluator().ID() = " << Quote(filter.Evaluator()->ID()) << ", want " << Quote("filter.id");
  }
}

// The outcomes go in as gamma, beta, alpha and must come out sorted by id as alpha, beta, gamma.
void TestEvaluationSetIsStableAndImmutable() {
  const EpochFilterOutcome beta = PassOutcomeFor("beta.id");
  const EpochFilterOutcome alpha = PassOutcomeFor("alpha.id");
  const EpochFilterOutcome gamma = PassOutcomeFor("gamma.id");
  auto [set, err] = NewEvaluationSet({gamma, beta, alpha});
  if (err) FAIL() << "NewEvaluationSet: " << err.Message();
  ExpectSetOrder(set, {"alpha.id", "beta.id", "gamma.id"});
  if (Error byErr = set.ByID("alpha.id").error) ADD_FAILURE() << "ByID('alpha.id'): " << byErr.Message();
  // An id that no outcome has is an error from ByID, not an empty outcome.
  if (!set.ByID("nonexistent").error) ADD_FAILURE() << "ByID('nonexistent') should return error";
  std::vector<EpochFilterOutcome> all = set.All();
  if (all.size() != 3) FAIL() << "All() len = " << all.size() << ", want 3";
  if (all[0].FilterID() != "alpha.id") {
    ADD_FAILURE() << "All()[0].FilterID() = " << Quote(all[0].FilterID()) << ", want " << Quote("alpha.id");
  }
  // Overwriting the copy from All() with the empty outcome must leave the set's own entries, and
  // so its length of three, untouched.
  all[0] = EpochFilterOutcome();
  if (set.Len() != 3) ADD_FAILURE() << "Len() after All() mutation = " << set.Len() << ", want 3";
  // The same outcome twice repeats its filter id, which NewEvaluationSet refuses.
  if (!NewEvaluationSet({alpha, alpha}).error) ADD_FAILURE() << "NewEvaluationSet(duplicate id) should return error";
}

// Each row fixes a filter id, an enforcement, the outcome kind to build and the disposition
// NewEpochFilterOutcome must derive from that pair.
void TestEpochFilterOutcomeValidatesFailurePolicy() {
  struct Row {
    std::string name;
    std::string filterID;
    FilterEnforcement enforcement;
    FilterOutcomeKind wantKind;
    EvaluationFailureDisposition desiredDisp;
  };
  // Violation and fatal decisions become "blocking_fatal" under "blocking" and "observe_error"
  // under "observe_only"; pass, not applicable and deferred stay "none" under either enforcement.
  const Row rows[] = {
      {"pass_blocking", "f1", FilterEnforcement::kBlocking, FilterOutcomeKind::kEvaluated,
       EvaluationFailureDisposition::kNone},
      {"pass_observe", "f2", FilterEnforcement::kObserveOnly, FilterOutcomeKind::kEvaluated,
       EvaluationFailureDisposition::kNone},
      {"violation_blocking", "f3", FilterEnforcement::kBlocking, FilterOutcomeKind::kEvaluated,
       EvaluationFailureDisposition::kBlockingFatal},
      {"violation_observe", "f4", FilterEnforcement::kObserveOnly, FilterOutcomeKind::kEvaluated,
       EvaluationFailureDisposition::kObserveError},
      {"fatal_blocking", "f5", FilterEnforcement::kBlocking, FilterOutcomeKind::kEvaluated,
       EvaluationFailureDisposition::kBlockingFatal},
      {"fatal_observe", "f6", FilterEnforcement::kObserveOnly, FilterOutcomeKind::kEvaluated,
       EvaluationFailureDisposition::kObserveError},
      {"not_applicable_blocking", "f9", FilterEnforcement::kBlocking, FilterOutcomeKind::kNotApplicableForEpoch,
       EvaluationFailureDisposition::kNone},
      {"deferred", "f10", FilterEnforcement::kObserveOnly, FilterOutcomeKind::kDeferredByRequirement,
       EvaluationFailureDisposition::kNone},
  };
  for (const Row& row : rows) {
    Subcase(row.name, [&] {
      FilterOutcome outcome;
      // The outcome is chosen by the row's name, so renaming a row changes what it builds; any
      // name not matched gets a pass decision.
      if (row.name == "deferred") {
        outcome = NewFilterOutcomeDeferredByRequirement();
      } else if (row.name == "not_applicable_blocking") {
        outcome = NewFilterOutcomeNotApplicableForEpoch();
      } else if (row.name == "violation_blocking" || row.name == "violation_observe") {
        // Each decision is built for the row's own filter id, so the outcome passes the check that
        // an evaluated decision names its wrapping filter.
        outcome = mustEvalOutcome(newViolationDecision(row.filterID));
      } else if (row.name == "fatal_blocking" || row.name == "fatal_observe") {
        outcome = mustEvalOutcome(newFatalDecision(row.filterID));
      } else {
        outcome = mustEvalOutcome(newPassDecision(row.filterID));
      }
      auto [got, err] = NewEpochFilterOutcome(row.filterID, outcome, row.enforcement);
      if (err) FAIL() << "NewEpochFilterOutcome: " << err.Message();
      if (got.FailureDisposition() != row.desiredDisp) {
        ADD_FAILURE() << "FailureDisposition() = " << got.FailureDisposition().String() << ", want "
                      << row.desiredDisp.String();
      }
      if (got.Outcome().Kind() != row.wantKind) {
        ADD_FAILURE() << "Outcome().Kind() = " << got.Outcome().Kind().String() << ", want " << row.wantKind.String();
      }
      if (got.FilterID() != row.filterID) {
        ADD_FAILURE() << "FilterID() = " << Quote(got.FilterID()) << ", want " << Quote(row.filterID);
      }
      if (got.Enforcement() != row.enforcement) {
        ADD_FAILURE() << "Enforcement() = " << got.Enforcement().String() << ", want " << row.enforcement.String();
      }
    });
  }

  // Evaluation errors carry no decision, so they get their own rows with only the wanted
  // disposition.
  struct ErrorRow {
    std::string name;
    std::string filterID;
    FilterEnforcement enforcement;
    EvaluationFailureDisposition want;
  };
  const ErrorRow errorRows[] = {
      {"eval_error_blocking", "f7", FilterEnforcement::kBlocking, EvaluationFailureDisposition::kBlockingFatal},
      {"eval_error_observe", "f8", FilterEnforcement::kObserveOnly, EvaluationFailureDisposition::kObserveError},
  };
  for (const ErrorRow& row : errorRows) {
    Subcase(row.name, [&] {
      // The same error code under both enforcements, so only the enforcement decides between
      // "blocking_fatal" and "observe_error".
      auto [got, err] = NewEpochFilterOutcome(row.filterID, mustEvalError("err.code"), row.enforcement);
      if (err) FAIL() << "NewEpochFilterOutcome: " << err.Message();
      if (got.Outcome().Kind() != FilterOutcomeKind::kEvaluationError) {
        ADD_FAILURE() << "Outcome().Kind() = " << got.Outcome().Kind().String() << ", want evaluation_error";
      }
      if (got.FailureDisposition() != row.want) {
        ADD_FAILURE() << "FailureDisposition() = " << got.FailureDisposition().String() << ", want "
                      << row.want.String();
      }
    });
  }

  struct RefusalRow {
    std::string name;
    std::string filterID;
    FilterEnforcement enforcement;
    std::string reportWhenAccepted;
  };
  // A not-applicable outcome carries no decision, so only the filter id or the enforcement can
  // fault in these rows.
  const RefusalRow refusals[] = {
      {"invalid_empty_filter_id", "", FilterEnforcement::kBlocking,
       "NewEpochFilterOutcome(empty id) should return error"},
      {"invalid_bad_id_grammar", "BAD!ID", FilterEnforcement::kBlocking,
       "NewEpochFilterOutcome(bad id grammar) should return error"},
      {"invalid_unknown_enforcement", "f.id", FilterEnforcement("unknown"),
       "NewEpochFilterOutcome(unknown enforcement) should return error"},
  };
  for (const RefusalRow& row : refusals) {
    Subcase(row.name, [&] {
      if (!NewEpochFilterOutcome(row.filterID, NewFilterOutcomeNotApplicableForEpoch(), row.enforcement).error) {
        ADD_FAILURE() << row.reportWhenAccepted;
      }
    });
  }
}

void TestEvaluationSetRejectsInvalidEntries() {
  // The refused call must also hand back the empty value, shown by its empty filter id.
  auto [badO, err] = NewEpochFilterOutcome("", NewFilterOutcomeNotApplicableForEpoch(), FilterEnforcement::kBlocking);
  if (!err) ADD_FAILURE() << "NewEpochFilterOutcome(empty id) should return error";
  if (!badO.FilterID().empty()) ADD_FAILURE() << "badO.FilterID() = " << Quote(badO.FilterID()) << ", want empty";
}

// The vector from All() is the caller's own: replacing its entry must change neither Len(), At()
// nor ByID().
void TestEvaluationSetAccessorReturnsDefensiveCopy() {
  auto [set, err] = NewEvaluationSet({PassOutcomeFor("filter.id")});
  if (err) FAIL() << "NewEvaluationSet: " << err.Message();
  std::vector<EpochFilterOutcome> all = set.All();
  if (all.empty()) FAIL() << "All() returned an empty list";
  all[0] = EpochFilterOutcome();
  if (set.Len() != 1) ADD_FAILURE() << "All() replacement leaked to set length";
  auto [at, atErr] = set.At(0);
  if (atErr) FAIL() << "At(0): " << atErr.Message();
  if (at.FilterID() != "filter.id") {
    ADD_FAILURE() << "At(0).FilterID() = " << Quote(at.FilterID()) << ", want " << Quote("filter.id");
  }
  auto [byID, byErr] = set.ByID("filter.id");
  if (byErr) FAIL() << "ByID: " << byErr.Message();
  if (byID.FilterID() != "filter.id") {
    ADD_FAILURE() << "ByID.FilterID() = " << Quote(byID.FilterID()) << ", want " << Quote("filter.id");
  }
}

// The ids are sorted before the outcomes are built, so they go in already ascending and the
// expected order is the same vector; for these lowercase ids the sort of std::string agrees with
// byte order.
void TestEvaluationSetStableOrderAcrossInputOrders() {
  std::vector<std::string> ids = {"z.id", "a.id", "m.id", "c.id", "y.id", "b.id"};
  std::sort(ids.begin(), ids.end());
  std::vector<EpochFilterOutcome> outcomes;
  for (const std::string& id : ids) outcomes.push_back(PassOutcomeFor(id));
  auto [set, err] = NewEvaluationSet(outcomes);
  if (err) FAIL() << "NewEvaluationSet: " << err.Message();
  ExpectSetOrder(set, ids);
}

// An evaluation-error outcome keeps exactly the code it was made with after being wrapped.
void TestEpochFilterOutcomeNoRawErrorPreserved() {
  const FilterOutcome evalErr = NewFilterOutcomeEvaluationError("runtime.guardrail.timeout").value;
  auto [got, err] = NewEpochFilterOutcome("f.id", evalErr, FilterEnforcement::kBlocking);
  if (err) FAIL() << "NewEpochFilterOutcome: " << err.Message();
  if (got.Outcome().ErrorCode() != "runtime.guardrail.timeout") {
    ADD_FAILURE() << "ErrorCode() = " << Quote(got.Outcome().ErrorCode()) << ", want "
                  << Quote("runtime.guardrail.timeout");
  }
  // An evaluation error holds a code only; its decision must be empty.
  if (got.Outcome().Decision()) ADD_FAILURE() << "Evaluation error outcome must not carry a decision";
}

// A subscribed, triggered filter is run, so NormalizeOutcome gives the empty outcome, whose kind
// reads as the empty string.
void TestEpochFilterNormalizeOutcomeForReadyFilter() {
  const EpochFilter filter = DefaultEpochFilter();
  const FilterOutcomeKind kind = filter.NormalizeOutcome().Kind();
  if (!kind.String().empty()) {
    ADD_FAILURE() << "NormalizeOutcome().Kind() = " << Quote(kind.String())
                  << ", want empty (ready filter has no pre-evaluation outcome)";
  }
}

// No outcomes is not an error: the set is empty, All() is empty and every lookup, by position or
// by id, errors.
void TestEvaluationSetEmptyIsValid() {
  auto [set, err] = NewEvaluationSet({});
  if (err) FAIL() << "NewEvaluationSet(nil): " << err.Message();
  if (set.Len() != 0) ADD_FAILURE() << "Len() = " << set.Len() << ", want 0";
  if (!set.All().empty()) ADD_FAILURE() << "All() of empty set should return nil";
  if (!set.At(0).error) ADD_FAILURE() << "At(0) on empty set should return error";
  if (!set.ByID("any").error) ADD_FAILURE() << "ByID on empty set should return error";
}

// Every field of the default filter must come back as DefaultEpochFilter set it, with the id read
// from the stub when the filter was made.
void TestEpochFilterNoPartialConstructionLeak() {
  const EpochFilter filter = DefaultEpochFilter();
  if (filter.ID() != "filter.id") ADD_FAILURE() << "ID() = " << Quote(filter.ID()) << ", want " << Quote("filter.id");
  if (filter.EnforcedAs() != FilterEnforcement::kBlocking) {
    ADD_FAILURE() << "EnforcedAs() = " << filter.EnforcedAs().String() << ", want blocking";
  }
  if (!filter.SubscribedEventPresent()) ADD_FAILURE() << "SubscribedEventPresent() should be true";
  if (!filter.TriggerReady()) ADD_FAILURE() << "TriggerReady() should be true";
  if (!filter.EvaluatedForEpoch())
    ADD_FAILURE() << "EvaluatedForEpoch() should be true for subscribed+triggered filter";
}

// Forge builds each outcome around the constructor, so Validate is tested on its own; each row
// breaks one rule, and "none" matches the disposition of a not-applicable outcome.
void TestEpochFilterOutcomeValidateRejection() {
  const FilterOutcome notApplicable = NewFilterOutcomeNotApplicableForEpoch();
  struct Row {
    StableToken filterID;
    FilterOutcome outcome;
    FilterEnforcement enforcement;
    std::string reportWhenAccepted;
  };
  // The third row's FilterOutcome() is the empty outcome, which fails its own Validate.
  const Row rows[] = {
      {StableToken(), notApplicable, FilterEnforcement::kBlocking,
       "Validate() with empty filter id should return error"},
      // The token constructor refuses this text, so it is set directly.
      {TestPeer::Forge<StableToken>({.value = "BAD-ID!"}), notApplicable, FilterEnforcement::kBlocking,
       "Validate() with bad id grammar should return error"},
      {mustToken("filter.id"), FilterOutcome(), FilterEnforcement::kBlocking,
       "Validate() with invalid outcome should return error"},
      {mustToken("filter.id"), notApplicable, FilterEnforcement("unknown"),
       "Validate() with invalid enforcement should return error"},
  };
  for (const Row& row : rows) {
    const auto forged = TestPeer::Forge<EpochFilterOutcome>({
        .filterID = row.filterID,
        .outcome = row.outcome,
        .enforcement = row.enforcement,
        .failureDisposition = EvaluationFailureDisposition::kNone,
    });
    // Validate returns an Error that is false when nothing is wrong, so a forged value it accepts
    // is a failure.
    if (!forged.Validate()) ADD_FAILURE() << row.reportWhenAccepted;
  }
}

// Uppercase letters, "@" and the empty id are refused, while "filter.id-01" shows that lowercase
// letters, dots, hyphens and digits are accepted.
void TestEpochFilterOutcomeStableTokenGrammar() {
  const FilterOutcome notApplicable = NewFilterOutcomeNotApplicableForEpoch();
  struct Row {
    std::string id;
    std::string reportWhenAccepted;
  };
  const Row refused[] = {
      {"Filter.ID", "NewEpochFilterOutcome(uppercase id) should return error"},
      {"filter@id", "NewEpochFilterOutcome(special chars id) should return error"},
      {"", "NewEpochFilterOutcome(empty id) should return error"},
  };
  for (const Row& row : refused) {
    if (!NewEpochFilterOutcome(row.id, notApplicable, FilterEnforcement::kBlocking).error) {
      ADD_FAILURE() << row.reportWhenAccepted;
    }
  }
  if (Error err = NewEpochFilterOutcome("filter.id-01", notApplicable, FilterEnforcement::kBlocking).error) {
    ADD_FAILURE() << "NewEpochFilterOutcome(valid id) = " << err.Message() << ", want nil";
  }
}

// The filter keeps the id its evaluator gave when the filter was made, while Evaluator() still
// reaches the live evaluator.
void TestEpochFilterSnapshotsEvaluatorID() {
  auto evaluator = std::make_shared<mutableIDEvaluator>();
  evaluator->id = "filter.id";
  evaluator->decision = newPassDecision("filter.id");
  auto [filter, err] =
      NewEpochFilter(evaluator, true, true, false, FilterEnforcement::kBlocking, kEvaluationSuiteTimeout);
  if (err) FAIL() << "NewEpochFilter: " << err.Message();
  if (filter.ID() != "filter.id") ADD_FAILURE() << "ID() = " << Quote(filter.ID()) << ", want " << Quote("filter.id");
  // Changed after construction: ID() must still read the stored token, while Evaluator()->ID()
  // asks the evaluator again and sees the new text.
  evaluator->id = "mutated.id";
  if (filter.ID() != "filter.id") {
    ADD_FAILURE() << "ID() after mutation = " << Quote(filter.ID()) << ", want " << Quote("filter.id");
  }
  if (filter.Evaluator()->ID() != "mutated.id") {
    ADD_FAILURE() << "Evaluator().ID() = " << Quote(filter.Evaluator()->ID()) << ", want " << Quote("mutated.id");
  }
}

// The decision names "other.id" but is wrapped as "wrapper.id"; the refusal must name the filter
// id mismatch, not some other fault.
void TestEpochFilterOutcomeRejectsDecisionIDMismatch() {
  const SanitizedEvidence evidence = buildValidEvidence(kEvaluationSuiteInstant);
  auto [decision, err] =
      NewFilterDecision(FilterDecisionKind::kPass, "consumer.id", "other.id", "rule.id", evidence, std::nullopt);
  if (err) FAIL() << "NewFilterDecision: " << err.Message();
  const FilterOutcome outcome = mustEvalOutcome(decision);
  Error got = NewEpochFilterOutcome("wrapper.id", outcome, FilterEnforcement::kBlocking).error;
  if (!got) {
    ADD_FAILURE() << "NewEpochFilterOutcome(mismatched decision) should return error";
  } else if (got.Message().find("filter id mismatch") == std::string::npos) {
    ADD_FAILURE() << "error = " << got.Message() << ", want to contain 'filter id mismatch'";
  }
}

// Each row forges a disposition other than the one the outcome and enforcement derive, for example
// a pass under "blocking" derives "none", not "blocking_fatal", and an evaluation error under
// "blocking" derives "blocking_fatal", not "observe_error".
void TestEvaluationSetRejectsForgedFailureDispositionMismatch() {
  const SanitizedEvidence evidence = buildValidEvidence(kEvaluationSuiteInstant);
  auto [filterID, tokenErr] = NewStableTokenRequired("filterID", "forged.id");
  if (tokenErr) FAIL() << "NewStableTokenRequired: " << tokenErr.Message();
  // The decision and outcome are taken by .value without checking their errors; they name
  // "forged.id", so only the disposition is wrong.
  auto evaluated = [&](const FilterDecisionKind& kind) {
    auto decision = NewFilterDecision(kind, "consumer.id", "forged.id", "rule.id", evidence, std::nullopt).value;
    return NewFilterOutcomeEvaluated(decision).value;
  };
  struct Row {
    std::string name;
    FilterOutcome outcome;
    FilterEnforcement enforcement;
    EvaluationFailureDisposition disposition;
    std::string validateReport;
    std::string setReport;
  };
  const Row rows[] = {
      {"evaluated_pass_with_blocking_fatal", evaluated(FilterDecisionKind::kPass), FilterEnforcement::kBlocking,
       EvaluationFailureDisposition::kBlockingFatal,
       "Validate() should reject forged evaluated+pass with blocking_fatal disposition",
       "NewEvaluationSet should reject forged evaluated+pass with blocking_fatal"},
      {"evaluated_violation_with_observe_blocking_fatal", evaluated(FilterDecisionKind::kViolation),
       FilterEnforcement::kObserveOnly, EvaluationFailureDisposition::kBlockingFatal,
       "Validate() should reject forged evaluated+violation with blocking_fatal disposition under observe_only",
       "NewEvaluationSet should reject forged evaluated+violation with blocking_fatal under observe_only"},
      {"eval_error_with_observe_error", mustEvalError("err.code"), FilterEnforcement::kBlocking,
       EvaluationFailureDisposition::kObserveError,
       "Validate() should reject forged eval_error with observe_error under blocking",
       "NewEvaluationSet should reject forged eval_error with observe_error under blocking"},
      {"not_applicable_with_blocking_fatal", NewFilterOutcomeNotApplicableForEpoch(), FilterEnforcement::kBlocking,
       EvaluationFailureDisposition::kBlockingFatal,
       "Validate() should reject forged not_applicable with blocking_fatal disposition",
       "NewEvaluationSet should reject forged not_applicable with blocking_fatal"},
      {"deferred_with_observe_error", NewFilterOutcomeDeferredByRequirement(), FilterEnforcement::kObserveOnly,
       EvaluationFailureDisposition::kObserveError,
       "Validate() should reject forged deferred with observe_error disposition",
       "NewEvaluationSet should reject forged deferred with observe_error"},
  };
  const StableToken id = filterID;
  for (const Row& row : rows) {
    Subcase(row.name, [&] {
      const auto forged = TestPeer::Forge<EpochFilterOutcome>({
          .filterID = id,
          .outcome = row.outcome,
          .enforcement = row.enforcement,
          .failureDisposition = row.disposition,
      });
      // Validate recomputes the disposition, and the message must name the disposition mismatch
      // rather than any other fault.
      Error err = forged.Validate();
      if (!err) {
        ADD_FAILURE() << row.validateReport;
      } else if (err.Message().find("failure disposition mismatch") == std::string::npos) {
        ADD_FAILURE() << "Validate error = " << err.Message() << ", want to contain 'failure disposition mismatch'";
      }
      // NewEvaluationSet validates each entry, so the same forged value must be refused there too,
      // not only by Validate.
      if (!NewEvaluationSet({forged}).error) ADD_FAILURE() << row.setReport;
    });
  }
}

// An outcome forged around the constructor that wraps another filter's decision must be caught by
// Validate and by NewEvaluationSet.
void TestEvaluationSetRejectsForgedDecisionIDMismatch() {
  const StableToken filterID = mustToken("wrapper.id");
  const FilterOutcome outcome = mustEvalOutcome(newPassDecision("other.id"));
  const auto forged = TestPeer::Forge<EpochFilterOutcome>({
      .filterID = filterID,
      .outcome = outcome,
      .enforcement = FilterEnforcement::kBlocking,
      .failureDisposition = EvaluationFailureDisposition::kNone,
  });
  Error err = forged.Validate();
  // FAIL() leaves the test, so the message is only searched when Validate did return an error.
  if (!err) FAIL() << "Validate() should reject forged decision id mismatch";
  if (err.Message().find("filter id mismatch") == std::string::npos) {
    ADD_FAILURE() << "Validate error = " << err.Message() << ", want to contain 'filter id mismatch'";
  }
  if (!NewEvaluationSet({forged}).error) FAIL() << "NewEvaluationSet should reject forged decision id mismatch";
}

}  // namespace tidelock
