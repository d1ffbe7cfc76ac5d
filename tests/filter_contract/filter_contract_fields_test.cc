// What a host gives the constructors of evidence, directives, intents,
// decisions and batches is what it reads back: a field lost or stored under
// another name passes every check, since the value stays valid, and shows
// only here. Every field gets a value of its own, so that a swap shows too.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/events.h"
#include "tests/support/fixed_instants.h"
#include "tidelock/event.h"
#include "tidelock/filter_contract.h"
#include "tidelock/terminal.h"

namespace tidelock {
namespace {

using testsupport::kFixedInstant;
using testsupport::TextEvent;

const Instant kLater = kFixedInstant + std::chrono::seconds(3);

FixedFingerprint fingerprintAt(size_t i) {
  std::array<uint8_t, FixedFingerprint::kSize> bytes{};
  bytes[i] = 0x5a;
  return FixedFingerprint(bytes);
}

struct FieldRow {
  const char* name;
  std::string got;
  std::string want;
};

void expectFields(const std::vector<FieldRow>& rows) {
  for (const FieldRow& row : rows) {
    EXPECT_EQ(row.got, row.want) << row.name;
  }
}

std::string text(int64_t v) { return std::to_string(v); }
std::string text(bool v) { return v ? "true" : "false"; }
std::string text(Instant t) { return std::to_string(t.time_since_epoch().count()); }

SanitizedEvidence evidence() {
  auto [made, err] = NewSanitizedEvidence(EventKind::kReasoningDelta, "side", "rule.x", "code.y", fingerprintAt(5), 3,
                                          7, FilterOutcomeKind::kEvaluationError, kLater);
  EXPECT_FALSE(err) << err.Message();
  return made;
}

TEST(FilterContractFields, EvidenceKeepsEveryField) {
  const SanitizedEvidence ev = evidence();
  expectFields({
      {"EventKind", ev.EventKind().String(), "reasoning_delta"},
      {"Channel", ev.Channel(), "side"},
      {"FilterRule", ev.FilterRule(), "rule.x"},
      {"DescriptorCode", ev.DescriptorCode(), "code.y"},
      {"Outcome", ev.Outcome().String(), "evaluation_error"},
      {"Fingerprint", text(ev.Fingerprint() == fingerprintAt(5)), "true"},
      // Count and offset are both integers: the one may not stand for the other.
      {"Count", text(ev.Count()), "3"},
      {"Offset", text(ev.Offset()), "7"},
      {"Timestamp", text(ev.Timestamp()), text(kLater)},
  });
}

TEST(FilterContractFields, DirectivesAndIntentsKeepEveryField) {
  const RecoveryDirective exact = NewRecoveryDirectiveExact("req.9").value;
  // The cursor is where a continuation resumes: a lost one resumes from 0.
  const RecoveryDirective continuation = NewRecoveryDirectiveContinuation(12, "snap.3").value;
  const RecoveryDirective schema = NewRecoveryDirectiveSchema("schema.2", "patch.4").value;
  auto [intent, err] = NewRecoveryIntent(RecoveryStrategy::kContinuationRepair, continuation, "why.not", 5);
  ASSERT_FALSE(err) << err.Message();
  expectFields({
      {"exact Kind", exact.Kind().String(), "exact"},
      {"exact RequestRef", exact.RequestRef(), "req.9"},
      {"exact Cursor", text(exact.Cursor()), "0"},
      {"continuation Kind", continuation.Kind().String(), "continuation"},
      {"continuation Cursor", text(continuation.Cursor()), "12"},
      {"continuation SnapshotRef", continuation.SnapshotRef(), "snap.3"},
      {"schema Kind", schema.Kind().String(), "schema"},
      {"schema SchemaRef", schema.SchemaRef(), "schema.2"},
      {"schema PatchCode", schema.PatchCode(), "patch.4"},
      {"intent Strategy", intent.Strategy().String(), "continuation_repair"},
      {"intent Reason", intent.Reason(), "why.not"},
      // A host orders competing recoveries by priority.
      {"intent Priority", text(intent.Priority()), "5"},
      {"intent Directive Cursor", text(intent.Directive().Cursor()), "12"},
      {"intent Directive SnapshotRef", intent.Directive().SnapshotRef(), "snap.3"},
  });
}

TEST(FilterContractFields, DecisionKeepsEveryField) {
  const RecoveryDirective continuation = NewRecoveryDirectiveContinuation(12, "snap.3").value;
  const RecoveryIntent intent =
      NewRecoveryIntent(RecoveryStrategy::kContinuationRepair, continuation, "why.not", 5).value;
  auto [decision, err] =
      NewFilterDecision(FilterDecisionKind::kViolation, "consumer.a", "filter.b", "rule.c", evidence(), intent);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(decision.Intent().has_value());
  expectFields({
      {"Kind", decision.Kind().String(), "violation"},
      {"ConsumerID", decision.ConsumerID(), "consumer.a"},
      {"FilterID", decision.FilterID(), "filter.b"},
      {"RuleID", decision.RuleID(), "rule.c"},
      {"Evidence Count", text(decision.Evidence().Count()), "3"},
      {"Evidence Offset", text(decision.Evidence().Offset()), "7"},
      {"Intent Priority", text(decision.Intent()->Priority()), "5"},
      {"Intent Directive Cursor", text(decision.Intent()->Directive().Cursor()), "12"},
  });
}

TEST(FilterContractFields, BatchKeepsItsFlagStateAndTime) {
  const NormalizedEvent ending = NewTerminalEvent("ch", kFixedInstant).value;
  struct Case {
    const char* name;
    std::vector<NormalizedEvent> events;
    bool terminal;
    CommitState state;
  };
  // A filter that judges only whole answers waits for the terminal flag: a
  // terminal batch read as non-terminal is never judged whole.
  const Case cases[] = {
      {"terminal, stream open", {TextEvent("ch", "a"), ending}, true, CommitState::kStreamOpen},
      {"terminal, uncommitted", {ending}, true, CommitState::kTransportUncommitted},
      {"not terminal", {TextEvent("ch", "a")}, false, CommitState::kStreamOpen},
  };
  for (const Case& c : cases) {
    auto [batch, err] = NewEvidenceBatch(c.events, {}, {}, std::nullopt, c.terminal, c.state, kLater);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    SCOPED_TRACE(c.name);
    expectFields({
        {"TerminalFlag", text(batch.TerminalFlag()), text(c.terminal)},
        {"CommitState", batch.CommitState().String(), c.state.String()},
        {"CapturedAt", text(batch.CapturedAt()), text(kLater)},
        {"Events", text(static_cast<int64_t>(batch.Events().size())), text(static_cast<int64_t>(c.events.size()))},
    });
  }
}

}  // namespace
}  // namespace tidelock
