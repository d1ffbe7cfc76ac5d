// Error texts and check order of decisions, evidence, directives, intents,
// outcomes and evidence batches. Constructors and Validate check in orders of
// their own, so the same fault can read differently from each.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/events.h"
#include "tests/support/fixed_instants.h"
#include "tidelock/event.h"
#include "tidelock/filter_contract.h"
#include "tidelock/terminal.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {
namespace {

using testsupport::kFixedInstant;
using testsupport::TextEvent;

using internal::TestPeer;

FixedFingerprint fingerprint(size_t nonZeroAt) {
  std::array<uint8_t, FixedFingerprint::kSize> bytes{};
  bytes[nonZeroAt] = 0x7f;
  return FixedFingerprint(bytes);
}

StableToken token(std::string v) { return TestPeer::Forge<StableToken>({.value = std::move(v)}); }

SanitizedEvidence validEvidence() {
  auto [ev, err] = NewSanitizedEvidence(EventKind::kTextDelta, "ch", "filter.rule", "desc.code", fingerprint(0), 0, 0,
                                        FilterOutcomeKind::kEvaluated, kFixedInstant);
  EXPECT_FALSE(err) << err.Message();
  return ev;
}

RecoveryIntent exactIntent() {
  auto [directive, derr] = NewRecoveryDirectiveExact("req.ref");
  EXPECT_FALSE(derr) << derr.Message();
  auto [intent, err] = NewRecoveryIntent(RecoveryStrategy::kExactReplay, directive, "reason", 0);
  EXPECT_FALSE(err) << err.Message();
  return intent;
}

FilterDecision passDecision() {
  auto [d, err] = NewFilterDecision(FilterDecisionKind::kPass, "consumer.id", "filter.id", "rule.id", validEvidence(),
                                    std::nullopt);
  EXPECT_FALSE(err) << err.Message();
  return d;
}

struct TextRow {
  std::string name;
  Error got;
  std::string want;  // "" means no error
};

void expectTexts(const std::vector<TextRow>& rows) {
  for (const TextRow& row : rows) {
    EXPECT_EQ(row.got.Message(), row.want) << row.name;
  }
}

// Runs the evidence constructor and Validate over rows where several fields are wrong at once, so
// each expected text shows which check comes first in each path; a row that edits only one field
// shows that check's own text.
TEST(FilterContractTexts, SanitizedEvidenceConstructorAndValidateOrders) {
  // Only the error is kept, and kind and outcome arrive as plain strings, so unknown values such
  // as "bogus" or "x" reach the constructor's own checks.
  auto make = [](std::string kind, std::string channel, std::string rule, std::string code, FixedFingerprint fp,
                 int64_t count, int64_t offset, std::string outcome, Instant ts) {
    return NewSanitizedEvidence(EventKind(std::move(kind)), channel, rule, code, fp, count, offset,
                                FilterOutcomeKind(std::move(outcome)), ts)
        .error;
  };
  // A non-zero fingerprint for the rows that must get past the fingerprint check and fail on
  // count, offset or timestamp.
  const FixedFingerprint fp = fingerprint(0);
  // The field set of an evidence the constructor accepted; each Validate row starts from a copy of
  // it, so only the fields a row edits are wrong.
  TestPeer::RepOf<SanitizedEvidence> good = TestPeer::Rep(validEvidence());
  // Copies the good rep, applies the row's edit and forges the object without any constructor
  // check, so the error returned is Validate's alone and shows Validate's order.
  auto forged = [&](auto edit) {
    TestPeer::RepOf<SanitizedEvidence> rep = good;
    edit(rep);
    return TestPeer::Forge<SanitizedEvidence>(rep).Validate();
  };
  // Each constructor row fixes one more field than the row before it, which proves this order:
  // empty kind, empty channel, rule token, code token, known kind, known outcome, fingerprint,
  // count, offset, timestamp; for example, "BAD" as the code is reported while the kind is still
  // "bogus".
  expectTexts({
      {"valid, only the last fingerprint byte set, count and offset 0",
       make("text_delta", "ch", "r", "c", fingerprint(31), 0, 0, "evaluated", kFixedInstant), ""},
      {"ctor empty kind", make("", "", "", "", {}, -1, -1, "", {}),
       "tidelock: sanitized evidence event kind is required"},
      {"ctor empty channel", make("bogus", "", "", "", {}, -1, -1, "", {}),
       "tidelock: sanitized evidence channel is required"},
      {"ctor empty rule is a token error", make("bogus", "ch", "", "", {}, -1, -1, "", {}),
       "tidelock: filterRule stable token is required"},
      {"ctor bad code before unknown kind", make("bogus", "ch", "r", "BAD", {}, -1, -1, "", {}),
       "tidelock: descriptorCode stable token must start with [a-z0-9]"},
      {"ctor unknown kind", make("bogus", "ch", "r", "c", {}, -1, -1, "", {}), "tidelock: unknown event kind: bogus"},
      {"ctor outcome before fingerprint and count", make("text_delta", "ch", "r", "c", {}, -1, -1, "x", {}),
       "tidelock: unknown filter outcome kind: x"},
      {"ctor zero fingerprint", make("text_delta", "ch", "r", "c", {}, -1, -1, "evaluated", {}),
       "tidelock: sanitized evidence fingerprint must be non-zero"},
      {"ctor count", make("text_delta", "ch", "r", "c", fp, -1, -1, "evaluated", {}),
       "tidelock: sanitized evidence count must be non-negative"},
      {"ctor offset", make("text_delta", "ch", "r", "c", fp, 0, -1, "evaluated", {}),
       "tidelock: sanitized evidence offset must be non-negative"},
      {"ctor timestamp", make("text_delta", "ch", "r", "c", fp, 0, 0, "evaluated", {}),
       "tidelock: sanitized evidence timestamp is required"},

      {"validate unknown kind before empty channel", forged([](auto& r) {
         // The constructor reports an empty channel before it looks up the kind, but Validate
         // looks up the kind first, so this pair reads as an unknown kind here.
         r.eventKind = EventKind("bogus");
         r.channel = "";
       }),
       "tidelock: unknown event kind: bogus"},
      {"validate empty rule has its own text", forged([](auto& r) { r.filterRule = {}; }),
       "tidelock: sanitized evidence filter rule is required"},
      {"validate rule grammar", forged([](auto& r) { r.filterRule = token("Rule"); }),
       "tidelock: filterRule stable token must start with [a-z0-9]"},
      {"validate empty code has its own text", forged([](auto& r) { r.descriptorCode = {}; }),
       "tidelock: sanitized evidence descriptor code is required"},
      {"validate count before outcome", forged([](auto& r) {
         // The reverse of the constructor, which reports an unknown outcome before a negative
         // count.
         r.count = -1;
         r.outcome = FilterOutcomeKind("x");
       }),
       "tidelock: sanitized evidence count must be non-negative"},
      {"validate outcome before timestamp", forged([](auto& r) {
         // An empty outcome counts as unknown rather than missing, so its text ends with the colon
         // and no name, and it is reported before the empty timestamp.
         r.outcome = FilterOutcomeKind("");
         r.timestamp = {};
       }),
       "tidelock: unknown filter outcome kind: "},
      {"validate zero fingerprint", forged([](auto& r) { r.fingerprint = {}; }),
       "tidelock: sanitized evidence fingerprint must be non-zero"},
  });
}

// Bytes hands out a vector the caller may change; writing zero into byte 3 of that vector leaves
// the fingerprint's own byte 3 at 0x7f.
TEST(FilterContractTexts, FingerprintBytesAreACopy) {
  const FixedFingerprint fp = fingerprint(3);
  std::vector<uint8_t> bytes = fp.Bytes();
  ASSERT_EQ(bytes.size(), FixedFingerprint::kSize);
  EXPECT_EQ(bytes[3], 0x7f);
  bytes[3] = 0;
  EXPECT_EQ(fp.Bytes()[3], 0x7f);
}

TEST(FilterContractTexts, DirectiveConstructorsAndValidate) {
  // The rep is built with designated initializers, so every field a row leaves out keeps its
  // default value.
  auto forged = [](TestPeer::RepOf<RecoveryDirective> rep) {
    return TestPeer::Forge<RecoveryDirective>(rep).Validate();
  };
  // The constructor rows check continuation's cursor before its ref, and schema's ref grammar
  // before its patch code. The Validate rows check the kind, then the fields that kind needs, and
  // only then the fields it must not carry; for example, schema's bad patch code is reported
  // although the rep also holds a requestRef. A cursor left at its default is not reported as a
  // cursor on exact, unlike -3 here.
  expectTexts({
      {"exact", NewRecoveryDirectiveExact("req.ref").error, ""},
      {"continuation cursor 0", NewRecoveryDirectiveContinuation(0, "snap.ref").error, ""},
      {"exact empty ref from the ctor", NewRecoveryDirectiveExact("").error,
       "tidelock: requestRef stable token is required"},
      {"continuation cursor before ref", NewRecoveryDirectiveContinuation(-1, "").error,
       "tidelock: continuation recovery directive cursor must be non-negative"},
      {"continuation empty ref", NewRecoveryDirectiveContinuation(0, "").error,
       "tidelock: snapshotRef stable token is required"},
      {"schema bad ref before patch", NewRecoveryDirectiveSchema("Bad", "").error,
       "tidelock: schemaRef stable token must start with [a-z0-9]"},
      {"schema empty patch", NewRecoveryDirectiveSchema("s", "").error, "tidelock: patchCode stable token is required"},

      {"empty kind", forged({}), "tidelock: recovery directive kind is required"},
      {"unknown kind", forged({.kind = RecoveryDirectiveKind("replay")}), "tidelock: recovery directive unknown kind"},
      {"exact without ref from Validate", forged({.kind = RecoveryDirectiveKind::kExact}),
       "tidelock: exact recovery directive request ref is required"},
      {"exact ref grammar", forged({.kind = RecoveryDirectiveKind::kExact, .requestRef = token("a b")}),
       "tidelock: requestRef stable token contains invalid character"},
      {"exact cursor before snapshot",
       forged(
           {.kind = RecoveryDirectiveKind::kExact, .requestRef = token("r"), .cursor = -3, .snapshotRef = token("s")}),
       "tidelock: exact recovery directive must not have a cursor"},
      {"continuation negative cursor first", forged({.kind = RecoveryDirectiveKind::kContinuation, .cursor = -1}),
       "tidelock: continuation recovery directive cursor must be non-negative"},
      {"continuation without ref", forged({.kind = RecoveryDirectiveKind::kContinuation}),
       "tidelock: continuation recovery directive snapshot ref is required"},
      {"continuation with schema ref",
       forged({.kind = RecoveryDirectiveKind::kContinuation, .snapshotRef = token("s"), .schemaRef = token("x")}),
       "tidelock: continuation recovery directive must not have a schema ref"},
      {"schema patch grammar before foreign fields",
       forged({.kind = RecoveryDirectiveKind::kSchema,
               .requestRef = token("r"),
               .schemaRef = token("s"),
               .patchCode = token("P")}),
       "tidelock: patchCode stable token must start with [a-z0-9]"},
      {"schema with cursor",
       forged({.kind = RecoveryDirectiveKind::kSchema, .cursor = 1, .schemaRef = token("s"), .patchCode = token("p")}),
       "tidelock: schema recovery directive must not have a cursor"},
  });
}

// Each directive kind answers true for exactly one recovery strategy; empty and unknown strategy
// names never match, including "exact", which is not a strategy name.
TEST(FilterContractTexts, DirectiveMatchesOnlyItsOwnStrategy) {
  const RecoveryDirective exact = NewRecoveryDirectiveExact("r").value;
  const RecoveryDirective continuation = NewRecoveryDirectiveContinuation(2, "s").value;
  const RecoveryDirective schema = NewRecoveryDirectiveSchema("s", "p").value;
  // The strategies and directives arrays are index-aligned, so d == s is the expected answer for
  // each pair.
  const RecoveryStrategy strategies[] = {RecoveryStrategy::kExactReplay, RecoveryStrategy::kContinuationRepair,
                                         RecoveryStrategy::kSchemaRepair};
  const RecoveryDirective* directives[] = {&exact, &continuation, &schema};
  for (int d = 0; d < 3; ++d) {
    for (int s = 0; s < 3; ++s) {
      EXPECT_EQ(directives[d]->MatchStrategy(strategies[s]), d == s) << d << " " << s;
    }
    // An empty strategy must not match, whatever the directive's kind.
    EXPECT_FALSE(directives[d]->MatchStrategy(RecoveryStrategy("")));
    EXPECT_FALSE(directives[d]->MatchStrategy(RecoveryStrategy("exact")));
  }
}

// Same scheme as the evidence test, for recovery intents: constructor order first, then what
// Validate reports for reps edited one field at a time.
TEST(FilterContractTexts, IntentConstructorAndValidate) {
  const RecoveryDirective exact = NewRecoveryDirectiveExact("req.ref").value;
  // The directive is passed in, so the rows can use a default directive and show the intent's own
  // checks coming before the directive's.
  auto make = [&](std::string strategy, const RecoveryDirective& d, std::string reason, int64_t priority) {
    return NewRecoveryIntent(RecoveryStrategy(std::move(strategy)), d, reason, priority).error;
  };
  // The field set of an accepted exact-replay intent, copied and edited by each Validate row.
  TestPeer::RepOf<RecoveryIntent> good = TestPeer::Rep(exactIntent());
  auto forged = [&](auto edit) {
    TestPeer::RepOf<RecoveryIntent> rep = good;
    edit(rep);
    return TestPeer::Forge<RecoveryIntent>(rep).Validate();
  };
  // The constructor reports strategy, reason, reason grammar, priority, then the directive's own
  // error word for word, and only last whether the directive kind fits the strategy. An empty
  // strategy reads as unknown from the constructor but as required from Validate.
  expectTexts({
      {"ctor empty strategy", make("", {}, "", -1), "tidelock: recovery intent unknown strategy"},
      {"ctor empty reason", make("exact_replay", {}, "", -1), "tidelock: recovery intent reason is required"},
      {"ctor reason grammar", make("exact_replay", {}, "Why", -1),
       "tidelock: reason stable token must start with [a-z0-9]"},
      {"ctor priority", make("exact_replay", {}, "why", -1), "tidelock: recovery intent priority must be non-negative"},
      {"ctor directive error unchanged", make("exact_replay", {}, "why", 0),
       "tidelock: recovery directive kind is required"},
      {"ctor mismatch", make("schema_repair", exact, "why", 0),
       "tidelock: recovery directive kind does not match strategy"},
      {"validate empty strategy", forged([](auto& r) { r.strategy = {}; }),
       "tidelock: recovery intent strategy is required"},
      {"validate unknown strategy", forged([](auto& r) { r.strategy = RecoveryStrategy("replay"); }),
       "tidelock: recovery intent unknown strategy"},
      {"validate mismatch after directive", forged([](auto& r) { r.strategy = RecoveryStrategy::kContinuationRepair; }),
       "tidelock: recovery directive kind does not match strategy"},
      {"validate negative priority", forged([](auto& r) { r.priority = -1; }),
       "tidelock: recovery intent priority must be non-negative"},
  });
}

// Constructor and Validate texts for filter decisions, including the rule that only a violation
// may carry a recovery intent.
TEST(FilterContractTexts, DecisionConstructorAndValidate) {
  const SanitizedEvidence evidence = validEvidence();
  const RecoveryIntent intent = exactIntent();
  // Filter and rule ids and the evidence stay valid here, so only kind, consumer and intent can
  // fail.
  auto make = [&](std::string kind, std::string consumer, const std::optional<RecoveryIntent>& i) {
    return NewFilterDecision(FilterDecisionKind(std::move(kind)), consumer, "filter.id", "rule.id", evidence, i).error;
  };
  // A pass over invalid evidence, so that only the ids can come first.
  auto withIDs = [](std::string consumer, std::string filter, std::string rule) {
    return NewFilterDecision(FilterDecisionKind::kPass, consumer, filter, rule, SanitizedEvidence{}, std::nullopt)
        .error;
  };
  // A vector rather than a braced list, because the loop below appends one row per non-violation
  // kind.
  std::vector<TextRow> rows = {
      {"violation with intent", make("violation", "c", intent), ""},
      {"violation without intent", make("violation", "c", std::nullopt), ""},
      {"ctor empty kind", make("", "c", std::nullopt), "tidelock: filter decision unknown kind"},
      {"ctor consumer token", make("pass", "", std::nullopt), "tidelock: consumerID stable token is required"},
      // With every id wrong, the constructor reports consumer, filter, rule in that order.
      {"ctor consumer before filter and rule", withIDs("", "", ""), "tidelock: consumerID stable token is required"},
      {"ctor filter before rule", withIDs("c", "F", ""), "tidelock: filterID stable token must start with [a-z0-9]"},
      {"ctor rule before evidence", withIDs("c", "f", "r!"),
       "tidelock: ruleID stable token contains invalid character"},
      {"ctor evidence error unchanged", withIDs("c", "f", "r"), "tidelock: sanitized evidence event kind is required"},
      {"ctor invalid intent on a violation", make("violation", "c", RecoveryIntent{}),
       "tidelock: recovery intent strategy is required"},
      {"validate empty kind", TestPeer::Forge<FilterDecision>({}).Validate(),
       "tidelock: filter decision kind is required"},
      {"validate ids in order",
       TestPeer::Forge<FilterDecision>(
           {.kind = FilterDecisionKind::kFatal, .consumerID = token("c"), .ruleID = token("R")})
           .Validate(),
       "tidelock: filterID stable token is required"},
  };
  // Each of these four kinds, given a valid exact intent, is refused with the same text; the row
  // name is built from the kind's string.
  for (const FilterDecisionKind& kind : {FilterDecisionKind::kPass, FilterDecisionKind::kObserve,
                                         FilterDecisionKind::kFatal, FilterDecisionKind::kReplacement}) {
    rows.push_back({kind.String() + " with intent", make(kind.String(), "c", intent),
                    "tidelock: only violation decision may carry a recovery intent"});
  }
  // The rows also show that a violation may come with no intent at all.
  expectTexts(rows);
}

// A decision keeps its own copy of the intent: editing the caller's optional after construction,
// or the copy that Intent() returns, leaves the decision's reason and priority as exactIntent made
// them.
TEST(FilterContractTexts, DecisionOwnsItsIntent) {
  std::optional<RecoveryIntent> intent = exactIntent();
  auto [decision, err] = NewFilterDecision(FilterDecisionKind::kViolation, "c", "f", "r", validEvidence(), intent);
  ASSERT_FALSE(err) << err.Message();
  // Edits the caller's intent in place after the decision was built.
  TestPeer::Rep(*intent).reason = token("changed");
  std::optional<RecoveryIntent> got = decision.Intent();
  ASSERT_TRUE(got);
  // Edits only the copy handed out by Intent(); the checks below read the decision afresh.
  TestPeer::Rep(*got).priority = 9;
  EXPECT_EQ(decision.Intent()->Reason(), "reason");
  EXPECT_EQ(decision.Intent()->Priority(), 0);
}

// Filter outcome texts; a wrapped decision's error is passed through unchanged from both the
// constructor and Validate.
TEST(FilterContractTexts, OutcomeConstructorsAndValidate) {
  const FilterDecision pass = passDecision();
  // A copy of a valid pass decision with one bad field, so it fails only on the ruleID grammar.
  FilterDecision badDecision = pass;
  TestPeer::Rep(badDecision).ruleID = token("Rule");
  // An empty code string becomes an empty forged token, which is how the rows express "no error
  // code".
  auto forged = [](FilterOutcomeKind kind, std::optional<FilterDecision> d, std::string code) {
    return TestPeer::Forge<FilterOutcome>({.kind = kind, .decision = d, .errorCode = token(code)}).Validate();
  };
  const auto na = FilterOutcomeKind::kNotApplicableForEpoch;
  const auto deferred = FilterOutcomeKind::kDeferredByRequirement;
  // For deferred and not-applicable outcomes the decision is checked before the error code, as
  // each row carries both and reports the decision; an evaluation-error outcome reports a decision
  // before a missing code.
  expectTexts({
      {"error code", NewFilterOutcomeEvaluationError("runtime.guardrail.timeout").error, ""},
      {"empty code", NewFilterOutcomeEvaluationError("").error, "tidelock: filter outcome error code is required"},
      {"code grammar", NewFilterOutcomeEvaluationError("BAD!ID").error,
       "tidelock: errorCode stable token must start with [a-z0-9]"},
      {"invalid decision keeps its own text", NewFilterOutcomeEvaluated(badDecision).error,
       "tidelock: ruleID stable token must start with [a-z0-9]"},
      {"empty outcome", FilterOutcome{}.Validate(), "tidelock: filter outcome kind is required"},
      {"unknown kind", forged(FilterOutcomeKind("done"), std::nullopt, ""), "tidelock: filter outcome unknown kind"},
      {"evaluated without decision", forged(FilterOutcomeKind::kEvaluated, std::nullopt, "x"),
       "tidelock: evaluated filter outcome requires a decision"},
      {"evaluated with code", forged(FilterOutcomeKind::kEvaluated, pass, "x"),
       "tidelock: evaluated filter outcome must not have an error code"},
      {"evaluated with invalid decision", forged(FilterOutcomeKind::kEvaluated, badDecision, ""),
       "tidelock: ruleID stable token must start with [a-z0-9]"},
      {"error with decision", forged(FilterOutcomeKind::kEvaluationError, pass, ""),
       "tidelock: evaluation error filter outcome must not have a decision"},
      {"error without code", forged(FilterOutcomeKind::kEvaluationError, std::nullopt, ""),
       "tidelock: evaluation error filter outcome requires an error code"},
      {"error code grammar", forged(FilterOutcomeKind::kEvaluationError, std::nullopt, "-x"),
       "tidelock: errorCode stable token must start with [a-z0-9]"},
      {"deferred with decision", forged(deferred, pass, "x"),
       "tidelock: deferred filter outcome must not have a decision"},
      {"deferred with code", forged(deferred, std::nullopt, "x"),
       "tidelock: deferred filter outcome must not have an error code"},
      {"not applicable with decision", forged(na, pass, "x"),
       "tidelock: not-applicable filter outcome must not have a decision"},
      {"not applicable with code", forged(na, std::nullopt, "x"),
       "tidelock: not-applicable filter outcome must not have an error code"},
  });
  // An evaluation-error outcome keeps its code as given and holds no decision.
  const FilterOutcome failed = NewFilterOutcomeEvaluationError("runtime.guardrail.timeout").value;
  EXPECT_EQ(failed.ErrorCode(), "runtime.guardrail.timeout");
  EXPECT_FALSE(failed.Decision());
}

// An evaluated outcome keeps its own decision: changing the decision it was built from, or the
// copy Decision() returns, leaves its filter and rule ids untouched.
TEST(FilterContractTexts, OutcomeOwnsItsDecision) {
  FilterDecision decision = passDecision();
  auto [outcome, err] = NewFilterOutcomeEvaluated(decision);
  ASSERT_FALSE(err) << err.Message();
  TestPeer::Rep(decision).filterID = token("other.id");
  std::optional<FilterDecision> got = outcome.Decision();
  ASSERT_TRUE(got);
  TestPeer::Rep(*got).ruleID = token("other.rule");
  EXPECT_EQ(outcome.Decision()->FilterID(), "filter.id");
  EXPECT_EQ(outcome.Decision()->RuleID(), "rule.id");
}

// ---- Evidence batches ----------------------------------------------------------

NormalizedEvent terminal() { return NewTerminalEvent("ch", kFixedInstant).value; }

// A provider error, which the batch rows below count as a terminal event just like terminal(), so
// the two together make two endings.
NormalizedEvent providerError() {
  const ExternalDescriptor desc = NewExternalDescriptor("server_error", "", "failed", "").value;
  return NewProviderErrorEvent("ch", desc, {}, kFixedInstant).value;
}

// Forged rather than constructed, so a status the constructor would refuse, such as 600, can be
// staged; the headers start as an empty map that the concurrency test writes into through copies.
ResponseStart start(int64_t status) {
  return TestPeer::Forge<ResponseStart>(
      {.channel = "ch", .status = status, .headers = HeaderMap{}, .timestamp = kFixedInstant});
}

// NewEvidenceBatch checks in this order: capture time, commit state, terminal flag against the
// terminal events, staged start, each event, then the pending and look-behind tails; each failing
// row has the later parts valid or also wrong to prove its place.
TEST(EvidenceBatchTexts, ConstructorChecksInOrder) {
  const CommitState open = CommitState::kStreamOpen;
  const CommitState uncommitted = CommitState::kTransportUncommitted;
  // A text event emptied after construction, so it fails only event validation, with "text delta
  // event requires content".
  NormalizedEvent invalid = TextEvent("ch", "x");
  TestPeer::Rep(invalid).textDelta = "";
  // Passes the arguments straight through and keeps only the error.
  auto make = [](std::vector<NormalizedEvent> events, ChannelEvents pending, ChannelEvents lookBehind,
                 std::optional<ResponseStart> staged, bool terminal, CommitState state, Instant at) {
    return NewEvidenceBatch(events, pending, lookBehind, staged, terminal, state, at).error;
  };
  // A nested error keeps its own text behind a prefix naming where it sits: "event 1" for a batch
  // event, "ch[1]" for a tail event at index 1 of channel ch. The lifecycle row shows the
  // staged-start rule winning over an invalid event; a terminal_committed state is refused even
  // for an empty batch.
  expectTexts({
      {"empty batch", make({}, {}, {}, std::nullopt, false, uncommitted, kFixedInstant), ""},
      {"terminal batch", make({TextEvent("ch", "a"), terminal()}, {}, {}, std::nullopt, true, open, kFixedInstant), ""},
      {"capture time first", make({}, {}, {}, std::nullopt, false, CommitState("x"), {}),
       "tidelock: evidence batch captured timestamp is required"},
      {"unknown state", make({}, {}, {}, std::nullopt, false, CommitState("Stream_Open"), kFixedInstant),
       "tidelock: unknown commit state: Stream_Open"},
      {"terminal_committed whatever it holds",
       make({}, {}, {}, std::nullopt, false, CommitState::kTerminalCommitted, kFixedInstant),
       "tidelock: evidence batch must not be formed in terminal_committed state"},
      {"two endings", make({terminal(), providerError()}, {}, {}, std::nullopt, true, open, kFixedInstant),
       "tidelock: terminal batch must contain exactly one terminal event"},
      {"terminal flag without ending", make({TextEvent("ch", "a")}, {}, {}, std::nullopt, true, open, kFixedInstant),
       "tidelock: terminal batch must contain exactly one terminal event"},
      {"ending without flag",
       make({TextEvent("ch", "a"), providerError()}, {}, {}, std::nullopt, false, open, kFixedInstant),
       "tidelock: non-terminal batch must not contain terminal events"},
      {"staged status", make({}, {}, {}, start(600), false, uncommitted, kFixedInstant),
       "tidelock: evidence batch staged response start: tidelock: response start status must be between 100 and 599"},
      {"staged start needs uncommitted", make({}, {}, {}, start(200), false, open, kFixedInstant),
       "tidelock: staged response start requires transport_uncommitted state"},
      {"lifecycle before events", make({invalid}, {}, {}, start(200), false, open, kFixedInstant),
       "tidelock: staged response start requires transport_uncommitted state"},
      {"event position", make({TextEvent("ch", "a"), invalid}, {}, {}, std::nullopt, false, open, kFixedInstant),
       "tidelock: evidence batch event 1: tidelock: text delta event requires content"},
      {"pending channel mismatch",
       make({}, {{"ch", {TextEvent("other", "a")}}}, {}, std::nullopt, false, open, kFixedInstant),
       "tidelock: evidence tail event ch[0] channel mismatch"},
      {"pending empty key", make({}, {{"", {}}}, {}, std::nullopt, false, open, kFixedInstant),
       "tidelock: evidence tail channel key must not be empty"},
      {"look-behind invalid event",
       make({}, {}, {{"ch", {TextEvent("ch", "a"), invalid}}}, std::nullopt, false, open, kFixedInstant),
       "tidelock: evidence tail event ch[1]: tidelock: text delta event requires content"},
      {"look-behind ending", make({}, {}, {{"ch", {terminal()}}}, std::nullopt, false, open, kFixedInstant),
       "tidelock: evidence tail event ch[0] must not be terminal"},
  });
}

// Validate reverses part of the constructor's order: batch events first, then the tails, and the
// staged-start and state rules last.
TEST(EvidenceBatchTexts, ValidateChecksLifecycleLast) {
  NormalizedEvent invalid = TextEvent("ch", "x");
  TestPeer::Rep(invalid).textDelta = "";
  // Wrong twice: an invalid event, and a staged start while the stream is already open; the
  // constructor would report the staged start.
  const EvidenceBatch forged = TestPeer::Forge<EvidenceBatch>({.events = {invalid},
                                                               .stagedStart = start(200),
                                                               .commitState = CommitState::kStreamOpen,
                                                               .capturedAt = kFixedInstant});
  EXPECT_EQ(forged.Validate().Message(),
            "tidelock: evidence batch event 0: tidelock: text delta event requires content");
  // Removes one fault at a time, so each Validate call shows the next check in line.
  TestPeer::RepOf<EvidenceBatch> rep = TestPeer::Rep(forged);
  rep.events.clear();
  rep.committedLookBehind = {{"ch", {TextEvent("x", "a")}}};
  EXPECT_EQ(TestPeer::Forge<EvidenceBatch>(rep).Validate().Message(),
            "tidelock: evidence tail event ch[0] channel mismatch");
  // With events and tails clean, only the staged-start rule is left to fail.
  rep.committedLookBehind.clear();
  EXPECT_EQ(TestPeer::Forge<EvidenceBatch>(rep).Validate().Message(),
            "tidelock: staged response start requires transport_uncommitted state");
}

// A batch with nothing in it is accepted in transport_uncommitted state and hands back empty
// containers along with the state and time it was given.
TEST(EvidenceBatchTexts, EmptyBatchHasEmptyMapsAndKeepsItsFields) {
  auto [batch, err] =
      NewEvidenceBatch({}, {}, {}, std::nullopt, false, CommitState::kTransportUncommitted, kFixedInstant);
  ASSERT_FALSE(err) << err.Message();
  // The accepted batch also passes Validate, so the two paths agree on it.
  EXPECT_FALSE(batch.Validate());
  EXPECT_TRUE(batch.Events().empty());
  EXPECT_TRUE(batch.ChannelPending().empty());
  EXPECT_TRUE(batch.CommittedLookBehind().empty());
  EXPECT_FALSE(batch.StagedResponseStart());
  EXPECT_FALSE(batch.TerminalFlag());
  EXPECT_EQ(batch.CommitState(), CommitState::kTransportUncommitted);
  EXPECT_EQ(batch.CapturedAt(), kFixedInstant);
}

// Several filters read one batch at once on their own threads; under
// ThreadSanitizer this shows any state shared between the copies handed out.
TEST(EvidenceBatchConcurrency, ConcurrentReadersAndWritersOfTheirCopies) {
  // The Result is kept whole so the batch reference below stays valid for every thread.
  const Result<EvidenceBatch> made = NewEvidenceBatch(
      {TextEvent("ch", "hello")}, {{"ch", {TextEvent("ch", "pending")}}}, {{"ch", {TextEvent("ch", "seen")}}},
      start(200), false, CommitState::kTransportUncommitted, kFixedInstant);
  ASSERT_FALSE(made.error) << made.error.Message();
  const EvidenceBatch& batch = made.value;
  std::vector<std::thread> readers;
  // Eight threads, each making 200 rounds of copies and edits.
  for (int t = 0; t < 8; ++t) {
    // t is captured by value so each thread adds a pending key of its own.
    readers.emplace_back([&batch, t] {
      for (int i = 0; i < 200; ++i) {
        // Each accessor hands back a copy that the thread then edits; if a copy shared storage
        // with the batch, ThreadSanitizer would report the writes against the other threads'
        // reads.
        std::vector<NormalizedEvent> events = batch.Events();
        TestPeer::Rep(events[0]).textDelta = "mine";
        ChannelEvents pending = batch.ChannelPending();
        TestPeer::Rep(pending["ch"][0]).textDelta = "mine";
        pending["t" + std::to_string(t)] = {};
        // The staged start is copied too, and its header map written through that copy.
        std::optional<ResponseStart> start = batch.StagedResponseStart();
        (*TestPeer::Rep(*start).headers)["x"] = "y";
        (void)batch.Validate();
      }
    });
  }
  // Joining first makes every thread's edits finished before the batch is read.
  for (std::thread& t : readers) t.join();
  // After all the edits, the batch still holds "hello", its one pending channel and an empty
  // header map, so no edit reached it.
  EXPECT_EQ(batch.Events()[0].AsTextDelta().value, "hello");
  EXPECT_EQ(batch.ChannelPending().size(), 1u);
  EXPECT_TRUE(batch.StagedResponseStart()->Headers()->empty());
}

}  // namespace
}  // namespace tidelock
