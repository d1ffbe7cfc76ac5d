// Exact refusal texts and check order of response starts, normalized events
// and release events, and the per-kind field matrix.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fixed_instants.h"
#include "tidelock/event.h"
#include "tidelock/event_internal.h"
#include "tidelock/terminal.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {
namespace {

using testsupport::kFixedInstant;

using internal::TestPeer;

// Read during static initialization: the tables must already be usable.
const bool kTablesReadyAtStaticInit =
    BaseDispositionOf(EventKind::kTextDelta).value == "release_candidate" &&
    NewResponseStart("ch", 200, HeaderMap{{"TE", "x"}}, Instant{} + Duration{1}).error.Message() ==
        "tidelock: response start header is forbidden: te";

// A valid descriptor with type "error.type", code, message and an empty fourth field, for rows
// that need one to pass; EXPECT is used because the helper returns a value.
ExternalDescriptor mustDesc() {
  Result<ExternalDescriptor> made = NewExternalDescriptor("error.type", "code", "message", "");
  EXPECT_FALSE(made.error) << made.error.Message();
  return made.value;
}

// n copies of one valid cause, forged so the chain skips NewFailureCauseChain and can hold more
// causes than allowed: the rows below refuse five and accept four.
FailureCauseChain chainOf(size_t n) {
  Result<FailureCause> cause = NewFailureCause("stage", "code", "", "", "");
  EXPECT_FALSE(cause.error);
  return TestPeer::Forge<FailureCauseChain>({.causes = std::vector<FailureCause>(n, cause.value)});
}

// kTablesReadyAtStaticInit is computed by a namespace-scope initializer, before main and in no
// fixed order against other files' dynamic initializers; reading the disposition table and the
// forbidden-header list there, and checking the result here, shows both are usable that early. Its
// timestamp is one tick past the zero Instant, so only the header check can refuse, and "TE" comes
// back lower-cased.
TEST(EventStaticTables, UsableFromStaticInitializers) { EXPECT_TRUE(kTablesReadyAtStaticInit); }

TEST(ResponseStartHeaders, ForbiddenNamesAreRefusedLowerCasedEverywhere) {
  const Instant at = kFixedInstant;
  struct Row {
    std::string name;
    std::string lowered;
  } rows[] = {
      {"Connection", "connection"},
      {"CONTENT-LENGTH", "content-length"},
      {"Keep-Alive", "keep-alive"},
      {"te", "te"},
      {"Proxy-Authorization", "proxy-authorization"},
      // U+212A KELVIN SIGN and U+0130 LATIN CAPITAL LETTER I WITH DOT lower-case to ASCII letters.
      {"\xE2\x84\xAA"
       "eep-Alive",
       "keep-alive"},
      {"Connect\xC4\xB0on", "connection"},
  };
  // Each forbidden name is refused with the same text by all five paths: the two constructors, the
  // internal header check, and Validate on forged ResponseStart and NormalizedEvent values. The
  // text gives the name lower-cased whatever case was passed, and the ordinary header beside it
  // does not change the result.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string want = "tidelock: response start header is forbidden: " + row.lowered;
    const HeaderMap headers{{row.name, "value"}, {"x-custom", "val"}};
    EXPECT_EQ(NewResponseStart("ch", 200, headers, at).error.Message(), want);
    EXPECT_EQ(NewResponseStartEvent("ch", 200, headers, at).error.Message(), want);
    EXPECT_EQ(internal::validateResponseStartHeaders(headers).Message(), want);
    // Forged with the headers present, so Validate meets them without any constructor having
    // checked them first.
    const ResponseStart rs =
        TestPeer::Forge<ResponseStart>({.channel = "ch", .status = 200, .headers = headers, .timestamp = at});
    EXPECT_EQ(rs.Validate().Message(), want);
    const NormalizedEvent ev = TestPeer::Forge<NormalizedEvent>({.kind = EventKind::kResponseStart,
                                                                 .channel = "ch",
                                                                 .timestamp = at,
                                                                 .disposition = BaseEventDisposition::kHold,
                                                                 .status = 200,
                                                                 .headers = headers});
    EXPECT_EQ(ev.Validate().Message(), want);
  }
}

TEST(ResponseStartHeaders, OrdinaryNamesKeepTheirSpellingAndValues) {
  // Near misses of forbidden names are ordinary headers.
  const HeaderMap headers{{"x-custom", "val"},
                          {"X-Custom-Upper", "V"},
                          {"Content-Length2", "1"},
                          {"tes", "t"},
                          {"Kelvin-\xE2\x84\xAA", "k"}};
  // Accepted, and both views give back the headers in their passed spelling and values: names are
  // compared lower-cased but kept as given.
  Result<ResponseStart> rs = NewResponseStart("ch", 200, headers, kFixedInstant);
  ASSERT_FALSE(rs.error) << rs.error.Message();
  EXPECT_EQ(rs.value.Headers(), std::optional<HeaderMap>(headers));
  Result<NormalizedEvent> ev = NewResponseStartEvent("ch", 200, headers, kFixedInstant);
  ASSERT_FALSE(ev.error) << ev.error.Message();
  EXPECT_EQ(ev.value.AsResponseStart().value.Headers(), std::optional<HeaderMap>(headers));
}

TEST(ResponseStart, CheckOrder) {
  const Instant at = kFixedInstant;
  const HeaderMap bad{{"Upgrade", "x"}};
  struct Row {
    std::string channel;
    int64_t status;
    Instant ts;
    std::string want;
  } rows[] = {
      {"", 0, Instant{}, " channel is required"},
      {"ch", 99, Instant{}, " status must be between 100 and 599"},
      {"ch", 600, Instant{}, " status must be between 100 and 599"},
      {"ch", 200, Instant{}, " timestamp is required"},
      {"ch", 200, at, ""},
  };
  // Every row carries the forbidden Upgrade header, so a row naming another fault shows that fault
  // is checked before the headers; only the otherwise valid row reaches the header check. Status
  // 99 and 600 sit just outside 100..599. The constructor and Validate say "response start", the
  // event constructor "response start event"; the header text is the same for both.
  for (const Row& row : rows) {
    const std::string wantStart = row.want.empty() ? "tidelock: response start header is forbidden: upgrade"
                                                   : "tidelock: response start" + row.want;
    const std::string wantEvent = row.want.empty() ? "tidelock: response start header is forbidden: upgrade"
                                                   : "tidelock: response start event" + row.want;
    EXPECT_EQ(NewResponseStart(row.channel, row.status, bad, row.ts).error.Message(), wantStart);
    EXPECT_EQ(NewResponseStartEvent(row.channel, row.status, bad, row.ts).error.Message(), wantEvent);
    const ResponseStart forged = TestPeer::Forge<ResponseStart>(
        {.channel = row.channel, .status = row.status, .headers = bad, .timestamp = row.ts});
    EXPECT_EQ(forged.Validate().Message(), wantStart);
  }
  // An absent map passes Validate; views keep it absent.
  const ResponseStart noMap = TestPeer::Forge<ResponseStart>({.channel = "ch", .status = 200, .timestamp = at});
  EXPECT_FALSE(noMap.Validate());
  EXPECT_FALSE(noMap.Headers().has_value());
  const NormalizedEvent ev = TestPeer::Forge<NormalizedEvent>({.kind = EventKind::kResponseStart,
                                                               .channel = "ch",
                                                               .timestamp = at,
                                                               .disposition = BaseEventDisposition::kHold,
                                                               .status = 200});
  EXPECT_FALSE(ev.Validate());
  EXPECT_FALSE(ev.AsResponseStart().value.Headers().has_value());
}

TEST(NormalizedEvent, ConstructorTexts) {
  const Instant at = kFixedInstant;
  const Instant zero{};
  const ExternalDescriptor desc = mustDesc();
  struct Row {
    const char* name;
    std::function<Result<NormalizedEvent>()> build;
    std::string want;
  } rows[] = {
      {"text channel", [&] { return NewTextDeltaEvent("", "", zero); },
       "tidelock: text delta event channel is required"},
      {"text time", [&] { return NewTextDeltaEvent("ch", "", zero); },
       "tidelock: text delta event timestamp is required"},
      {"text empty", [&] { return NewTextDeltaEvent("ch", "", at); }, "tidelock: text delta event requires content"},
      {"reasoning channel", [&] { return NewReasoningDeltaEvent("", "r", at); },
       "tidelock: reasoning delta event channel is required"},
      {"reasoning time", [&] { return NewReasoningDeltaEvent("ch", "r", zero); },
       "tidelock: reasoning delta event timestamp is required"},
      {"reasoning empty", [&] { return NewReasoningDeltaEvent("ch", "", at); },
       "tidelock: reasoning delta event requires content"},
      {"tool channel", [&] { return NewToolCallFragmentEvent("", "", "", "", zero); },
       "tidelock: tool call fragment event channel is required"},
      {"tool id", [&] { return NewToolCallFragmentEvent("ch", "", "", "", zero); },
       "tidelock: tool call fragment event id is required"},
      {"tool name", [&] { return NewToolCallFragmentEvent("ch", "id", "", "", zero); },
       "tidelock: tool call fragment event name is required"},
      {"tool time", [&] { return NewToolCallFragmentEvent("ch", "id", "n", "", zero); },
       "tidelock: tool call fragment event timestamp is required"},
      {"tool args", [&] { return NewToolCallFragmentEvent("ch", "id", "n", "", at); },
       "tidelock: tool call fragment event requires arguments"},
      {"terminal channel", [&] { return NewTerminalEvent("", zero); }, "tidelock: terminal event channel is required"},
      {"terminal time", [&] { return NewTerminalEvent("ch", zero); }, "tidelock: terminal event timestamp is required"},
      {"provider channel", [&] { return NewProviderErrorEvent("", ExternalDescriptor{}, chainOf(5), zero); },
       "tidelock: provider error event channel is required"},
      {"provider time", [&] { return NewProviderErrorEvent("ch", ExternalDescriptor{}, chainOf(5), zero); },
       "tidelock: provider error event timestamp is required"},
      // The constructor passes the descriptor's text on unprefixed.
      {"provider desc", [&] { return NewProviderErrorEvent("ch", ExternalDescriptor{}, chainOf(5), at); },
       "tidelock: errorType stable token is required"},
      {"provider five causes", [&] { return NewProviderErrorEvent("ch", desc, chainOf(5), at); },
       "tidelock: provider error event failure cause chain exceeds maximum"},
      {"provider bad cause",
       [&] {
         // A chain of three with its last cause emptied, so the text must name entry 2.
         FailureCauseChain chain = chainOf(3);
         TestPeer::Rep(chain).causes[2] = FailureCause{};
         return NewProviderErrorEvent("ch", desc, chain, at);
       },
       "tidelock: provider error event failure cause chain entry 2: tidelock: stage stable token is required"},
      {"provider four causes", [&] { return NewProviderErrorEvent("ch", desc, chainOf(4), at); }, ""},
  };
  // Each row fills fields up to the one under test and leaves the rest empty or zero, so its text
  // is the first failing check: for tool fragments the id and name come before the timestamp,
  // which comes before the arguments. Provider errors check channel, timestamp, descriptor, chain
  // length, then each cause by zero-based index; five causes exceed the maximum and four pass.
  for (const Row& row : rows) {
    Result<NormalizedEvent> made = row.build();
    EXPECT_EQ(made.error.Message(), row.want) << row.name;
    // A refused event is the empty value, whose kind compares equal to the empty string.
    if (made.error) {
      EXPECT_TRUE(made.value.Kind() == "") << row.name << ": a refused event must be the empty value";
    }
  }
}

// A valid event of the kind, assembled field by field.
TestPeer::RepOf<NormalizedEvent> validRep(const EventKind& kind) {
  // Starts from the fields common to every kind and takes the disposition from BaseDispositionOf,
  // so the common checks pass and only the kind's own fields are set below.
  TestPeer::RepOf<NormalizedEvent> rep{.kind = kind, .channel = "ch", .timestamp = kFixedInstant};
  rep.disposition = BaseDispositionOf(kind).value;
  if (kind == EventKind::kResponseStart) {
    rep.status = 200;
    // An empty map still counts as headers being present, as the foreign-field rows below rely on.
    rep.headers = HeaderMap{};
  } else if (kind == EventKind::kTextDelta) {
    rep.textDelta = "t";
  } else if (kind == EventKind::kReasoningDelta) {
    rep.reasoningDelta = "r";
  } else if (kind == EventKind::kToolCallFragment) {
    rep.toolCallID = "id";
    rep.toolCallName = "n";
    rep.toolCallArgs = "{}";
  } else if (kind == EventKind::kTerminal) {
    rep.terminalSuccess = true;
  } else {
    rep.externalDesc = mustDesc();
    rep.failureCauses = chainOf(1);
  }
  return rep;
}

TEST(NormalizedEvent, ValidateRefusesEveryForeignField) {
  struct Kind {
    EventKind kind;
    std::string subject;
  };
  const Kind kinds[] = {
      {EventKind::kResponseStart, "response start event"},
      {EventKind::kTextDelta, "text delta event"},
      {EventKind::kReasoningDelta, "reasoning delta event"},
      {EventKind::kToolCallFragment, "tool call fragment event"},
      {EventKind::kTerminal, "terminal event"},
      {EventKind::kProviderError, "provider error event"},
  };
  struct Field {
    EventKind owner;
    const char* tail;
    std::function<void(TestPeer::RepOf<NormalizedEvent>&)> set;
  };
  // In report order; each sets one field that only its owner may carry.
  const Field fields[] = {
      {EventKind::kResponseStart, "must not have response start status", [](auto& r) { r.status = 200; }},
      {EventKind::kResponseStart, "must not have response start headers", [](auto& r) { r.headers = HeaderMap{}; }},
      {EventKind::kTextDelta, "must not have text delta", [](auto& r) { r.textDelta = "t"; }},
      {EventKind::kReasoningDelta, "must not have reasoning delta", [](auto& r) { r.reasoningDelta = "r"; }},
      {EventKind::kToolCallFragment, "must not have tool call fragment", [](auto& r) { r.toolCallArgs = "a"; }},
      {EventKind::kTerminal, "must not be terminal", [](auto& r) { r.terminalSuccess = true; }},
      {EventKind::kProviderError, "must not have external descriptor", [](auto& r) { r.externalDesc = mustDesc(); }},
      {EventKind::kProviderError, "must not have failure causes", [](auto& r) { r.failureCauses = chainOf(1); }},
  };
  // For each kind, every field it does not own is set alone on a valid rep and must give the
  // kind's subject plus the field's tail; then all are set together and the first field in the
  // list must be reported, which shows the checks run in the list's order.
  for (const Kind& k : kinds) {
    const TestPeer::RepOf<NormalizedEvent> base = validRep(k.kind);
    EXPECT_FALSE(TestPeer::Forge<NormalizedEvent>(base).Validate()) << k.subject;
    TestPeer::RepOf<NormalizedEvent> all = base;
    std::string firstForeign;
    for (const Field& f : fields) {
      // A kind's own fields are valid on it, so they are not part of its matrix.
      if (f.owner == k.kind) continue;
      // A provider error's flag has its own text, tested before the matrix.
      std::string want = "tidelock: " + k.subject + " " + f.tail;
      if (k.kind == EventKind::kProviderError && std::string(f.tail) == "must not be terminal") {
        want = "tidelock: provider error event must not be success";
      }
      TestPeer::RepOf<NormalizedEvent> one = base;
      f.set(one);
      EXPECT_EQ(TestPeer::Forge<NormalizedEvent>(one).Validate().Message(), want) << k.subject << ": " << f.tail;
      // all gathers every foreign field so far, while firstForeign keeps the text of the first
      // one.
      f.set(all);
      if (firstForeign.empty()) firstForeign = want;
    }
    // For a provider error the success flag, checked before the matrix, would be reported ahead of
    // the first listed field, so the all-fields comparison is skipped.
    if (k.kind != EventKind::kProviderError) {
      // With every foreign field set, the first in order is reported.
      EXPECT_EQ(TestPeer::Forge<NormalizedEvent>(all).Validate().Message(), firstForeign) << k.subject;
    }
  }
  // Tool call data counts as present when any of its three parts is set.
  TestPeer::RepOf<NormalizedEvent> text = validRep(EventKind::kTextDelta);
  text.toolCallName = "n";
  EXPECT_EQ(TestPeer::Forge<NormalizedEvent>(text).Validate().Message(),
            "tidelock: text delta event must not have tool call fragment");
}

TEST(NormalizedEvent, ValidateCommonAndOwnSteps) {
  // Applies one change to a valid rep of the kind and returns Validate's text.
  auto with = [](const EventKind& kind, const std::function<void(TestPeer::RepOf<NormalizedEvent>&)>& change) {
    TestPeer::RepOf<NormalizedEvent> rep = validRep(kind);
    change(rep);
    return TestPeer::Forge<NormalizedEvent>(rep).Validate().Message();
  };
  const EventKind text = EventKind::kTextDelta;
  const EventKind provider = EventKind::kProviderError;
  // Each change breaks two things, and the text names the one checked first: kind before channel,
  // a known kind before channel, channel before timestamp, timestamp before disposition, and
  // disposition before content.
  EXPECT_EQ(with(text,
                 [](auto& r) {
                   r.kind = EventKind();
                   r.channel = "";
                 }),
            "tidelock: normalized event kind is required");
  EXPECT_EQ(with(text,
                 [](auto& r) {
                   r.kind = EventKind("unknown_kind");
                   r.channel = "";
                 }),
            "tidelock: unknown event kind: unknown_kind");
  EXPECT_EQ(with(text,
                 [](auto& r) {
                   r.channel = "";
                   r.timestamp = Instant{};
                 }),
            "tidelock: normalized event channel is required");
  EXPECT_EQ(with(text,
                 [](auto& r) {
                   r.timestamp = Instant{};
                   r.disposition = BaseEventDisposition();
                 }),
            "tidelock: normalized event timestamp is required");
  // kHold is not text delta's base disposition, which kTablesReadyAtStaticInit reads as
  // release_candidate.
  EXPECT_EQ(with(text,
                 [](auto& r) {
                   r.disposition = BaseEventDisposition::kHold;
                   r.textDelta = "";
                 }),
            "tidelock: normalized event disposition does not match kind");
  // Status 0 is reported although a foreign text delta is also set, so a kind's own checks come
  // before the foreign-field matrix.
  EXPECT_EQ(with(EventKind::kResponseStart,
                 [](auto& r) {
                   r.status = 0;
                   r.textDelta = "t";
                 }),
            "tidelock: response start event status must be between 100 and 599");
  // Tool fragment parts are checked id, then name, then arguments.
  EXPECT_EQ(with(EventKind::kToolCallFragment,
                 [](auto& r) {
                   r.toolCallID = "";
                   r.toolCallName = "";
                 }),
            "tidelock: tool call fragment event requires id");
  EXPECT_EQ(with(EventKind::kToolCallFragment,
                 [](auto& r) {
                   r.toolCallName = "";
                   r.toolCallArgs = "";
                 }),
            "tidelock: tool call fragment event requires name");
  // A terminal event must carry success; the foreign status also set is not the one reported.
  EXPECT_EQ(with(EventKind::kTerminal,
                 [](auto& r) {
                   r.terminalSuccess = false;
                   r.status = 1;
                 }),
            "tidelock: terminal event must be success");
  // A missing descriptor is reported before the provider error's success flag.
  EXPECT_EQ(with(provider,
                 [](auto& r) {
                   r.externalDesc.reset();
                   r.terminalSuccess = true;
                 }),
            "tidelock: provider error event requires external descriptor");
  // Validate, unlike the constructor, prefixes the descriptor's text.
  EXPECT_EQ(with(provider,
                 [](auto& r) {
                   r.externalDesc = ExternalDescriptor{};
                   r.failureCauses = chainOf(5);
                 }),
            "tidelock: provider error event external descriptor: tidelock: errorType stable token is required");
  // A valid descriptor with five causes reaches the chain length check.
  EXPECT_EQ(with(provider, [](auto& r) { r.failureCauses = chainOf(5); }),
            "tidelock: provider error event failure cause chain exceeds maximum");
  // The cause index in the text is zero-based.
  EXPECT_EQ(with(provider, [](auto& r) { TestPeer::Rep(r.failureCauses).causes[0] = FailureCause{}; }),
            "tidelock: provider error event failure cause chain entry 0: tidelock: stage stable token is required");
  EXPECT_EQ(with(provider, [](auto& r) { r.failureCauses = chainOf(4); }), "");
}

TEST(NormalizedEvent, Views) {
  const Instant at = kFixedInstant;
  const ExternalDescriptor desc = mustDesc();
  Result<NormalizedEvent> text = NewTextDeltaEvent("ch", "hello", at);
  ASSERT_FALSE(text.error);
  EXPECT_EQ(text.value.AsTextDelta().value, "hello");
  // Each view refuses every other kind with a text naming the view's own kind in snake_case.
  EXPECT_EQ(text.value.AsResponseStart().error.Message(), "tidelock: event is not response_start");
  EXPECT_EQ(text.value.AsReasoningDelta().error.Message(), "tidelock: event is not reasoning_delta");
  EXPECT_EQ(text.value.AsToolCallFragment().error.Message(), "tidelock: event is not tool_call_fragment");
  EXPECT_EQ(text.value.AsTerminal().error.Message(), "tidelock: event is not terminal");
  EXPECT_EQ(text.value.AsProviderError().error.Message(), "tidelock: event is not provider_error");
  Result<NormalizedEvent> tool = NewToolCallFragmentEvent("ch", "call-1", "fn", "{}", at);
  ASSERT_FALSE(tool.error);
  EXPECT_EQ(tool.value.AsTextDelta().error.Message(), "tidelock: event is not text_delta");
  // The tool fragment view gives its three parts as one ToolCall.
  EXPECT_EQ(tool.value.AsToolCallFragment().value, (ToolCall{.ID = "call-1", .Name = "fn", .Arguments = "{}"}));

  Result<NormalizedEvent> rs = NewResponseStartEvent("ch", 201, HeaderMap{{"etag", "abc"}}, at);
  ASSERT_FALSE(rs.error);
  Result<ResponseStart> start = rs.value.AsResponseStart();
  ASSERT_FALSE(start.error);
  EXPECT_EQ(start.value.Channel(), "ch");
  EXPECT_EQ(start.value.Status(), 201);
  EXPECT_EQ(start.value.Timestamp(), at);

  // The terminal flag is not consulted by AsTerminal.
  TestPeer::RepOf<NormalizedEvent> term = validRep(EventKind::kTerminal);
  term.terminalSuccess = false;
  // AsTerminal builds a success result whatever the stored flag says, and goes through that
  // result's own checks: an empty channel is refused with the terminal result's text, not the
  // event's.
  Result<TerminalResult> success = TestPeer::Forge<NormalizedEvent>(term).AsTerminal();
  ASSERT_FALSE(success.error) << success.error.Message();
  EXPECT_TRUE(success.value.Success());
  term.channel = "";
  EXPECT_EQ(TestPeer::Forge<NormalizedEvent>(term).AsTerminal().error.Message(),
            "tidelock: terminal result channel is required");

  Result<FailureCause> cause = NewFailureCause("stage", "code", "", "", "");
  Result<FailureCauseChain> chain = NewFailureCauseChain({cause.value});
  Result<NormalizedEvent> pe = NewProviderErrorEvent("ch", desc, chain.value, at);
  ASSERT_FALSE(pe.error) << pe.error.Message();
  // AsProviderError gives an error result carrying the descriptor, the causes, and the event's
  // timestamp as the time it occurred.
  Result<TerminalResult> failed = pe.value.AsProviderError();
  ASSERT_FALSE(failed.error) << failed.error.Message();
  EXPECT_TRUE(failed.value.Error());
  EXPECT_EQ(failed.value.FailureCauses().Len(), 1);
  EXPECT_EQ(failed.value.ExternalDesc()->Type(), "error.type");
  EXPECT_EQ(failed.value.OccurredAt(), at);
  TestPeer::RepOf<NormalizedEvent> noDesc = validRep(EventKind::kProviderError);
  // Without a descriptor the view refuses with the event's own text rather than building a result.
  noDesc.externalDesc.reset();
  EXPECT_EQ(TestPeer::Forge<NormalizedEvent>(noDesc).AsProviderError().error.Message(),
            "tidelock: provider error event requires external descriptor");
}

TEST(ReleaseEvent, ConstructorTexts) {
  const Instant at = kFixedInstant;
  const Instant zero{};
  struct Row {
    const char* name;
    std::function<Result<ReleaseEvent>()> build;
    std::string want;
  } rows[] = {
      {"text channel", [&] { return NewReleaseTextDeltaEvent("", "", zero); },
       "tidelock: release event channel is required"},
      {"text time", [&] { return NewReleaseTextDeltaEvent("ch", "", zero); },
       "tidelock: release event timestamp is required"},
      {"text empty", [&] { return NewReleaseTextDeltaEvent("ch", "", at); },
       "tidelock: release event text_delta requires content"},
      {"reasoning empty", [&] { return NewReleaseReasoningDeltaEvent("ch", "", at); },
       "tidelock: release event reasoning_delta requires content"},
      {"tool channel", [&] { return NewReleaseToolCallFragmentEvent("", "", "", "", zero); },
       "tidelock: release event channel is required"},
      {"tool id", [&] { return NewReleaseToolCallFragmentEvent("ch", "", "", "", zero); },
       "tidelock: release event tool call id is required"},
      {"tool name", [&] { return NewReleaseToolCallFragmentEvent("ch", "id", "", "", zero); },
       "tidelock: release event tool call name is required"},
      {"tool time", [&] { return NewReleaseToolCallFragmentEvent("ch", "id", "n", "", zero); },
       "tidelock: release event timestamp is required"},
      {"tool args", [&] { return NewReleaseToolCallFragmentEvent("ch", "id", "n", "", at); },
       "tidelock: release event tool_call_fragment requires arguments"},
      {"valid tool", [&] { return NewReleaseToolCallFragmentEvent("ch", "id", "n", "{}", at); }, ""},
  };
  // Release constructors share one "release event" subject and name the kind in snake_case only in
  // content rules. Tool fragments check channel, id, name, timestamp, then arguments, the same
  // order as the normalized constructor.
  for (const Row& row : rows) {
    Result<ReleaseEvent> made = row.build();
    EXPECT_EQ(made.error.Message(), row.want) << row.name;
    if (made.error) {
      // A refused release event is also the empty value.
      EXPECT_TRUE(made.value.Kind() == "") << row.name << ": a refused event must be the empty value";
    }
  }
}

TEST(ReleaseEvent, ValidateTexts) {
  const Instant at = kFixedInstant;
  struct Row {
    TestPeer::RepOf<ReleaseEvent> rep;
    std::string want;
  } rows[] = {
      {{.channel = ""}, "tidelock: release event kind is required"},
      {{.kind = EventKind("unknown_kind")}, "tidelock: unknown event kind: unknown_kind"},
      {{.kind = EventKind::kTextDelta}, "tidelock: release event channel is required"},
      {{.kind = EventKind::kTextDelta, .channel = "ch"}, "tidelock: release event timestamp is required"},
      {{.kind = EventKind::kTerminal, .channel = "ch", .timestamp = at},
       "tidelock: release event kind is not releasable"},
      {{.kind = EventKind::kResponseStart, .channel = "ch", .timestamp = at, .textDelta = "t"},
       "tidelock: release event kind is not releasable"},
      {{.kind = EventKind::kProviderError, .channel = "ch", .timestamp = at},
       "tidelock: release event kind is not releasable"},
      {{.kind = EventKind::kTextDelta, .channel = "ch", .timestamp = at, .reasoningDelta = "r"},
       "tidelock: release event text_delta requires content"},
      {{.kind = EventKind::kTextDelta,
        .channel = "ch",
        .timestamp = at,
        .textDelta = "t",
        .reasoningDelta = "r",
        .toolCallID = "id"},
       "tidelock: release event text_delta must not have reasoning content"},
      {{.kind = EventKind::kTextDelta, .channel = "ch", .timestamp = at, .textDelta = "t", .toolCallName = "n"},
       "tidelock: release event text_delta must not have tool call data"},
      {{.kind = EventKind::kReasoningDelta, .channel = "ch", .timestamp = at, .textDelta = "t"},
       "tidelock: release event reasoning_delta requires content"},
      {{.kind = EventKind::kReasoningDelta,
        .channel = "ch",
        .timestamp = at,
        .textDelta = "t",
        .reasoningDelta = "r",
        .toolCallArgs = "a"},
       "tidelock: release event reasoning_delta must not have text content"},
      {{.kind = EventKind::kReasoningDelta,
        .channel = "ch",
        .timestamp = at,
        .reasoningDelta = "r",
        .toolCallArgs = "a"},
       "tidelock: release event reasoning_delta must not have tool call data"},
      {{.kind = EventKind::kToolCallFragment, .channel = "ch", .timestamp = at, .toolCallName = "n"},
       "tidelock: release event tool_call_fragment requires id"},
      {{.kind = EventKind::kToolCallFragment, .channel = "ch", .timestamp = at, .toolCallID = "id"},
       "tidelock: release event tool_call_fragment requires name"},
      {{.kind = EventKind::kToolCallFragment,
        .channel = "ch",
        .timestamp = at,
        .textDelta = "t",
        .reasoningDelta = "r",
        .toolCallID = "id",
        .toolCallName = "n",
        .toolCallArgs = "a"},
       "tidelock: release event tool_call_fragment must not have text content"},
      {{.kind = EventKind::kToolCallFragment,
        .channel = "ch",
        .timestamp = at,
        .reasoningDelta = "r",
        .toolCallID = "id",
        .toolCallName = "n",
        .toolCallArgs = "a"},
       "tidelock: release event tool_call_fragment must not have reasoning content"},
  };
  // Checks run kind present, kind known, channel, timestamp, then releasability, which lets only
  // the three delta kinds through, even a response start that carries text. After that each kind
  // needs its own content and then refuses foreign content, text before reasoning before tool call
  // data; a tool name or arguments alone already count as tool call data.
  for (const Row& row : rows) {
    EXPECT_EQ(TestPeer::Forge<ReleaseEvent>(row.rep).Validate().Message(), row.want) << row.want;
  }
}

TEST(ReleaseEvent, Views) {
  const Instant at = kFixedInstant;
  Result<ReleaseEvent> text = NewReleaseTextDeltaEvent("ch", "hello", at);
  Result<ReleaseEvent> reasoning = NewReleaseReasoningDeltaEvent("ch", "think", at);
  Result<ReleaseEvent> tool = NewReleaseToolCallFragmentEvent("ch", "id", "fn", "{}", at);
  ASSERT_FALSE(text.error || reasoning.error || tool.error);
  EXPECT_TRUE(text.value.Kind() == EventKind::kTextDelta);
  EXPECT_EQ(text.value.Channel(), "ch");
  EXPECT_EQ(text.value.Timestamp(), at);
  EXPECT_EQ(text.value.AsTextDelta().value, "hello");
  EXPECT_EQ(reasoning.value.AsReasoningDelta().value, "think");
  EXPECT_EQ(tool.value.AsToolCallFragment().value, (ToolCall{.ID = "id", .Name = "fn", .Arguments = "{}"}));
  // Release views refuse with "release event is not" texts, where the normalized views say "event
  // is not".
  EXPECT_EQ(tool.value.AsTextDelta().error.Message(), "tidelock: release event is not text_delta");
  EXPECT_EQ(text.value.AsReasoningDelta().error.Message(), "tidelock: release event is not reasoning_delta");
  EXPECT_EQ(reasoning.value.AsToolCallFragment().error.Message(), "tidelock: release event is not tool_call_fragment");
}

}  // namespace
}  // namespace tidelock
