// Known-good and known-bad filter and terminal values shared by the contract
// and engine suites. Fixtures that take the caller's place end the calling
// case or subcase on a refusal; the others stop the whole run, since their
// inputs are fixed valid literals.
#ifndef TIDELOCK_CONTRACT_FIXTURES_TEST_H_
#define TIDELOCK_CONTRACT_FIXTURES_TEST_H_

#include <optional>
#include <string_view>

#include "tidelock/filter_contract.h"
#include "tidelock/instant.h"
#include "tidelock/terminal.h"

namespace tidelock {

// 0x01 followed by 31 zero bytes: the single non-zero byte makes it valid.
FixedFingerprint validFingerprint();

// A "text_delta" evidence record on "ch" with rule "filter.rule", code
// "desc.code", count and offset 0, outcome "evaluated", at ts.
SanitizedEvidence buildValidEvidence(Instant ts, const char* file = __builtin_FILE(), int line = __builtin_LINE());

// A new "pass" decision by "consumer.id", "filter.id", "rule.id" without an
// intent, at 2025-01-01 00:00:00 UTC; a distinct value on every call.
std::optional<FilterDecision> buildValidDecision(const char* file = __builtin_FILE(), int line = __builtin_LINE());

// Tokens validated under the field name "test".
StableToken mustToken(std::string_view v);
StableToken mustTokenOptional(std::string_view v);

RecoveryDirective mustBuildExactDirective(const char* file = __builtin_FILE(), int line = __builtin_LINE());
RecoveryDirective mustBuildContinuationDirective(const char* file = __builtin_FILE(), int line = __builtin_LINE());
RecoveryDirective mustBuildSchemaDirective(const char* file = __builtin_FILE(), int line = __builtin_LINE());

// A descriptor whose message is the raw text "INVALID", assembled past the constructor.
std::optional<ExternalDescriptor> badDescPtr();
// "error.type", "code", "message", no param.
std::optional<ExternalDescriptor> validDescPtr();

}  // namespace tidelock

#endif  // TIDELOCK_CONTRACT_FIXTURES_TEST_H_
