// Validation regressions: every value's Validate refuses what no constructor
// would build (values assembled field by field), and every constructor's
// output passes its own Validate. Only refusal or acceptance is checked here;
// the texts belong to the values' own suites.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tidelock/contract_fixtures_test.h"
#include "tidelock/event.h"
#include "tidelock/filter_contract.h"
#include "tidelock/harness_test.h"
#include "tidelock/terminal.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {

namespace {

using internal::TestPeer;
using testing_internal::Subcase;

// One fixed instant for every value and constructor call in this file, so no case depends on the
// wall clock and timestamps compare equal across values.
Instant Jan2025() { return Instant{std::chrono::sys_days{std::chrono::year{2025} / 1 / 1}}; }

// A token holding text that the grammar refuses.
StableToken rawToken(std::string_view v) { return TestPeer::Forge<StableToken>({.value = std::string(v)}); }

// Sets only stage and code; every other field keeps its Rep default. With a grammar-valid stage,
// the cases below treat the result as a well-formed chain entry: a chain of four of them passes
// Validate.
FailureCause forgedCause(StableToken stage) {
  return TestPeer::Forge<FailureCause>({.stage = std::move(stage), .code = mustToken("code")});
}

// Built straight from a vector, so no constructor limits its length. A chain longer than the bound
// can still reach Validate.
FailureCauseChain forgedChain(std::vector<FailureCause> causes) {
  return TestPeer::Forge<FailureCauseChain>({.causes = std::move(causes)});
}

// n copies of one well-formed cause. For example, validCauses(4) passes the chain bound and
// validCauses(5) is refused in the cases below.
std::vector<FailureCause> validCauses(int n) { return std::vector<FailureCause>(n, forgedCause(mustToken("stage"))); }

// An error terminal with channel "ch" and err set. Only the descriptor and the cause chain vary
// between callers, so a refusal points at one of those two. Passing `{}` for causes gives an empty
// default chain.
TerminalResult forgedErrorTerminal(std::optional<ExternalDescriptor> desc, FailureCauseChain causes) {
  return TestPeer::Forge<TerminalResult>({.channel = "ch",
                                          .err = true,
                                          .externalDesc = std::move(desc),
                                          .failureCauses = std::move(causes),
                                          .occurredAt = Jan2025()});
}

// Kind and outcome are taken as raw strings, so names outside the known sets can be stored.
// filterRule may come from rawToken. The remaining fields are fixed well-formed values, so any
// refusal traces to one of the three arguments.
SanitizedEvidence forgedEvidence(std::string kind, StableToken filterRule, std::string outcome) {
  return TestPeer::Forge<SanitizedEvidence>({.eventKind = EventKind(std::move(kind)),
                                             .channel = "ch",
                                             .filterRule = std::move(filterRule),
                                             .outcome = FilterOutcomeKind(std::move(outcome)),
                                             .descriptorCode = mustToken("desc.code"),
                                             .fingerprint = validFingerprint(),
                                             .timestamp = Jan2025()});
}

// One forged value and the fatal report for when Validate accepts it.
struct Refusal {
  // Text streamed to FAIL when the row's value is wrongly accepted.
  const char* report;
  // Builds the forged value only when called and returns its Validate result. An empty Error means
  // accepted, which is the failing outcome here.
  std::function<Error()> validate;
};

// Ends the case at the first forged value that Validate accepts.
void ExpectEachRefused(const std::vector<Refusal>& rows) {
  // FAIL returns from this helper, so rows after the first accepted value are not checked in that
  // run. Put the rows whose outcome matters most first.
  for (const Refusal& row : rows) {
    if (!row.validate()) FAIL() << row.report;
  }
}

// A subcase per forged value; a value that Validate accepts fails its subcase.
void ExpectEachRefusedInSubcases(const std::vector<std::pair<std::string, std::function<Error()>>>& rows) {
  // Each row runs in its own Subcase lambda. FAIL returns only from that lambda, so the loop goes
  // on and every accepted value is reported, not just the first.
  for (const auto& row : rows) {
    Subcase(row.first, [&] {
      if (!row.second()) FAIL() << row.first << " should be rejected";
    });
  }
}

// Runs a constructor in a subcase and checks that its value passes Validate.
template <class Make>
void ExpectConstructsValid(const std::string& name, const std::string& callReport, const std::string& validateReport,
                           Make make) {
  // The constructor is called inside the subcase, so a failure stays scoped to this name and later
  // subcases still run.
  Subcase(name, [&] {
    const auto made = make();
    // A failed call returns from the lambda here, so Validate is never run on a value that the
    // constructor did not produce.
    if (made.error) FAIL() << callReport << ": " << made.error.Message();
    // Catches a constructor whose output its own Validate would refuse, which is the round-trip
    // this file guards.
    if (Error err = made.value.Validate()) FAIL() << validateReport << " failed Validate: " << err.Message();
  });
}

// Runs a call in a subcase that must be refused.
void ExpectRejected(const std::string& name, const std::string& report, const std::function<Error()>& call) {
  // The call returns the Error it got. An empty Error means the input was accepted, which fails
  // the subcase.
  Subcase(name, [&] {
    if (!call()) FAIL() << report;
  });
}

}  // namespace

// Each payload constructor must refuse an empty payload, and the same constructor with a payload
// must both succeed and pass Validate. Together these show the refusal is about the payload, not a
// blanket failure.
void TestNormalizedConstructorsRejectEmptyPayload() {
  const Instant ts = Jan2025();
  // Only the payload argument is empty. Channel, id and name are non-empty, so the refusal can
  // only come from the payload.
  if (!NewTextDeltaEvent("ch", "", ts).error) FAIL() << "NewTextDeltaEvent with empty text should return error";
  if (!NewReasoningDeltaEvent("ch", "", ts).error) {
    FAIL() << "NewReasoningDeltaEvent with empty reasoning should return error";
  }
  if (!NewToolCallFragmentEvent("ch", "id", "name", "", ts).error) {
    FAIL() << "NewToolCallFragmentEvent with empty args should return error";
  }

  // The accepting half: the same three constructors with a payload, each checked through its own
  // Validate as well.
  const Result<NormalizedEvent> text = NewTextDeltaEvent("ch", "hello", ts);
  if (text.error) FAIL() << "NewTextDeltaEvent with non-empty text: " << text.error.Message();
  if (Error err = text.value.Validate()) FAIL() << "valid text delta failed Validate: " << err.Message();

  const Result<NormalizedEvent> reasoning = NewReasoningDeltaEvent("ch", "thinking...", ts);
  if (reasoning.error) FAIL() << "NewReasoningDeltaEvent with non-empty reasoning: " << reasoning.error.Message();
  if (Error err = reasoning.value.Validate()) FAIL() << "valid reasoning delta failed Validate: " << err.Message();

  const Result<NormalizedEvent> fragment = NewToolCallFragmentEvent("ch", "id", "name", "{\"key\":\"val\"}", ts);
  if (fragment.error) FAIL() << "NewToolCallFragmentEvent with non-empty args: " << fragment.error.Message();
  if (Error err = fragment.value.Validate()) FAIL() << "valid tool call fragment failed Validate: " << err.Message();
}

// Feeds Validate filter-side values that no constructor would build. Each value is either a kind
// paired with a field that kind forbids, an unknown kind name, or one malformed token in an
// otherwise well-formed value.
void TestFilterValueValidationRejectsMalformedPrivateState() {
  const SanitizedEvidence evidence = buildValidEvidence(Jan2025());
  // Returns a thunk so forging and validating happen only when ExpectEachRefused reaches the row.
  // The arguments are captured by value because the thunk outlives this call.
  auto outcome = [](FilterOutcomeKind kind, std::optional<FilterDecision> decision, StableToken code) {
    return [=] {
      return TestPeer::Forge<FilterOutcome>({.kind = kind, .decision = decision, .errorCode = code}).Validate();
    };
  };
  // Takes a whole Rep, so each row sets any mix of fields through designated initializers. Fields
  // left out keep their Rep defaults.
  auto directive = [](TestPeer::RepOf<RecoveryDirective> rep) {
    return [=] { return TestPeer::Forge<RecoveryDirective>(rep).Validate(); };
  };
  // One token shared by the rows that must carry an error code where their kind forbids it.
  const StableToken errCode = mustToken("err.code");

  // Every row is expected to be refused, and the first one Validate accepts ends this case.
  // Outcome rows come first, then directive rows, then single-token rows.
  ExpectEachRefused({
      {"evaluated outcome with errorCode should be rejected",
       outcome(FilterOutcomeKind::kEvaluated, buildValidDecision(), errCode)},
      {"evaluation_error outcome with decision should be rejected",
       outcome(FilterOutcomeKind::kEvaluationError, buildValidDecision(), errCode)},
      {"not_applicable outcome with decision should be rejected",
       outcome(FilterOutcomeKind::kNotApplicableForEpoch, buildValidDecision(), {})},
      {"deferred outcome with errorCode should be rejected",
       outcome(FilterOutcomeKind::kDeferredByRequirement, std::nullopt, errCode)},
      {"unknown outcome kind should be rejected", outcome(FilterOutcomeKind("unknown"), std::nullopt, {})},
      {"exact directive with cursor/snapshotRef should be rejected", directive({.kind = RecoveryDirectiveKind::kExact,
                                                                                .requestRef = mustToken("req.ref"),
                                                                                .cursor = 5,
                                                                                .snapshotRef = mustToken("snap.ref")})},
      {"continuation directive with requestRef should be rejected",
       directive({.kind = RecoveryDirectiveKind::kContinuation,
                  .requestRef = mustToken("req.ref"),
                  .cursor = 0,
                  .snapshotRef = mustToken("snap.ref")})},
      {"schema directive with requestRef should be rejected", directive({.kind = RecoveryDirectiveKind::kSchema,
                                                                         .requestRef = mustToken("req.ref"),
                                                                         .schemaRef = mustToken("schema.ref"),
                                                                         .patchCode = mustToken("patch.code")})},
      {"unknown directive kind should be rejected", directive({.kind = RecoveryDirectiveKind("unknown")})},
      {"decision with invalid consumerID should be rejected",
       [&] {
         // A decision that is well-formed except for consumerID, which rawToken fills with text
         // the grammar refuses. This checks that Validate reaches the decision's token fields.
         return TestPeer::Forge<FilterDecision>({.kind = FilterDecisionKind::kPass,
                                                 .consumerID = rawToken("INVALID"),
                                                 .filterID = mustToken("filter.id"),
                                                 .ruleID = mustToken("rule.id"),
                                                 .evidence = evidence})
             .Validate();
       }},
      {"evidence with unknown event kind should be rejected",
       [] { return forgedEvidence("unknown_kind", mustToken("filter.rule"), "evaluated").Validate(); }},
      {"evidence with unknown outcome kind should be rejected",
       [] { return forgedEvidence("text_delta", mustToken("filter.rule"), "unknown_outcome").Validate(); }},
      {"evidence with invalid filterRule token should be rejected",
       [] { return forgedEvidence("text_delta", rawToken("INVALID"), "evaluated").Validate(); }},
      {"intent with invalid reason token should be rejected",
       [directive = mustBuildExactDirective()] {
         // Uses a well-formed exact directive from the fixtures, so the reason token is the only
         // field at fault.
         return TestPeer::Forge<RecoveryIntent>({.strategy = RecoveryStrategy::kExactReplay,
                                                 .directive = directive,
                                                 .reason = rawToken("INVALID"),
                                                 .priority = 0})
             .Validate();
       }},
  });
}

// Terminal-side values: malformed tokens in causes and descriptors, and error terminals whose
// descriptor or chain is bad. A success terminal and a four-cause chain, both forged, must still
// pass.
void TestTerminalValueValidationRejectsMalformedPrivateState() {
  // Every optional field gets a valid token, so stage and code are the only fields a row can
  // spoil.
  auto cause = [](StableToken stage, StableToken code) {
    return [=] {
      return TestPeer::Forge<FailureCause>({.stage = stage,
                                            .code = code,
                                            .consumer = mustToken("consumer"),
                                            .filter = mustToken("filter"),
                                            .ruleID = mustToken("rule")})
          .Validate();
    };
  };
  // Code and param are fixed valid tokens, so errorType and message carry the row's fault.
  auto descriptor = [](StableToken errorType, StableToken message) {
    return [=] {
      return TestPeer::Forge<ExternalDescriptor>(
                 {.errorType = errorType, .code = mustToken("code"), .message = message, .param = mustToken("param")})
          .Validate();
    };
  };
  // A valid first entry followed by a malformed one. Validate must walk past the head of the chain
  // to refuse it.
  std::vector<FailureCause> nestedBad = validCauses(1);
  nestedBad.push_back(forgedCause(rawToken("INVALID")));

  // badDescPtr and validDescPtr come from the fixtures. The first two rows probe cause tokens, the
  // next two probe descriptor tokens, and the last three probe a terminal built around them.
  ExpectEachRefused({
      {"cause with invalid stage should be rejected", cause(rawToken("INVALID"), mustToken("code"))},
      {"cause with invalid code should be rejected", cause(mustToken("stage"), rawToken("INVALID"))},
      {"descriptor with invalid errorType should be rejected", descriptor(rawToken("INVALID"), mustToken("message"))},
      {"descriptor with invalid message should be rejected", descriptor(mustToken("errortype"), rawToken("INVALID"))},
      {"error terminal with invalid descriptor should be rejected",
       [] { return forgedErrorTerminal(badDescPtr(), {}).Validate(); }},
      {"error terminal with over-long cause chain should be rejected",
       [] { return forgedErrorTerminal(validDescPtr(), forgedChain(validCauses(5))).Validate(); }},
      {"error terminal with malformed nested cause should be rejected",
       [&] { return forgedErrorTerminal(validDescPtr(), forgedChain(nestedBad)).Validate(); }},
  });

  // Four causes pass while five are refused above, so the chain bound sits between four and five.
  if (Error err = forgedErrorTerminal(validDescPtr(), forgedChain(validCauses(4))).Validate()) {
    FAIL() << "valid 4-entry error chain failed Validate: " << err.Message();
  }
  // Only channel, success and occurredAt are set. With no descriptor and no chain it must still
  // pass, so those fields are not required on success.
  const TerminalResult success =
      TestPeer::Forge<TerminalResult>({.channel = "ch", .success = true, .occurredAt = Jan2025()});
  if (Error err = success.Validate()) FAIL() << "valid success terminal failed Validate: " << err.Message();
}

// Status range and commit state for a staged response start, checked both through NewEvidenceBatch
// and through Validate on a forged batch.
void TestEvidenceBatchValidationRejectsMalformedStagedStart() {
  const Instant ts = Jan2025();
  // ResponseStart is forged so that out-of-range statuses get past its own constructor and reach
  // the batch's checks.
  auto staged = [&](int64_t status) {
    return TestPeer::Forge<ResponseStart>({.channel = "ch", .status = status, .timestamp = ts});
  };
  // Keeps only the error of NewEvidenceBatch. Every other batch argument is left empty, so the
  // staged start and the commit state decide the outcome.
  auto make = [&](int64_t status, const CommitState& state) {
    return NewEvidenceBatch({}, {}, {}, staged(status), false, state, ts).error;
  };

  // The statuses 99 and 600 sit just outside the range, and 100 and 599 below both pass, so the
  // accepted range is 100 through 599 inclusive.
  if (!make(99, CommitState::kTransportUncommitted)) FAIL() << "evidence batch with status 99 should be rejected";
  if (!make(600, CommitState::kTransportUncommitted)) FAIL() << "evidence batch with status 600 should be rejected";
  // The same bad status must also be refused by Validate on a batch assembled without
  // NewEvidenceBatch, so the two checks cannot drift apart.
  const EvidenceBatch forged = TestPeer::Forge<EvidenceBatch>(
      {.stagedStart = staged(99), .commitState = CommitState::kTransportUncommitted, .capturedAt = ts});
  if (!forged.Validate()) FAIL() << "batch with status 99 staged start should be rejected by Validate";
  if (Error err = make(100, CommitState::kTransportUncommitted)) {
    FAIL() << "valid staged start with transport_uncommitted failed: " << err.Message();
  }
  if (Error err = make(599, CommitState::kTransportUncommitted)) {
    FAIL() << "valid staged start with status 599 failed: " << err.Message();
  }
  // The status 100 passes with kTransportUncommitted but is refused with kStreamOpen. A staged
  // start is accepted here only alongside the uncommitted state.
  if (!make(100, CommitState::kStreamOpen)) FAIL() << "staged start with stream_open should be rejected";
}

// The cause bound applied to a provider-error event: four causes pass, five fail, and a malformed
// entry after a valid one fails.
void TestNormalizedEventValidationEnforcesCauseBound() {
  // A descriptor that must build, so only the forged chain varies between the three checks.
  const Result<ExternalDescriptor> desc = NewExternalDescriptor("error.type", "code", "message", "");
  if (desc.error) FAIL() << "NewExternalDescriptor: " << desc.error.Message();
  // Forges the event so that a chain longer than the bound, or one with a bad entry, can reach
  // NormalizedEvent's Validate.
  auto providerError = [&](std::vector<FailureCause> causes) {
    return TestPeer::Forge<NormalizedEvent>({.kind = EventKind::kProviderError,
                                             .channel = "ch",
                                             .timestamp = Jan2025(),
                                             .disposition = BaseEventDisposition::kTerminalErrorCandidate,
                                             .externalDesc = desc.value,
                                             .failureCauses = forgedChain(std::move(causes))});
  };

  if (Error err = providerError(validCauses(4)).Validate()) {
    FAIL() << "4-cause provider error event should pass Validate: " << err.Message();
  }
  if (!providerError(validCauses(5)).Validate()) FAIL() << "5-cause provider error event should fail Validate";
  std::vector<FailureCause> nestedBad = validCauses(1);
  nestedBad.push_back(forgedCause(rawToken("INVALID")));
  if (!providerError(nestedBad).Validate()) FAIL() << "provider error with invalid nested cause should fail Validate";
}

// Builds a violation decision with an intent, then an outcome from it. It then overwrites the
// caller's intent and checks that both values still hold the original strategy, reason and
// priority.
void TestFilterDecisionConstructorCopiesRecoveryIntent() {
  const SanitizedEvidence evidence = buildValidEvidence(Jan2025());
  const Result<RecoveryDirective> directive = NewRecoveryDirectiveExact("req.ref");
  if (directive.error) FAIL() << "NewRecoveryDirectiveExact: " << directive.error.Message();
  Result<RecoveryIntent> made = NewRecoveryIntent(RecoveryStrategy::kExactReplay, directive.value, "reason", 0);
  if (made.error) FAIL() << "NewRecoveryIntent: " << made.error.Message();
  // The caller-owned optional that is handed to NewFilterDecision and reassigned afterwards.
  std::optional<RecoveryIntent> intent = made.value;

  const Result<FilterDecision> decision =
      NewFilterDecision(FilterDecisionKind::kViolation, "consumer.id", "filter.id", "rule.id", evidence, intent);
  if (decision.error) FAIL() << "NewFilterDecision: " << decision.error.Message();
  const Result<FilterOutcome> outcome = NewFilterOutcomeEvaluated(decision.value);
  if (outcome.error) FAIL() << "NewFilterOutcomeEvaluated: " << outcome.error.Message();

  // Replaces the caller's intent with a default one after both values exist. The checks below fail
  // unless the decision and the outcome kept intents of their own.
  intent = RecoveryIntent{};

  // The same checks through the decision and through the outcome's copy of it.
  auto expectKeptIntent = [](const FilterDecision& d, const std::string& who) {
    // Intent() returns an optional. An empty one means the decision holds no intent.
    const std::optional<RecoveryIntent> kept = d.Intent();
    if (!kept) FAIL() << who << " Intent() returned nil";
    if (kept->Strategy() != RecoveryStrategy::kExactReplay) {
      FAIL() << who << " Intent strategy should be exact_replay, got " << kept->Strategy().String();
    }
    if (kept->Reason() != "reason") FAIL() << who << " Intent reason should be 'reason', got " << kept->Reason();
    if (kept->Priority() != 0) FAIL() << who << " Intent priority should be 0, got " << kept->Priority();
  };

  // Validate must still pass after the reassignment.
  if (Error err = decision.value.Validate()) {
    FAIL() << "decision should survive caller intent reassignment: " << err.Message();
  }
  expectKeptIntent(decision.value, "decision");

  if (Error err = outcome.value.Validate()) {
    FAIL() << "outcome should survive caller intent reassignment: " << err.Message();
  }
  // The outcome was built from the decision before the reassignment, so its decision is checked
  // separately with the same expectations.
  const std::optional<FilterDecision> outcomeDecision = outcome.value.Decision();
  if (!outcomeDecision) FAIL() << "outcome Decision() returned nil";
  expectKeptIntent(*outcomeDecision, "outcome decision");
}

// For each of the four outcome kinds, forges an outcome carrying a field that kind forbids. Each
// case runs in its own subcase.
void TestFilterOutcomeValidationRejectsEachForbiddenField() {
  const Result<FilterDecision> made = NewFilterDecision(FilterDecisionKind::kPass, "consumer.id", "filter.id",
                                                        "rule.id", buildValidEvidence(Jan2025()), std::nullopt);
  if (made.error) FAIL() << "NewFilterDecision: " << made.error.Message();
  // Held as an optional so it can go straight into the forged Rep's decision field.
  const std::optional<FilterDecision> decision = made.value;
  const StableToken code = mustToken("err.code");
  auto forged = [](FilterOutcomeKind kind, std::optional<FilterDecision> d, StableToken c) {
    return [=] { return TestPeer::Forge<FilterOutcome>({.kind = kind, .decision = d, .errorCode = c}).Validate(); };
  };

  // From these rows: evaluated forbids errorCode, evaluation_error forbids decision, and
  // not_applicable and deferred each forbid both fields.
  ExpectEachRefusedInSubcases({
      {"evaluated_with_errorCode", forged(FilterOutcomeKind::kEvaluated, decision, code)},
      {"evaluation_error_with_decision", forged(FilterOutcomeKind::kEvaluationError, decision, code)},
      {"not_applicable_with_decision", forged(FilterOutcomeKind::kNotApplicableForEpoch, decision, {})},
      {"not_applicable_with_errorCode", forged(FilterOutcomeKind::kNotApplicableForEpoch, std::nullopt, code)},
      {"deferred_with_decision", forged(FilterOutcomeKind::kDeferredByRequirement, decision, {})},
      {"deferred_with_errorCode", forged(FilterOutcomeKind::kDeferredByRequirement, std::nullopt, code)},
  });
}

// For each directive kind, one forbidden field is added to a value that already has the fields
// that kind needs.
void TestRecoveryDirectiveValidationRejectsEachForbiddenField() {
  const StableToken req = mustToken("req.ref");
  const StableToken snap = mustToken("snap.ref");
  const StableToken schema = mustToken("schema.ref");
  const StableToken patch = mustToken("patch.code");
  const RecoveryDirectiveKind exact = RecoveryDirectiveKind::kExact;
  const RecoveryDirectiveKind continuation = RecoveryDirectiveKind::kContinuation;
  const RecoveryDirectiveKind schemaKind = RecoveryDirectiveKind::kSchema;
  // Forges from a whole Rep, so each row lists only the fields it means to set.
  auto forged = [](TestPeer::RepOf<RecoveryDirective> rep) {
    return [=] { return TestPeer::Forge<RecoveryDirective>(rep).Validate(); };
  };

  // Each row holds every field its kind needs plus one field the kind forbids.
  ExpectEachRefusedInSubcases({
      {"exact_with_cursor", forged({.kind = exact, .requestRef = req, .cursor = 5})},
      {"exact_with_snapshotRef", forged({.kind = exact, .requestRef = req, .snapshotRef = snap})},
      {"exact_with_schemaRef", forged({.kind = exact, .requestRef = req, .schemaRef = schema})},
      {"exact_with_patchCode", forged({.kind = exact, .requestRef = req, .patchCode = patch})},
      {"continuation_with_requestRef", forged({.kind = continuation, .requestRef = req, .snapshotRef = snap})},
      {"continuation_with_schemaRef", forged({.kind = continuation, .snapshotRef = snap, .schemaRef = schema})},
      {"continuation_with_patchCode", forged({.kind = continuation, .snapshotRef = snap, .patchCode = patch})},
      {"schema_with_requestRef",
       forged({.kind = schemaKind, .requestRef = req, .schemaRef = schema, .patchCode = patch})},
      {"schema_with_cursor", forged({.kind = schemaKind, .cursor = 5, .schemaRef = schema, .patchCode = patch})},
      {"schema_with_snapshotRef",
       forged({.kind = schemaKind, .snapshotRef = snap, .schemaRef = schema, .patchCode = patch})},
  });
}

// Every constructor's output must pass its own Validate, and a set of bad inputs must be refused
// by the constructors themselves.
void TestFilterAndTerminalConstructorsProduceValidValues() {
  const Instant ts = Jan2025();
  const SanitizedEvidence evidence = buildValidEvidence(ts);

  // All five decision kinds without an intent. kind.String() names each subcase, so a failure
  // identifies the kind.
  for (const FilterDecisionKind& kind :
       {FilterDecisionKind::kPass, FilterDecisionKind::kObserve, FilterDecisionKind::kViolation,
        FilterDecisionKind::kFatal, FilterDecisionKind::kReplacement}) {
    ExpectConstructsValid(
        "FilterDecision_" + kind.String(), "NewFilterDecision " + kind.String(), "FilterDecision " + kind.String(),
        [&] { return NewFilterDecision(kind, "consumer.id", "filter.id", "rule.id", evidence, std::nullopt); });
  }

  // Builds a violation decision with an intent. A pass decision with the same intent is refused
  // further down.
  const Result<RecoveryDirective> exactMade = NewRecoveryDirectiveExact("req.ref");
  if (exactMade.error) FAIL() << "NewRecoveryDirectiveExact: " << exactMade.error.Message();
  const Result<RecoveryIntent> intentMade =
      NewRecoveryIntent(RecoveryStrategy::kExactReplay, exactMade.value, "reason", 0);
  if (intentMade.error) FAIL() << "NewRecoveryIntent: " << intentMade.error.Message();
  const RecoveryIntent& intent = intentMade.value;
  const Result<FilterDecision> violationMade =
      NewFilterDecision(FilterDecisionKind::kViolation, "consumer.id", "filter.id", "rule.id", evidence, intent);
  if (violationMade.error) FAIL() << "NewFilterDecision violation+intent: " << violationMade.error.Message();
  const FilterDecision& violation = violationMade.value;
  if (Error err = violation.Validate()) FAIL() << "FilterDecision violation+intent failed Validate: " << err.Message();

  // No constructor is called for not_applicable or deferred here. These are forged with only kind
  // set and wrapped in a Result with an empty error, so the empty call report is never shown.
  auto assembled = [](FilterOutcomeKind kind) {
    return [kind] { return Result<FilterOutcome>{TestPeer::Forge<FilterOutcome>({.kind = kind}), {}}; };
  };
  // The evaluated outcome wraps the violation decision that carries an intent, so the intent also
  // goes through the outcome's Validate.
  ExpectConstructsValid("FilterOutcome_evaluated", "NewFilterOutcomeEvaluated", "FilterOutcome evaluated",
                        [&] { return NewFilterOutcomeEvaluated(violation); });
  ExpectConstructsValid("FilterOutcome_evaluation_error", "NewFilterOutcomeEvaluationError",
                        "FilterOutcome evaluation_error", [] { return NewFilterOutcomeEvaluationError("err.code"); });
  ExpectConstructsValid("FilterOutcome_not_applicable", "", "FilterOutcome not_applicable",
                        assembled(FilterOutcomeKind::kNotApplicableForEpoch));
  ExpectConstructsValid("FilterOutcome_deferred", "", "FilterOutcome deferred",
                        assembled(FilterOutcomeKind::kDeferredByRequirement));
  ExpectConstructsValid("RecoveryDirective_exact", "NewRecoveryDirectiveExact", "RecoveryDirective exact",
                        [] { return NewRecoveryDirectiveExact("req.ref"); });
  ExpectConstructsValid("RecoveryDirective_continuation", "NewRecoveryDirectiveContinuation",
                        "RecoveryDirective continuation",
                        [] { return NewRecoveryDirectiveContinuation(10, "snap.ref"); });
  ExpectConstructsValid("RecoveryDirective_schema", "NewRecoveryDirectiveSchema", "RecoveryDirective schema",
                        [] { return NewRecoveryDirectiveSchema("schema.ref", "patch.code"); });

  // Each strategy is paired with the directive kind built by its matching fixture.
  const std::pair<RecoveryStrategy, RecoveryDirective> pairs[] = {
      {RecoveryStrategy::kExactReplay, mustBuildExactDirective()},
      {RecoveryStrategy::kContinuationRepair, mustBuildContinuationDirective()},
      {RecoveryStrategy::kSchemaRepair, mustBuildSchemaDirective()},
  };
  for (const auto& [strategy, directive] : pairs) {
    const std::string name = strategy.String();
    // Structured bindings cannot be captured by a lambda before C++20, so the pair's members are
    // copied into plain locals that the reference capture can name.
    const RecoveryStrategy s = strategy;
    const RecoveryDirective d = directive;
    ExpectConstructsValid("RecoveryIntent_" + name, "NewRecoveryIntent " + name, "RecoveryIntent " + name,
                          [&] { return NewRecoveryIntent(s, d, "reason", 0); });
  }

  // An evidence value from its constructor with validFingerprint(). Compare the zero fingerprint
  // refused below.
  ExpectConstructsValid("SanitizedEvidence", "NewSanitizedEvidence", "SanitizedEvidence", [&] {
    return NewSanitizedEvidence(EventKind::kTextDelta, "ch", "filter.rule", "desc.code", validFingerprint(), 0, 0,
                                FilterOutcomeKind::kEvaluated, ts);
  });
  // Required-only: the three optional fields are passed empty and must be accepted.
  ExpectConstructsValid("FailureCause_required_only", "NewFailureCause required-only", "FailureCause required-only",
                        [] { return NewFailureCause("stage", "code", "", "", ""); });
  ExpectConstructsValid("FailureCause_optional_full", "NewFailureCause optional-full", "FailureCause optional-full",
                        [] { return NewFailureCause("stage", "code", "consumer", "filter", "rule"); });
  // Only errorType and message are given here; code and param are left empty.
  ExpectConstructsValid("ExternalDescriptor_required_only", "NewExternalDescriptor required-only",
                        "ExternalDescriptor required-only",
                        [] { return NewExternalDescriptor("error.type", "", "message", ""); });
  ExpectConstructsValid("ExternalDescriptor_optional_full", "NewExternalDescriptor optional-full",
                        "ExternalDescriptor optional-full",
                        [] { return NewExternalDescriptor("error.type", "code", "message", "param"); });

  // An unknown kind name must be refused by the constructor, not just by Validate.
  ExpectRejected("NewFilterDecision_unknownKind", "NewFilterDecision unknown kind should return error", [&] {
    return NewFilterDecision(FilterDecisionKind("bad"), "consumer.id", "filter.id", "rule.id", evidence, std::nullopt)
        .error;
  });
  // Any intent on a non-violation decision is refused. Above, only the violation decision took
  // one.
  ExpectRejected("NewFilterDecision_nonViolationWithIntent",
                 "NewFilterDecision non-violation with intent should return error", [&] {
                   return NewFilterDecision(FilterDecisionKind::kPass, "consumer.id", "filter.id", "rule.id", evidence,
                                            intent)
                       .error;
                 });
  ExpectRejected("NewFilterOutcomeEvaluated_invalidDecision",
                 "NewFilterOutcomeEvaluated with invalid decision should return error", [&] {
                   // A forged decision with a bad consumerID. NewFilterOutcomeEvaluated must check
                   // the decision it wraps and not take it on trust.
                   const FilterDecision bad = TestPeer::Forge<FilterDecision>({.kind = FilterDecisionKind::kPass,
                                                                               .consumerID = rawToken("INVALID"),
                                                                               .filterID = mustToken("filter.id"),
                                                                               .ruleID = mustToken("rule.id"),
                                                                               .evidence = evidence});
                   return NewFilterOutcomeEvaluated(bad).error;
                 });
  ExpectRejected("NewFilterOutcomeEvaluationError_emptyCode",
                 "NewFilterOutcomeEvaluationError with empty code should return error",
                 [] { return NewFilterOutcomeEvaluationError("").error; });
  ExpectRejected("NewRecoveryDirectiveExact_emptyRequestID",
                 "NewRecoveryDirectiveExact with empty requestID should return error",
                 [] { return NewRecoveryDirectiveExact("").error; });
  ExpectRejected("NewRecoveryDirectiveContinuation_negativeCursor",
                 "NewRecoveryDirectiveContinuation with negative cursor should return error",
                 [] { return NewRecoveryDirectiveContinuation(-1, "snap.ref").error; });
  ExpectRejected("NewRecoveryDirectiveSchema_emptySchemaRef",
                 "NewRecoveryDirectiveSchema with empty schemaRef should return error",
                 [] { return NewRecoveryDirectiveSchema("", "patch.code").error; });
  // Written as a raw Subcase because it needs a directive first. A failed directive build returns
  // before the intent call.
  Subcase("NewRecoveryIntent_emptyReason", [] {
    const Result<RecoveryDirective> d = NewRecoveryDirectiveExact("req.ref");
    if (d.error) FAIL() << "NewRecoveryDirectiveExact: " << d.error.Message();
    if (!NewRecoveryIntent(RecoveryStrategy::kExactReplay, d.value, "", 0).error) {
      FAIL() << "NewRecoveryIntent with empty reason should return error";
    }
  });
  // FixedFingerprint{} is value-initialized, so every byte is zero, and the constructor must
  // refuse it.
  ExpectRejected("NewSanitizedEvidence_zeroFingerprint",
                 "NewSanitizedEvidence with zero fingerprint should return error", [&] {
                   return NewSanitizedEvidence(EventKind::kTextDelta, "ch", "filter.rule", "desc.code",
                                               FixedFingerprint{}, 0, 0, FilterOutcomeKind::kEvaluated, ts)
                       .error;
                 });
  // The same text that rawToken uses above for grammar-refused tokens, here passed through the
  // constructors.
  ExpectRejected("NewFailureCause_invalidStage", "NewFailureCause invalid stage should return error",
                 [] { return NewFailureCause("INVALID", "code", "", "", "").error; });
  ExpectRejected("NewExternalDescriptor_invalidErrorType",
                 "NewExternalDescriptor invalid errorType should return error",
                 [] { return NewExternalDescriptor("INVALID", "code", "message", "").error; });
}

}  // namespace tidelock
