// Exact refusal texts and check order of tokens, causes, descriptors and
// terminal results: hosts and later components match on these texts.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fixed_instants.h"
#include "tidelock/terminal.h"
#include "tidelock/terminal_internal.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {
namespace {

using testsupport::kFixedInstant;

using internal::TestPeer;

// Builds a StableToken straight from its representation, skipping validation, so tests can put
// tokens that every constructor would refuse into forged causes and descriptors.
StableToken rawToken(std::string value) { return TestPeer::Forge<StableToken>({.value = std::move(value)}); }

// A valid cause with stage "stage" and the given code; the empty consumer, filter and ruleID are
// accepted because those three fields are optional. On refusal the test fails but the empty value
// is still returned.
FailureCause mustCause(std::string_view code) {
  Result<FailureCause> made = NewFailureCause("stage", code, "", "", "");
  EXPECT_FALSE(made.error) << made.error.Message();
  return made.value;
}

// Concatenates unit n times, so the byte length is unit's length times n: the two-byte unit 64
// times gives 128 bytes, at the bound.
std::string repeated(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// A valid error descriptor with an empty param; its message "message" is what the last check of
// ConstructorsTestTimestampSecond reads back.
ExternalDescriptor mustDesc() {
  Result<ExternalDescriptor> made = NewExternalDescriptor("error.type", "code", "message", "");
  EXPECT_FALSE(made.error) << made.error.Message();
  return made.value;
}

// Each row is checked against five entry points, both constructors and the three internal
// validators, so they must all give the same text; the field name "f" is echoed into every text.
TEST(StableToken, GrammarAndTexts) {
  struct Row {
    std::string v;
    // The exact Message() text, not just whether an error occurred, since callers match on it.
    std::string wantRequired;  // "" means accepted
  } rows[] = {
      {"filter.id-01", ""},
      {"0starts.with.digit", ""},
      {"a:b_c-d.e", ""},
      {std::string(128, 'a'), ""},
      {std::string(129, 'a'), "tidelock: f stable token exceeds maximum length"},
      // The length is tested before any byte.
      {std::string(129, 'A'), "tidelock: f stable token exceeds maximum length"},
      // The bound counts bytes, not code points: 65 code points in 129 bytes
      // are too long, and 128 bytes of two-byte letters fail at the first byte.
      {"a" + repeated("\xC3\xA9", 64), "tidelock: f stable token exceeds maximum length"},
      {repeated("\xC3\xA9", 65), "tidelock: f stable token exceeds maximum length"},
      {repeated("\xC3\xA9", 64), "tidelock: f stable token must start with [a-z0-9]"},
      {"", "tidelock: f stable token is required"},
      {"Filter.ID", "tidelock: f stable token must start with [a-z0-9]"},
      {"BAD!ID", "tidelock: f stable token must start with [a-z0-9]"},
      {".a", "tidelock: f stable token must start with [a-z0-9]"},
      {"_a", "tidelock: f stable token must start with [a-z0-9]"},
      {":a", "tidelock: f stable token must start with [a-z0-9]"},
      {"-a", "tidelock: f stable token must start with [a-z0-9]"},
      {"\xC3\xA9t\xC3\xA9", "tidelock: f stable token must start with [a-z0-9]"},
      {"bad!id", "tidelock: f stable token contains invalid character"},
      {"a b", "tidelock: f stable token contains invalid character"},
      {"caf\xC3\xA9", "tidelock: f stable token contains invalid character"},
      {"upperX", "tidelock: f stable token contains invalid character"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.v);
    // On refusal the returned token is the empty value, so String() is "" rather than the rejected
    // text.
    Result<StableToken> req = NewStableTokenRequired("f", row.v);
    EXPECT_EQ(req.error.Message(), row.wantRequired);
    EXPECT_EQ(req.value.String(), row.wantRequired.empty() ? row.v : "");
    // The internal validator must produce the same text as the constructor built on it.
    EXPECT_EQ(internal::validateStableTokenRequired("f", row.v).Message(), row.wantRequired);
    // The optional form differs only for the empty text.
    const std::string wantOptional = row.v.empty() ? "" : row.wantRequired;
    // For the empty row the optional form gives no error and an empty token; every other row
    // matches the required form.
    Result<StableToken> opt = NewStableTokenOptional("f", row.v);
    EXPECT_EQ(opt.error.Message(), wantOptional);
    EXPECT_EQ(opt.value.String(), wantOptional.empty() ? row.v : "");
    EXPECT_EQ(internal::validateStableTokenIfSet("f", row.v).Message(), wantOptional);
    // validateStableToken follows the optional rules: an empty text is no error here.
    EXPECT_EQ(internal::validateStableToken("f", row.v).error.Message(), wantOptional);
  }
}

// Stage and code are required; consumer, filter and ruleID accept the empty text. The checks run
// in that field order, so each row makes every earlier field valid and leaves later fields bad
// ("X", uppercase) to show they are never reached.
TEST(FailureCause, ChecksFieldsInOrder) {
  struct Row {
    const char *stage, *code, *consumer, *filter, *ruleID, *want;
  } rows[] = {
      {"", "CODE", "X", "X", "X", "tidelock: stage stable token is required"},
      {"stage", "", "X", "X", "X", "tidelock: code stable token is required"},
      {"stage", "code", "X", "X", "X", "tidelock: consumer stable token must start with [a-z0-9]"},
      {"stage", "code", "", "fil ter", "X", "tidelock: filter stable token contains invalid character"},
      {"stage", "code", "", "", "Rule", "tidelock: ruleID stable token must start with [a-z0-9]"},
      {"releaser", "attempt_cancel_failed", "", "", "attempt-1", ""},
  };
  for (const Row& row : rows) {
    Result<FailureCause> made = NewFailureCause(row.stage, row.code, row.consumer, row.filter, row.ruleID);
    EXPECT_EQ(made.error.Message(), row.want) << row.stage << "/" << row.code;
    // A refused cause carries the empty value, not a partly filled one.
    if (made.error) {
      EXPECT_EQ(made.value.Stage(), "") << "a refused cause must be the empty value";
    }
  }
  // Forged past the constructor, with consumer and filter left empty; Validate still applies the
  // same grammar, so the uppercase ruleID is caught afterwards.
  const FailureCause forged =
      TestPeer::Forge<FailureCause>({.stage = rawToken("s"), .code = rawToken("c"), .ruleID = rawToken("INVALID")});
  EXPECT_EQ(forged.Validate().Message(), "tidelock: ruleID stable token must start with [a-z0-9]");
}

// The entry index in the text is zero-based and the entry's own text follows it unchanged, prefix
// included.
TEST(FailureCauseChain, RefusesAnyInvalidEntryEvenOneThatWouldBeDropped) {
  const FailureCause bad = TestPeer::Forge<FailureCause>({.stage = rawToken("INVALID"), .code = rawToken("code")});
  std::vector<FailureCause> input = {bad, mustCause("code1"), mustCause("code2"), mustCause("code3"),
                                     mustCause("code4")};
  Result<FailureCauseChain> made = NewFailureCauseChain(input);
  EXPECT_EQ(made.error.Message(),
            "tidelock: failure cause chain entry 0: tidelock: stage stable token must start with [a-z0-9]");
  // A refused chain is the empty chain, not the valid prefix.
  EXPECT_EQ(made.value.Len(), 0);

  input[0] = mustCause("code0");
  // A forged cause with only a stage fails on its missing code, and the text names index 3.
  input[3] = TestPeer::Forge<FailureCause>({.stage = rawToken("stage")});
  EXPECT_EQ(NewFailureCauseChain(input).error.Message(),
            "tidelock: failure cause chain entry 3: tidelock: code stable token is required");
}

// Append returns a new chain and leaves the original alone: after a refusal the original still has
// one entry and the result has none.
TEST(FailureCauseChain, AppendAndIndexErrors) {
  Result<FailureCauseChain> chain = NewFailureCauseChain({mustCause("code0")});
  ASSERT_FALSE(chain.error);
  // A refused cause comes back with its own text, not an entry text.
  Result<FailureCauseChain> appended = chain.value.Append(TestPeer::Forge<FailureCause>({}));
  EXPECT_EQ(appended.error.Message(), "tidelock: stage stable token is required");
  EXPECT_EQ(appended.value.Len(), 0);
  EXPECT_EQ(chain.value.Len(), 1);

  // Negative, one past the end, and very large indexes are all refused; 1 << 40 would become 0 if
  // cut to 32 bits, and 0 is a valid index here.
  for (int64_t i : {int64_t{-1}, int64_t{1}, int64_t{1} << 40}) {
    Result<FailureCause> at = chain.value.At(i);
    EXPECT_EQ(at.error.Message(), "tidelock: failure cause chain index out of range") << i;
    EXPECT_EQ(at.value.Code(), "");
  }
  // A default chain is empty, so even index 0 is out of range.
  EXPECT_TRUE(FailureCauseChain{}.At(0).error);
}

// Fields are checked in the order errorType, code, message, param. Code may be empty, but message
// is required and is itself a stable token, so free prose with capitals and spaces is refused.
TEST(ExternalDescriptor, ChecksFieldsInOrder) {
  struct Row {
    const char *type, *code, *message, *param, *want;
  } rows[] = {
      {"", "C", "", "P", "tidelock: errorType stable token is required"},
      {"t", "C", "", "P", "tidelock: code stable token must start with [a-z0-9]"},
      {"t", "", "", "P", "tidelock: message stable token is required"},
      {"t", "", "An internal error occurred", "", "tidelock: message stable token must start with [a-z0-9]"},
      {"t", "", "m", "P", "tidelock: param stable token must start with [a-z0-9]"},
      {"t", "", "m", "", ""},
  };
  for (const Row& row : rows) {
    Result<ExternalDescriptor> made = NewExternalDescriptor(row.type, row.code, row.message, row.param);
    EXPECT_EQ(made.error.Message(), row.want) << row.type << "/" << row.message;
    if (made.error) {
      EXPECT_EQ(made.value.Type(), "");
    }
  }
}

// Validate runs in this order: channel, the success/error flags, the descriptor, the chain's
// length, its entries, the success-only rules, and the timestamp last.
TEST(TerminalResult, ValidateTextsInOrder) {
  const Instant at = kFixedInstant;
  const ExternalDescriptor desc = mustDesc();
  // Only errorType is set; code may be empty, so the first failure is the missing message,
  // reported in the descriptor's own text without a terminal-result prefix.
  const ExternalDescriptor badDesc = TestPeer::Forge<ExternalDescriptor>({.errorType = rawToken("t")});
  std::vector<FailureCause> five(5, mustCause("code"));
  // Forged because the constructor would refuse a chain this long; Validate must catch it again.
  const FailureCauseChain fiveChain = TestPeer::Forge<FailureCauseChain>({.causes = five});
  // Entry 1 lacks a code; the text below shows the terminal prefix, the index and the cause's text
  // joined.
  const FailureCauseChain badEntry = TestPeer::Forge<FailureCauseChain>(
      {.causes = {mustCause("code"), TestPeer::Forge<FailureCause>({.stage = rawToken("stage")})}});
  const FailureCauseChain oneCause = TestPeer::Forge<FailureCauseChain>({.causes = {mustCause("code")}});

  struct Row {
    const char* name;
    TestPeer::RepOf<TerminalResult> rep;
    std::string want;
  };
  // Several rows also carry a later fault (a five-cause chain, a descriptor on success, a zero
  // time) to show that the earlier check wins.
  const Row rows[] = {
      {"empty channel first",
       {.channel = "", .success = false, .err = false},
       "tidelock: terminal result channel is required"},
      {"no flag", {.channel = "ch", .occurredAt = at}, "tidelock: terminal result must be either success or error"},
      {"both flags",
       {.channel = "ch", .success = true, .err = true, .occurredAt = at},
       "tidelock: terminal result cannot be both success and error"},
      {"error without descriptor",
       {.channel = "ch", .err = true},
       "tidelock: terminal result error requires an external descriptor"},
      {"error with bad descriptor",
       {.channel = "ch", .err = true, .externalDesc = badDesc, .failureCauses = fiveChain},
       "tidelock: message stable token is required"},
      {"five causes",
       {.channel = "ch", .err = true, .externalDesc = desc, .failureCauses = fiveChain},
       "tidelock: terminal result failure cause chain exceeds maximum"},
      {"invalid entry",
       {.channel = "ch", .err = true, .externalDesc = desc, .failureCauses = badEntry},
       "tidelock: terminal result failure cause chain entry 1: tidelock: code stable token is required"},
      {"success with descriptor",
       {.channel = "ch", .success = true, .externalDesc = desc, .failureCauses = oneCause},
       "tidelock: terminal result success must not have an external descriptor"},
      {"success with causes",
       {.channel = "ch", .success = true, .failureCauses = oneCause},
       "tidelock: terminal result success must not have failure causes"},
      // The timestamp is tested last by Validate.
      {"zero time", {.channel = "ch", .success = true}, "tidelock: terminal result occurred timestamp is required"},
      {"valid error",
       {.channel = "ch", .err = true, .externalDesc = desc, .failureCauses = oneCause, .occurredAt = at},
       ""},
  };
  for (const Row& row : rows) {
    // Forge builds each result from its raw fields, so Validate alone decides.
    EXPECT_EQ(TestPeer::Forge<TerminalResult>(row.rep).Validate().Message(), row.want) << row.name;
  }
}

// The constructors test the channel, then the timestamp, then the descriptor; Validate tests the
// timestamp last, so the order differs here.
TEST(TerminalResult, ConstructorsTestTimestampSecond) {
  const Instant at = kFixedInstant;
  const ExternalDescriptor desc = mustDesc();
  EXPECT_EQ(NewSuccessTerminalResult("", Instant{}).error.Message(), "tidelock: terminal result channel is required");
  EXPECT_EQ(NewSuccessTerminalResult("ch", Instant{}).error.Message(),
            "tidelock: terminal result occurred timestamp is required");
  EXPECT_EQ(NewErrorTerminalResult("", ExternalDescriptor{}, {}, Instant{}).error.Message(),
            "tidelock: terminal result channel is required");
  // An empty descriptor and a zero time together give the timestamp text, which shows the
  // timestamp comes before the descriptor.
  EXPECT_EQ(NewErrorTerminalResult("ch", ExternalDescriptor{}, {}, Instant{}).error.Message(),
            "tidelock: terminal result occurred timestamp is required");
  // The descriptor's own text reaches the caller unchanged.
  EXPECT_EQ(NewErrorTerminalResult("ch", ExternalDescriptor{}, {}, at).error.Message(),
            "tidelock: errorType stable token is required");

  std::vector<FailureCause> causes = {mustCause("code0"), mustCause("code1")};
  // A two-cause chain is within the maximum, unlike the five-cause one above.
  Result<FailureCauseChain> chain = NewFailureCauseChain(causes);
  ASSERT_FALSE(chain.error);
  Result<TerminalResult> made = NewErrorTerminalResult("ch", desc, chain.value, at);
  ASSERT_FALSE(made.error) << made.error.Message();
  EXPECT_EQ(made.value.Channel(), "ch");
  EXPECT_EQ(made.value.OccurredAt(), at);
  EXPECT_EQ(made.value.FailureCauses().Len(), 2);
  // The descriptor is optional in the accessor's type; an error result built with one carries it
  // back.
  ASSERT_TRUE(made.value.ExternalDesc().has_value());
  EXPECT_EQ(made.value.ExternalDesc()->Message(), "message");
}

TEST(CommitState, Validate) {
  for (const CommitState& s :
       {CommitState::kTransportUncommitted, CommitState::kStreamOpen, CommitState::kTerminalCommitted}) {
    // The three named states are the only ones validated here, and each passes.
    EXPECT_FALSE(s.Validate()) << s.String();
  }
  // The text ends with the state's own string, so the default, empty state leaves it ending in ":
  // ".
  EXPECT_EQ(CommitState().Validate().Message(), "tidelock: unknown commit state: ");
  // Matching is case-sensitive: the uppercase spelling is unknown.
  EXPECT_EQ(CommitState("STREAM_OPEN").Validate().Message(), "tidelock: unknown commit state: STREAM_OPEN");
  // A state compares equal to its lowercase text.
  EXPECT_TRUE(CommitState::kStreamOpen == "stream_open");
}

}  // namespace
}  // namespace tidelock
