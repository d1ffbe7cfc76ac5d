// Event cases: constructors and base dispositions, response-start headers.
#include "tidelock/event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "tidelock/harness_test.h"
#include "tidelock/internal/strings.h"
#include "tidelock/terminal.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {

namespace {

using internal::Quote;
using internal::TestPeer;
using testing_internal::Subcase;

// A fixed instant shared by every row. It is set, so it passes each constructor's timestamp check,
// while the zero-valued Instant{} stands for the unset timestamp that the invalid rows use.
Instant fixedInstant() { return Instant{std::chrono::sys_days{std::chrono::year{2025} / 1 / 1}}; }

// The value under name, or "" when it is missing.
std::string headerValue(const ResponseStart& rs, const std::string& name) {
  // Headers() hands back a fresh copy, so the lookup runs on a local map; an absent map is read as
  // an empty one.
  const HeaderMap headers = rs.Headers().value_or(HeaderMap{});
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

// Unlike headerValue, this tells a header stored with an empty value apart from one that is
// missing.
bool hasHeader(const ResponseStart& rs, const std::string& name) {
  const HeaderMap headers = rs.Headers().value_or(HeaderMap{});
  return headers.count(name) > 0;
}

}  // namespace

// Each valid row builds one kind of event and checks three things: its Kind text, the base
// disposition that kind implies, and that Validate passes. Each invalid row must be refused by its
// constructor, and a kind outside EventKind::kMembers must be refused by both BaseDispositionOf
// and EventKind::Validate.
void TestNormalizedEventConstructorsAndBaseDisposition() {
  const Instant instant = fixedInstant();
  const Instant zero{};
  // A provider-error row needs a descriptor that passes its own checks; it is built once and
  // shared by the valid and invalid rows. The assertion stops the test here if it cannot be built.
  Result<ExternalDescriptor> descResult = NewExternalDescriptor("error.type", "code", "message", "");
  ASSERT_FALSE(descResult.error) << "NewExternalDescriptor: " << descResult.error.Message();
  const ExternalDescriptor desc = descResult.value;
  // An empty cause chain, well under the limit of four causes that NewProviderErrorEvent enforces.
  const FailureCauseChain noCauses;

  using Build = std::function<Result<NormalizedEvent>()>;
  // A row pairs the expected kind text with the disposition that kind must get; Kind() is compared
  // against the text directly.
  struct ValidRow {
    const char* kind;
    BaseEventDisposition disposition;
    Build build;
  };
  // The expected mapping: response_start holds; the two deltas and tool-call fragments are release
  // candidates; terminal is a success candidate; provider_error is an error candidate.
  const ValidRow validRows[] = {
      {"response_start", BaseEventDisposition::kHold,
       [&] {
         // An ordinary header, not one of the hop-by-hop or framing names, so construction must
         // succeed.
         return NewResponseStartEvent("ch", 200, HeaderMap{{"x-custom", "val"}}, instant);
       }},
      {"text_delta", BaseEventDisposition::kReleaseCandidate,
       [&] { return NewTextDeltaEvent("ch", "hello", instant); }},
      {"reasoning_delta", BaseEventDisposition::kReleaseCandidate,
       [&] { return NewReasoningDeltaEvent("ch", "thinking", instant); }},
      {"tool_call_fragment", BaseEventDisposition::kReleaseCandidate,
       [&] { return NewToolCallFragmentEvent("ch", "call-1", "get_weather", R"({"q":"hi"})", instant); }},
      {"terminal", BaseEventDisposition::kTerminalSuccessCandidate, [&] { return NewTerminalEvent("ch", instant); }},
      {"provider_error", BaseEventDisposition::kTerminalErrorCandidate,
       [&] { return NewProviderErrorEvent("ch", desc, noCauses, instant); }},
  };
  // Each row runs as a named subcase, so a failure reports which kind broke; an ASSERT inside the
  // lambda ends only that subcase.
  for (const ValidRow& row : validRows) {
    Subcase(row.kind, [&] {
      Result<NormalizedEvent> built = row.build();
      ASSERT_FALSE(built.error) << "constructor " << row.kind << " returned error: " << built.error.Message();
      const NormalizedEvent& ev = built.value;
      EXPECT_TRUE(ev.Kind() == row.kind) << "Kind() = " << Quote(ev.Kind().String()) << ", want " << Quote(row.kind);
      EXPECT_TRUE(ev.Disposition() == row.disposition)
          << "Disposition() = " << Quote(ev.Disposition().String()) << ", want " << Quote(row.disposition.String());
      Error err = ev.Validate();
      EXPECT_FALSE(err) << "Validate() returned error: " << err.Message();
    });
  }

  // Each invalid row breaks exactly one rule and keeps every other argument valid, so the refusal
  // can only come from that rule.
  struct InvalidRow {
    const char* name;
    Build build;
  };
  // Statuses 99 and 600 sit just outside the accepted 100 to 599 range; zero is the unset Instant.
  const InvalidRow invalidRows[] = {
      {"response_start_empty_channel", [&] { return NewResponseStartEvent("", 200, std::nullopt, instant); }},
      {"response_start_zero_timestamp", [&] { return NewResponseStartEvent("ch", 200, std::nullopt, zero); }},
      {"response_start_status_below_min", [&] { return NewResponseStartEvent("ch", 99, std::nullopt, instant); }},
      {"response_start_status_above_max", [&] { return NewResponseStartEvent("ch", 600, std::nullopt, instant); }},
      {"text_delta_empty_channel", [&] { return NewTextDeltaEvent("", "hello", instant); }},
      {"text_delta_empty_payload", [&] { return NewTextDeltaEvent("ch", "", instant); }},
      {"text_delta_zero_timestamp", [&] { return NewTextDeltaEvent("ch", "hello", zero); }},
      {"reasoning_delta_empty_payload", [&] { return NewReasoningDeltaEvent("ch", "", instant); }},
      {"tool_call_fragment_empty_id", [&] { return NewToolCallFragmentEvent("ch", "", "name", "args", instant); }},
      {"tool_call_fragment_empty_name", [&] { return NewToolCallFragmentEvent("ch", "id", "", "args", instant); }},
      {"tool_call_fragment_zero_timestamp", [&] { return NewToolCallFragmentEvent("ch", "id", "name", "args", zero); }},
      {"terminal_empty_channel", [&] { return NewTerminalEvent("", instant); }},
      {"terminal_zero_timestamp", [&] { return NewTerminalEvent("ch", zero); }},
      {"provider_error_empty_channel", [&] { return NewProviderErrorEvent("", desc, noCauses, instant); }},
      {"provider_error_zero_timestamp", [&] { return NewProviderErrorEvent("ch", desc, noCauses, zero); }},
  };
  for (const InvalidRow& row : invalidRows) {
    Subcase(row.name, [&] {
      // Only that an error comes back is checked, not which message it carries.
      if (!row.build().error) FAIL() << row.name << ": expected error, got nil";
    });
  }

  // EventKind holds any text, so "unknown_kind" can be built; it is not among kMembers, so both
  // the disposition lookup and Validate must refuse it.
  Subcase("unknown_kind_rejected", [&] {
    const EventKind unknown("unknown_kind");
    if (!BaseDispositionOf(unknown).error) FAIL() << "BaseDispositionOf with unknown kind should return error";
    if (!unknown.Validate()) FAIL() << "EventKind Validate with unknown kind should return error";
  });
}

// Covers the status bounds, the required channel and timestamp, and header handling. Headers are
// copied in and copied out, and an absent map becomes an empty one. Forbidden headers are refused
// in any letter case by both constructors, and also by Validate on values forged past the
// constructors.
void TestResponseStartRejectsUnsafeHeaders() {
  const Instant instant = fixedInstant();

  Subcase("status_below_min_rejected", [&] {
    if (!NewResponseStart("ch", 99, std::nullopt, instant).error) FAIL() << "status 99 should be rejected";
  });
  Subcase("status_above_max_rejected", [&] {
    if (!NewResponseStart("ch", 600, std::nullopt, instant).error) FAIL() << "status 600 should be rejected";
  });
  // 100 and 599 are the inclusive ends of the range; both must be accepted and stored unchanged.
  for (int64_t status : {int64_t{100}, int64_t{599}}) {
    // StrCat builds the subcase name from the status, e.g. "status_100_accepted".
    Subcase(internal::StrCat("status_", status, "_accepted"), [&] {
      Result<ResponseStart> rs = NewResponseStart("ch", status, std::nullopt, instant);
      ASSERT_FALSE(rs.error) << "status " << status << " should be accepted: " << rs.error.Message();
      EXPECT_EQ(rs.value.Status(), status) << "Status() = " << rs.value.Status() << ", want " << status;
    });
  }
  Subcase("empty_channel_rejected", [&] {
    if (!NewResponseStart("", 200, std::nullopt, instant).error) FAIL() << "empty channel should be rejected";
  });
  Subcase("zero_timestamp_rejected", [&] {
    if (!NewResponseStart("ch", 200, std::nullopt, Instant{}).error) FAIL() << "zero timestamp should be rejected";
  });

  // After construction the caller's map is changed, added to and erased from; the stored copy must
  // keep the original value for each of the three cases.
  Subcase("input_mutation_does_not_affect_stored", [&] {
    HeaderMap headers{{"x-custom", "val"}, {"x-other", "orig"}};
    Result<ResponseStart> rs = NewResponseStart("ch", 200, headers, instant);
    ASSERT_FALSE(rs.error) << "NewResponseStart: " << rs.error.Message();
    headers["x-custom"] = "mutated";
    headers["x-new"] = "injected";
    headers.erase("x-other");
    EXPECT_EQ(headerValue(rs.value, "x-custom"), "val") << "x-custom = " << Quote(headerValue(rs.value, "x-custom"))
                                                        << ", want " << Quote("val") << " (input mutation leaked)";
    EXPECT_EQ(headerValue(rs.value, "x-other"), "orig") << "x-other = " << Quote(headerValue(rs.value, "x-other"))
                                                        << ", want " << Quote("orig") << " (input deletion leaked)";
    EXPECT_FALSE(hasHeader(rs.value, "x-new")) << "x-new should not be present (input injection leaked)";
  });

  // Editing the map that Headers() returned must change neither a stored value nor the stored key
  // set.
  Subcase("accessor_mutation_does_not_affect_stored", [&] {
    Result<ResponseStart> rs = NewResponseStart("ch", 200, HeaderMap{{"x-custom", "val"}}, instant);
    ASSERT_FALSE(rs.error) << "NewResponseStart: " << rs.error.Message();
    std::optional<HeaderMap> got = rs.value.Headers();
    ASSERT_TRUE(got.has_value()) << "Headers() = nil, want non-nil map";
    (*got)["x-custom"] = "mutated";
    (*got)["x-injected"] = "yes";
    EXPECT_EQ(headerValue(rs.value, "x-custom"), "val") << "x-custom = " << Quote(headerValue(rs.value, "x-custom"))
                                                        << ", want " << Quote("val") << " (accessor mutation leaked)";
    EXPECT_FALSE(hasHeader(rs.value, "x-injected")) << "x-injected should not be present (accessor injection leaked)";
  });

  // The std::nullopt overload forwards an empty HeaderMap, so Headers() comes back present and
  // empty rather than absent.
  Subcase("nil_headers_accepted", [&] {
    Result<ResponseStart> rs = NewResponseStart("ch", 200, std::nullopt, instant);
    ASSERT_FALSE(rs.error) << "NewResponseStart with nil headers: " << rs.error.Message();
    std::optional<HeaderMap> got = rs.value.Headers();
    ASSERT_TRUE(got.has_value()) << "Headers() = nil, want non-nil empty map";
    EXPECT_TRUE(got->empty()) << "Headers() length = " << got->size() << ", want 0";
  });

  // The event constructor must copy the headers too; AsResponseStart reads them back after the
  // caller's map has changed.
  Subcase("event_defensive_copy", [&] {
    HeaderMap headers{{"x-custom", "val"}};
    Result<NormalizedEvent> ev = NewResponseStartEvent("ch", 200, headers, instant);
    ASSERT_FALSE(ev.error) << "NewResponseStartEvent: " << ev.error.Message();
    headers["x-custom"] = "mutated";
    Result<ResponseStart> rs = ev.value.AsResponseStart();
    ASSERT_FALSE(rs.error) << "AsResponseStart: " << rs.error.Message();
    EXPECT_EQ(headerValue(rs.value, "x-custom"), "val")
        << "x-custom = " << Quote(headerValue(rs.value, "x-custom")) << ", want " << Quote("val")
        << " (event input mutation leaked)";
  });

  // The ten hop-by-hop and framing names that the host's transport owns. Each one alone must be
  // refused by both NewResponseStart and NewResponseStartEvent.
  for (const char* name : {"Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Proxy-Connection",
                           "TE", "Trailer", "Transfer-Encoding", "Upgrade", "Content-Length"}) {
    Subcase(internal::StrCat("forbidden/", name), [&] {
      const HeaderMap headers{{name, "value"}};
      EXPECT_TRUE(NewResponseStart("ch", 200, headers, instant).error)
          << "NewResponseStart should reject forbidden header " << Quote(name);
      EXPECT_TRUE(NewResponseStartEvent("ch", 200, headers, instant).error)
          << "NewResponseStartEvent should reject forbidden header " << Quote(name);
    });
  }

  // One name in all capitals next to one in canonical case; both constructors must still refuse
  // the map, which shows that the name check ignores letter case.
  Subcase("forbidden_mixed_case", [&] {
    const HeaderMap headers{{"CONTENT-LENGTH", "value"}, {"Transfer-Encoding", "value"}};
    EXPECT_TRUE(NewResponseStart("ch", 200, headers, instant).error)
        << "NewResponseStart should reject mixed-case forbidden headers";
    EXPECT_TRUE(NewResponseStartEvent("ch", 200, headers, instant).error)
        << "NewResponseStartEvent should reject mixed-case forbidden headers";
  });

  // Ordinary headers must survive construction with their values unchanged; both presence and
  // value are checked for each name.
  Subcase("normal_headers_preserved", [&] {
    const HeaderMap headers{{"x-custom", "val"}, {"etag", "abc"}, {"cache-control", "no-cache"}};
    Result<ResponseStart> rs = NewResponseStart("ch", 200, headers, instant);
    ASSERT_FALSE(rs.error) << "NewResponseStart: " << rs.error.Message();
    for (const auto& [name, want] : headers) {
      const std::string got = headerValue(rs.value, name);
      EXPECT_TRUE(hasHeader(rs.value, name) && got == want)
          << "header " << Quote(name) << " = " << Quote(got) << ", want " << Quote(want);
    }
  });

  // TestPeer::Forge builds the value straight from its fields and skips the constructor's checks,
  // so only Validate itself can catch the Content-Length header here.
  Subcase("direct_validate_rejects_forbidden", [&] {
    const ResponseStart rs = TestPeer::Forge<ResponseStart>({
        .channel = "ch",
        .status = 200,
        .headers = HeaderMap{{"Content-Length", "value"}},
        .timestamp = instant,
    });
    EXPECT_TRUE(rs.Validate()) << "ResponseStart.Validate should reject forbidden header";
  });

  // The same holds for a forged response_start event: its Validate must run the header check on
  // the stored map and refuse Transfer-Encoding.
  Subcase("event_validate_rejects_forbidden", [&] {
    const NormalizedEvent ev = TestPeer::Forge<NormalizedEvent>({
        .kind = EventKind::kResponseStart,
        .channel = "ch",
        .timestamp = instant,
        .disposition = BaseEventDisposition::kHold,
        .status = 200,
        .headers = HeaderMap{{"Transfer-Encoding", "value"}},
    });
    EXPECT_TRUE(ev.Validate()) << "NormalizedEvent.Validate should reject forbidden header for response_start";
  });
}

}  // namespace tidelock
