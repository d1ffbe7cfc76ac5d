// The client's error body byte for byte: a compact envelope of the
// descriptor's type and message only, and the two endpoint framings.
#include "tidelock/client_error_body_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/fixed_instants.h"
#include "tidelock/tidelock.h"

namespace tidelock {
namespace {

using testsupport::kFixedInstant;

TerminalResult errorResult(const char* type, const char* code, const char* message, const char* param) {
  auto [desc, err] = NewExternalDescriptor(type, code, message, param);
  EXPECT_FALSE(err) << err.Message();
  auto [cause, cerr] = NewFailureCause("stage", "filter_blocked", "consumer-1", "filter-1", "rule-1");
  EXPECT_FALSE(cerr) << cerr.Message();
  auto [chain, aerr] = FailureCauseChain{}.Append(cause);
  EXPECT_FALSE(aerr) << aerr.Message();
  auto [tr, terr] = NewErrorTerminalResult("ch-1", desc, chain, kFixedInstant);
  EXPECT_FALSE(terr) << terr.Message();
  return tr;
}

TEST(ClientErrorBody, EnvelopeAndFramingsAreExact) {
  struct Row {
    TerminalResult result;
    std::string envelope;
  } rows[] = {
      {errorResult("rate_limit_error", "rate_limit_exceeded", "rate_limit_exceeded", ""),
       R"({"error":{"type":"rate_limit_error","message":"rate_limit_exceeded"}})"},
      // Code, param, channel, time and causes never reach the client.
      {errorResult("a_type", "a_code", "a_message", "a_param"), R"({"error":{"type":"a_type","message":"a_message"}})"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(formatErrorEnvelope(row.result), row.envelope);
    EXPECT_EQ(encodeResponsesJSONError(row.result), row.envelope);
    EXPECT_EQ(encodeChatSSEError(row.result), "data: " + row.envelope + "\n\n[DONE]\n\n");
  }
  EXPECT_EQ(formatErrorEnvelope(rows[0].result).size(), 69u);
  EXPECT_EQ(encodeChatSSEError(rows[0].result).size(), 85u);
}

TEST(ClientErrorBody, SuccessHasNoBody) {
  auto [ok, err] = NewSuccessTerminalResult("ch-1", kFixedInstant);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(formatErrorEnvelope(ok), "");
  EXPECT_EQ(encodeResponsesJSONError(ok), "");
  EXPECT_EQ(encodeChatSSEError(ok), "");
  // The empty result is no error either.
  EXPECT_EQ(encodeChatSSEError(TerminalResult{}), "");
}

}  // namespace
}  // namespace tidelock
