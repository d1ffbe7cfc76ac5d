/*
 * Builds fixed contract values for the test suites: a fingerprint, an evidence record, a decision,
 * tokens, three recovery directives and two external descriptors, one of them forged. Each fixture
 * that takes file and line passes them to TIDELOCK_FIXTURE_TRACE first, and on a refusal calls
 * FixtureRefused, whose FAIL() returns only from itself, so the fixture goes on and hands back the
 * empty value of the failed Result. Must is used where the inputs are fixed literals, and a
 * refusal there stops the run through StopRun.
 */
#include "tidelock/contract_fixtures_test.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include "tidelock/harness_test.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {

namespace {

// A fixed instant, so every decision from buildValidDecision carries the same evidence time.
Instant Jan2025() { return Instant{std::chrono::sys_days{std::chrono::year{2025} / 1 / 1}}; }

// With the harness listener installed this ends the calling case or subcase.
void FixtureRefused(std::string_view fixture, const Error& err) { FAIL() << fixture << ": " << err.Message(); }

// On a refusal the whole run stops with the error's message, not just the current case; otherwise
// the value is returned.
template <class T>
T Must(const Result<T>& result) {
  if (result.error) testing_internal::StopRun(result.error.Message());
  return result.value;
}

// FAIL() inside FixtureRefused returns from that helper only, so control comes back here and the
// empty directive in result.value is returned to the caller.
RecoveryDirective Directive(std::string_view fixture, const Result<RecoveryDirective>& result) {
  if (result.error) FixtureRefused(fixture, result.error);
  return result.value;
}

}  // namespace

FixedFingerprint validFingerprint() {
  // The {} initializer zeroes every byte, so only the first is set below.
  std::array<uint8_t, FixedFingerprint::kSize> bytes{};
  bytes[0] = 0x01;
  return FixedFingerprint(bytes);
}

SanitizedEvidence buildValidEvidence(Instant ts, const char* file, int line) {
  TIDELOCK_FIXTURE_TRACE(file, line);
  auto [evidence, err] = NewSanitizedEvidence(EventKind::kTextDelta, "ch", "filter.rule", "desc.code",
                                              validFingerprint(), 0, 0, FilterOutcomeKind::kEvaluated, ts);
  // After a refusal the empty evidence from the failed Result is still returned.
  if (err) FixtureRefused("buildValidEvidence", err);
  return evidence;
}

std::optional<FilterDecision> buildValidDecision(const char* file, int line) {
  TIDELOCK_FIXTURE_TRACE(file, line);
  // The same file and line go to the nested evidence fixture, so both traces name the caller's
  // position.
  auto [decision, err] = NewFilterDecision(FilterDecisionKind::kPass, "consumer.id", "filter.id", "rule.id",
                                           buildValidEvidence(Jan2025(), file, line), std::nullopt);
  if (err) {
    FixtureRefused("buildValidDecision", err);
    return std::nullopt;
  }
  return decision;
}

// Refusals stop the run through Must; the optional variant goes through NewStableTokenOptional
// instead.
StableToken mustToken(std::string_view v) { return Must(NewStableTokenRequired("test", v)); }

StableToken mustTokenOptional(std::string_view v) { return Must(NewStableTokenOptional("test", v)); }

RecoveryDirective mustBuildExactDirective(const char* file, int line) {
  TIDELOCK_FIXTURE_TRACE(file, line);
  return Directive("mustBuildExactDirective", NewRecoveryDirectiveExact("req.ref"));
}

RecoveryDirective mustBuildContinuationDirective(const char* file, int line) {
  TIDELOCK_FIXTURE_TRACE(file, line);
  return Directive("mustBuildContinuationDirective", NewRecoveryDirectiveContinuation(10, "snap.ref"));
}

RecoveryDirective mustBuildSchemaDirective(const char* file, int line) {
  TIDELOCK_FIXTURE_TRACE(file, line);
  return Directive("mustBuildSchemaDirective", NewRecoveryDirectiveSchema("schema.ref", "patch.code"));
}

std::optional<ExternalDescriptor> badDescPtr() {
  // Only the message goes past its constructor, through TestPeer::Forge; the other fields come
  // from the real token constructors.
  return internal::TestPeer::Forge<ExternalDescriptor>({
      .errorType = mustToken("errortype"),
      .code = mustTokenOptional("code"),
      .message = internal::TestPeer::Forge<StableToken>({.value = "INVALID"}),
      .param = mustTokenOptional("param"),
  });
}

std::optional<ExternalDescriptor> validDescPtr() {
  // The empty fourth argument is how "no param" is given.
  return Must(NewExternalDescriptor("error.type", "code", "message", ""));
}

}  // namespace tidelock
