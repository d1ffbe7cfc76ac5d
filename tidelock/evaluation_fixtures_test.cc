/*
 * Implements the fakes and must-style builders declared alongside. Each builder records its
 * caller's file and line for gtest traces, then builds through the library constructor. On refusal
 * it records a fatal gtest failure through FatalReport and still returns the value the constructor
 * gave back.
 */
#include "tidelock/evaluation_fixtures_test.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tidelock/contract_fixtures_test.h"
#include "tidelock/harness_test.h"

namespace tidelock {

// Sets the atomic flag before answering, so a test can tell that the coordinator reached this
// fake. It returns the stored decision and error unchanged on every call.
Result<FilterDecision> stubEvaluator::Evaluate(const Context&, const EvidenceBatch&) {
  evaluateInvoked.store(true);
  return {decision, err};
}

// Never fails: it returns the stored decision with an empty error.
Result<FilterDecision> mutableIDEvaluator::Evaluate(const Context&, const EvidenceBatch&) {
  return {decision, Error()};
}

namespace {

// FAIL() needs a function returning void.
void FatalReport(const std::string& fixture, const Error& err) { FAIL() << fixture << ": " << err.Message(); }

// Only the kind differs among the three builders; consumer, rule and evidence are fixed, and no
// optional last argument is given.
FilterDecision BuildDecision(const char* fixture, const FilterDecisionKind& kind, std::string_view filterID,
                             const char* file, int line) {
  TIDELOCK_FIXTURE_TRACE(file, line);
  SanitizedEvidence evidence = buildValidEvidence(kEvaluationSuiteInstant, file, line);
  auto [decision, err] = NewFilterDecision(kind, "consumer.id", filterID, "rule.id", evidence, std::nullopt);
  if (err) FatalReport(fixture, err);
  return decision;
}

}  // namespace

FilterDecision newPassDecision(std::string_view filterID, const char* file, int line) {
  return BuildDecision("newPassDecision", FilterDecisionKind::kPass, filterID, file, line);
}

FilterDecision newViolationDecision(std::string_view filterID, const char* file, int line) {
  return BuildDecision("newViolationDecision", FilterDecisionKind::kViolation, filterID, file, line);
}

FilterDecision newFatalDecision(std::string_view filterID, const char* file, int line) {
  return BuildDecision("newFatalDecision", FilterDecisionKind::kFatal, filterID, file, line);
}

FilterOutcome mustEvalError(std::string_view code, const char* file, int line) {
  TIDELOCK_FIXTURE_TRACE(file, line);
  // Builds an evaluation-error outcome that carries code; a refusal is reported under the
  // constructor's name.
  auto [outcome, err] = NewFilterOutcomeEvaluationError(code);
  if (err) FatalReport("NewFilterOutcomeEvaluationError", err);
  return outcome;
}

FilterOutcome mustEvalOutcome(const FilterDecision& decision, const char* file, int line) {
  TIDELOCK_FIXTURE_TRACE(file, line);
  auto [outcome, err] = NewFilterOutcomeEvaluated(decision);
  if (err) FatalReport("NewFilterOutcomeEvaluated", err);
  return outcome;
}

}  // namespace tidelock
