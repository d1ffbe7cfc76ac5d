// The library seen from outside, as a host sees it: two fake upstream codecs
// that normalize provider frames through the exported constructors alone,
// and a host sink that commits one external terminal and writes the
// client's error body.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tidelock/client_error_body_test.h"
#include "tidelock/harness_test.h"
#include "tidelock/tidelock.h"

namespace tidelock {
namespace {

using testing_internal::Subcase;

// 2026-07-23 12:00:00 UTC; nothing here reads the clock.
const Instant kCodecInstant = Instant{std::chrono::sys_days{std::chrono::year{2026} / 7 / 23} + std::chrono::hours{12}};
// Every normalized event in this file is stamped with this channel; commitFirstTerminal spells the
// same "ch-1" as a literal.
constexpr std::string_view kCodecChannel = "ch-1";

// A text in double quotes with escapes, for reports.
std::string q(std::string_view s) {
  // Bytes are read as unsigned char, so anything at or above 0x80 reaches the default branch as a
  // positive value and is copied unchanged. Multi-byte UTF-8 therefore passes through as is.
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Control bytes without a named escape, and DEL, become a hex escape: byte 0x01 gives the
        // four characters \x01. buf holds those four plus the terminating NUL.
        if (c < 0x20 || c == 0x7f) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// ---- Fake upstream codecs -------------------------------------------------

// Raw frame kinds of the two families, e.g. "openai_text_delta".
using fakeOpenAIRawKind = std::string;
using fakeAgentRawKind = std::string;

// A frame of an OpenAI-style provider: a response start has a status and headers.
struct fakeOpenAIProviderFrame {
  // Holds the prefixed kind, such as "openai_text_delta"; stripFamilyPrefix removes the prefix
  // before the kind is matched.
  fakeOpenAIRawKind kind{};
  // Zero means no status was given; normalizeCodecFrame turns 0 into 200 for a response start.
  int64_t status = 0;
  // An absent map reaches the library as an empty HeaderMap.
  std::optional<HeaderMap> headers{};
  std::string text{};
  std::string reasoning{};
  std::string toolCallID{};
  std::string toolCallName{};
  std::string toolCallArgs{};
  std::string errorType{};
  std::string errorCode{};
  std::string errorMessage{};
  std::string errorParam{};
};

// An event of an agent runtime: no status, no headers.
struct fakeAgentRuntimeEvent {
  // Matched the same way as the OpenAI kind, but with the "agent_" prefix.
  fakeAgentRawKind kind{};
  std::string text{};
  std::string reasoning{};
  std::string toolCallID{};
  std::string toolCallName{};
  std::string toolCallArgs{};
  std::string errorType{};
  std::string errorCode{};
  std::string errorMessage{};
  std::string errorParam{};
};

// An empty value counts as absent, so a frame cannot ask for an empty field where a fallback
// exists. orDefault("", "tc-1") gives "tc-1"; orDefault("x", "tc-1") gives "x".
std::string orDefault(const std::string& v, std::string_view fallback) { return v.empty() ? std::string(fallback) : v; }

// What the two families share once a frame's kind is mapped to the
// library's: the payload fields and the defaults of the family.
struct codecFrame {
  std::string kind{};  // the family's kind with its prefix removed
  // For a response start, 0 is replaced by 200 in normalizeCodecFrame; for other kinds it is
  // ignored.
  int64_t status = 0;
  std::optional<HeaderMap> headers{};
  std::string text{}, reasoning{}, toolCallID{}, toolCallName{}, toolCallArgs{};
  std::string errorType{}, errorCode{}, errorMessage{}, errorParam{};
};

// Per-family constants: the fallback type, code and message for a provider_error frame that leaves
// them empty, and the error text returned for a kind that matches nothing.
struct codecDefaults {
  std::string_view prefix;  // "openai_" / "agent_"
  std::string_view errorType, errorCode, errorMessage;
  std::string_view unknownKind;
};

// Dispatches on the stripped kind by exact string match, so the order of the tests does not
// matter. Each branch calls one exported constructor with the fixed channel and instant, so events
// from the two families differ only in payload. An empty kind, which stripFamilyPrefix returns for
// a foreign prefix, reaches the final error.
Result<NormalizedEvent> normalizeCodecFrame(const codecFrame& f, const codecDefaults& d) {
  if (f.kind == "response_start") {
    // A status of 201 is kept as 201, 0 becomes 200, and absent headers become an empty map.
    return NewResponseStartEvent(kCodecChannel, f.status == 0 ? 200 : f.status, f.headers.value_or(HeaderMap{}),
                                 kCodecInstant);
  }
  if (f.kind == "text_delta") return NewTextDeltaEvent(kCodecChannel, f.text, kCodecInstant);
  if (f.kind == "reasoning_delta") return NewReasoningDeltaEvent(kCodecChannel, f.reasoning, kCodecInstant);
  if (f.kind == "tool_call_fragment") {
    // Empty tool-call fields fall back to "tc-1", "test" and "{}" respectively.
    return NewToolCallFragmentEvent(kCodecChannel, orDefault(f.toolCallID, "tc-1"), orDefault(f.toolCallName, "test"),
                                    orDefault(f.toolCallArgs, "{}"), kCodecInstant);
  }
  if (f.kind == "terminal") return NewTerminalEvent(kCodecChannel, kCodecInstant);
  if (f.kind == "provider_error") {
    // The descriptor is built first. If its constructor reports an error, that error is returned
    // with a default event and no event constructor runs. errorParam has no fallback and is passed
    // as given.
    auto [desc, err] = NewExternalDescriptor(orDefault(f.errorType, d.errorType), orDefault(f.errorCode, d.errorCode),
                                             orDefault(f.errorMessage, d.errorMessage), f.errorParam);
    if (err) return {NormalizedEvent{}, err};
    // Provider errors from these codecs carry an empty cause chain.
    return NewProviderErrorEvent(kCodecChannel, desc, FailureCauseChain{}, kCodecInstant);
  }
  // The unknown-kind text comes from the family's defaults, so the error says which family
  // rejected the frame.
  return {NormalizedEvent{}, Error::New(std::string(d.unknownKind))};
}

// The family's six kinds carry its prefix; anything else stays unknown.
std::string stripFamilyPrefix(const std::string& kind, std::string_view prefix) {
  // The kind must be strictly longer than the prefix and start with it. "agent_text_delta" with
  // "agent_" gives "text_delta", a bare "agent_" gives "", and "openai_terminal" with "agent_"
  // gives "", so a frame of the other family is rejected as unknown.
  if (kind.size() > prefix.size() && kind.compare(0, prefix.size(), prefix) == 0) return kind.substr(prefix.size());
  return "";
}

// Positional order of the fields: prefix, error type, error code, error message, unknown-kind
// text.
constexpr codecDefaults kOpenAIDefaults{"openai_", "provider_error", "provider_error", "provider_error_message",
                                        "unknown openai raw kind"};
constexpr codecDefaults kAgentDefaults{"agent_", "agent_runtime_error", "agent_runtime_error",
                                       "agent_runtime_error_message", "unknown agent raw kind"};

// Status and headers pass through unchanged, so the 0-to-200 fallback and the absent-headers
// fallback both apply here.
Result<NormalizedEvent> normalizeOpenAIFrame(const fakeOpenAIProviderFrame& f) {
  return normalizeCodecFrame({.kind = stripFamilyPrefix(f.kind, kOpenAIDefaults.prefix),
                              .status = f.status,
                              .headers = f.headers,
                              .text = f.text,
                              .reasoning = f.reasoning,
                              .toolCallID = f.toolCallID,
                              .toolCallName = f.toolCallName,
                              .toolCallArgs = f.toolCallArgs,
                              .errorType = f.errorType,
                              .errorCode = f.errorCode,
                              .errorMessage = f.errorMessage,
                              .errorParam = f.errorParam},
                             kOpenAIDefaults);
}

// An agent response start is always status 200 with an empty header map.
Result<NormalizedEvent> normalizeAgentEvent(const fakeAgentRuntimeEvent& f) {
  // Every payload field maps one to one onto codecFrame; only the defaults table differs from the
  // OpenAI path.
  return normalizeCodecFrame({.kind = stripFamilyPrefix(f.kind, kAgentDefaults.prefix),
                              .status = 200,
                              .headers = HeaderMap{},
                              .text = f.text,
                              .reasoning = f.reasoning,
                              .toolCallID = f.toolCallID,
                              .toolCallName = f.toolCallName,
                              .toolCallArgs = f.toolCallArgs,
                              .errorType = f.errorType,
                              .errorCode = f.errorCode,
                              .errorMessage = f.errorMessage,
                              .errorParam = f.errorParam},
                             kAgentDefaults);
}

// One row of the codec table.
struct expectedMatrix {
  // The name is both the subcase name and the switch at the start of the matrix test that decides
  // whether the OpenAI frame gets status and headers.
  std::string name{};
  fakeOpenAIRawKind openaiRaw{};
  fakeAgentRawKind agentRaw{};
  EventKind expectedKind{};
  BaseEventDisposition expectedDisp{};
  // Used only by the response_start row; other rows leave it at 0.
  int64_t openaiStatus = 0;
  std::optional<HeaderMap> openaiHeaders{};
  // Fields a row's kind does not use stay empty, and verifyFamilyPayload never reads them for that
  // kind.
  std::string openaiText{}, openaiReason{}, openaiTcID{}, openaiTcName{}, openaiTcArgs{};
  std::string openaiErrType{}, openaiErrCode{}, openaiErrMsg{};
  std::string agentText{}, agentReason{}, agentTcID{}, agentTcName{}, agentTcArgs{};
  std::string agentErrType{}, agentErrCode{}, agentErrMsg{};
};

// Built when the case starts, so that the header map is fresh.
std::vector<expectedMatrix> codecMatrix() {
  // Six rows, one for each kind the codecs map. Each row gives the two families different
  // payloads, so a field taken from the wrong side shows up as a mismatch.
  return {
      {.name = "response_start",
       .openaiRaw = "openai_response_start",
       .agentRaw = "agent_response_start",
       .expectedKind = EventKind::kResponseStart,
       .expectedDisp = BaseEventDisposition::kHold,
       .openaiStatus = 201,
       .openaiHeaders = HeaderMap{{"x-custom", "val"}}},
      {.name = "text_delta",
       .openaiRaw = "openai_text_delta",
       .agentRaw = "agent_text_delta",
       .expectedKind = EventKind::kTextDelta,
       .expectedDisp = BaseEventDisposition::kReleaseCandidate,
       .openaiText = "hello-from-openai",
       .agentText = "hello-from-agent"},
      {.name = "reasoning_delta",
       .openaiRaw = "openai_reasoning_delta",
       .agentRaw = "agent_reasoning_delta",
       .expectedKind = EventKind::kReasoningDelta,
       .expectedDisp = BaseEventDisposition::kReleaseCandidate,
       .openaiReason = "thinking-openai",
       .agentReason = "thinking-agent"},
      {.name = "tool_call",
       .openaiRaw = "openai_tool_call_fragment",
       .agentRaw = "agent_tool_call_fragment",
       .expectedKind = EventKind::kToolCallFragment,
       .expectedDisp = BaseEventDisposition::kReleaseCandidate,
       .openaiTcID = "tc-1",
       .openaiTcName = "get_weather",
       .openaiTcArgs = "{\"q\":\"hi\"}",
       .agentTcID = "tc-2",
       .agentTcName = "search",
       .agentTcArgs = "{\"q\":\"bye\"}"},
      {.name = "terminal",
       .openaiRaw = "openai_terminal",
       .agentRaw = "agent_terminal",
       .expectedKind = EventKind::kTerminal,
       .expectedDisp = BaseEventDisposition::kTerminalSuccessCandidate},
      {.name = "provider_error",
       .openaiRaw = "openai_provider_error",
       .agentRaw = "agent_provider_error",
       .expectedKind = EventKind::kProviderError,
       .expectedDisp = BaseEventDisposition::kTerminalErrorCandidate,
       .openaiErrType = "provider_timeout",
       .openaiErrCode = "provider_timeout",
       .openaiErrMsg = "provider_timed_out",
       .agentErrType = "agent_runtime_timeout",
       .agentErrCode = "agent_runtime_timeout",
       .agentErrMsg = "agent_timed_out"},
  };
}

// The payload one family's event must carry for a row. For a response start
// the openai family compares its status and headers, the agent family only
// its status (always 200).
struct familyPayload {
  std::string family{};  // "openai" / "agent", the reports' first word
  // Compared only when the row's kind is a response start.
  int64_t status = 0;
  // When absent, header comparison is skipped entirely; the agent payload uses this.
  std::optional<HeaderMap> headers{};
  std::string text{}, reasoning{}, tcID{}, tcName{}, tcArgs{}, errType{}, errCode{}, errMsg{};
};

// Positional initialization: the order must follow familyPayload's fields (family, status,
// headers, text, reasoning, then the three tool-call fields, then type, code, message). Reordering
// those fields would shift values silently.
familyPayload openaiPayload(const expectedMatrix& tc) {
  return {"openai",        tc.openaiStatus, tc.openaiHeaders, tc.openaiText,    tc.openaiReason, tc.openaiTcID,
          tc.openaiTcName, tc.openaiTcArgs, tc.openaiErrType, tc.openaiErrCode, tc.openaiErrMsg};
}

familyPayload agentPayload(const expectedMatrix& tc) {
  // A status of 200 and no headers, so an agent response start is checked on status alone.
  return {"agent",         200,
          std::nullopt,    tc.agentText,
          tc.agentReason,  tc.agentTcID,
          tc.agentTcName,  tc.agentTcArgs,
          tc.agentErrType, tc.agentErrCode,
          tc.agentErrMsg};
}

// The accessor is chosen by the expected kind, not the event's own kind, so an event of the wrong
// kind fails in its accessor. FAIL() returns from this function only, skipping the remaining
// checks for this family.
void verifyFamilyPayload(const NormalizedEvent& ev, const EventKind& kind, const familyPayload& want) {
  const std::string& f = want.family;
  if (kind == EventKind::kResponseStart) {
    auto [rs, err] = ev.AsResponseStart();
    if (err) FAIL() << f << " AsResponseStart: " << err.Message();
    if (rs.Status() != want.status) {
      ADD_FAILURE() << f << " ResponseStart.Status(): want " << want.status << ", got " << rs.Status();
    }
    // Only the names listed in want are compared; extra headers on the event are ignored.
    if (want.headers) {
      HeaderMap got = rs.Headers().value_or(HeaderMap{});
      for (const auto& [name, value] : *want.headers) {
        if (got[name] != value) {
          ADD_FAILURE() << f << " ResponseStart.Headers()[" << q(name) << "] = " << q(got[name]) << ", want "
                        << q(value);
        }
      }
    }
  } else if (kind == EventKind::kTextDelta) {
    auto [text, err] = ev.AsTextDelta();
    if (err) FAIL() << f << " AsTextDelta: " << err.Message();
    if (text != want.text) ADD_FAILURE() << f << " text delta: want " << q(want.text) << ", got " << q(text);
  } else if (kind == EventKind::kReasoningDelta) {
    auto [reasoning, err] = ev.AsReasoningDelta();
    if (err) FAIL() << f << " AsReasoningDelta: " << err.Message();
    if (reasoning != want.reasoning) {
      ADD_FAILURE() << f << " reasoning delta: want " << q(want.reasoning) << ", got " << q(reasoning);
    }
  } else if (kind == EventKind::kToolCallFragment) {
    auto [tc, err] = ev.AsToolCallFragment();
    if (err) FAIL() << f << " AsToolCallFragment: " << err.Message();
    if (tc.ID != want.tcID) ADD_FAILURE() << f << " tc ID: want " << q(want.tcID) << ", got " << q(tc.ID);
    if (tc.Name != want.tcName) ADD_FAILURE() << f << " tc name: want " << q(want.tcName) << ", got " << q(tc.Name);
    if (tc.Arguments != want.tcArgs) {
      ADD_FAILURE() << f << " tc args: want " << q(want.tcArgs) << ", got " << q(tc.Arguments);
    }
  } else if (kind == EventKind::kTerminal) {
    auto [tr, err] = ev.AsTerminal();
    if (err) FAIL() << f << " AsTerminal: " << err.Message();
    // Success and error are separate accessors, so both are checked to rule out an event that
    // claims both or neither.
    if (!tr.Success()) ADD_FAILURE() << f << " terminal: expected success";
    if (tr.Error()) ADD_FAILURE() << f << " terminal: must not be error";
  } else if (kind == EventKind::kProviderError) {
    auto [tr, err] = ev.AsProviderError();
    if (err) FAIL() << f << " AsProviderError: " << err.Message();
    if (!tr.Error()) ADD_FAILURE() << f << " provider error: expected error terminal";
    if (tr.Success()) ADD_FAILURE() << f << " provider error: must not be success";
    std::optional<ExternalDescriptor> desc = tr.ExternalDesc();
    // FAIL() returns here, so desc is never dereferenced when it is empty.
    if (!desc) FAIL() << f << " provider error: descriptor is nil";
    if (desc->Type() != want.errType) {
      ADD_FAILURE() << f << " descriptor Type(): want " << q(want.errType) << ", got " << q(desc->Type());
    }
    if (desc->Code() != want.errCode) {
      ADD_FAILURE() << f << " descriptor Code(): want " << q(want.errCode) << ", got " << q(desc->Code());
    }
    if (desc->Message() != want.errMsg) {
      ADD_FAILURE() << f << " descriptor Message(): want " << q(want.errMsg) << ", got " << q(desc->Message());
    }
  }
}

// __builtin_FILE and __builtin_LINE in default arguments take the caller's location, so
// TIDELOCK_FIXTURE_TRACE is given the test line that asked for the check rather than this one.
void verifyOpenAIPayload(const NormalizedEvent& ev, const expectedMatrix& tc, const char* file = __builtin_FILE(),
                         int line = __builtin_LINE()) {
  TIDELOCK_FIXTURE_TRACE(file, line);
  verifyFamilyPayload(ev, tc.expectedKind, openaiPayload(tc));
}

void verifyAgentPayload(const NormalizedEvent& ev, const expectedMatrix& tc, const char* file = __builtin_FILE(),
                        int line = __builtin_LINE()) {
  TIDELOCK_FIXTURE_TRACE(file, line);
  verifyFamilyPayload(ev, tc.expectedKind, agentPayload(tc));
}

// Steps 3 to 7 of a matrix subcase, for one family's normalized event.
void checkMatrixEvent(const std::string& f, const NormalizedEvent& ev, const expectedMatrix& tc) {
  // The checks run in order: the kind first, then the disposition two ways, from the event and
  // from the library's BaseDispositionOf table, so both must agree with the row, then Validate.
  if (ev.Kind() != tc.expectedKind) {
    ADD_FAILURE() << f << " Kind(): want " << q(tc.expectedKind.String()) << ", got " << q(ev.Kind().String());
  }
  auto [base, err] = BaseDispositionOf(ev.Kind());
  // On a lookup error FAIL() returns, and neither disposition comparison runs.
  if (err) FAIL() << f << " BaseDispositionOf(" << q(ev.Kind().String()) << "): " << err.Message();
  if (ev.Disposition() != tc.expectedDisp) {
    ADD_FAILURE() << f << " Disposition(): want " << q(tc.expectedDisp.String()) << ", got "
                  << q(ev.Disposition().String());
  }
  if (base != tc.expectedDisp) {
    ADD_FAILURE() << f << " BaseDispositionOf(kind) does not match matrix: want " << q(tc.expectedDisp.String())
                  << ", got " << q(base.String());
  }
  if (Error verr = ev.Validate()) ADD_FAILURE() << f << " event Validate() = " << verr.Message();
}

// ---- Host release sink ------------------------------------------------------

// A host's sink as the client sees it: it commits one terminal and writes the
// client's error body for it. It keeps no lock; each subcase owns its own.
class fakeHostReleaseSink : public ReleaseSink {
 public:
  // A copy of the one accepted terminal; checkBodyKeepsInsideOut reads its cause chain.
  TerminalResult committedTerminal{};
  // Only 0 or 1: CommitTerminal sets it to 1 once and refuses every later call.
  int64_t committedCount = 0;
  // Set only by an accepted CommitTerminal, to formatErrorEnvelope of that terminal; the
  // responses_json subcase expects encodeResponsesJSONError to produce the same text.
  std::string outputBody{};
  CommitState state{};

  // The start's status and headers are ignored; only the state moves to stream open, and the call
  // never fails.
  Result<CommitState> CommitResponseStart(const Context&, const ResponseStart&) override {
    state = CommitState::kStreamOpen;
    return {state, Error{}};
  }

  Result<CommitState> CommitTerminal(const Context&, const TerminalResult& tr) override {
    // The rejection returns the current state and touches no field; second_commit_rejected
    // compares the count, body and state before and after to check this.
    if (committedCount > 0) return {state, Error::New("tidelock test: second terminal rejected")};
    committedCount = 1;
    committedTerminal = tr;
    state = CommitState::kTerminalCommitted;
    outputBody = formatErrorEnvelope(tr);
    return {CommitState::kTerminalCommitted, Error{}};
  }

  // This host writes bodies only for terminals; content goes elsewhere.
  Result<CommitState> Release(const Context&, const ReleaseEvent&) override {
    // Every release is refused with the state unchanged, so no event content can reach this sink.
    return {state, Error::New("tidelock test: host sink releases no events")};
  }
};

// Words that belong to the library's or the provider's inside and must never
// reach a client.
constexpr const char* kForbiddenBodyWords[] = {"causes",          "stack",          "trace",
                                               "provider",        "internal",       "raw",
                                               "repetition_loop", "filter_blocked", "validation_failed",
                                               "cache_miss",      "stage",          "consumer"};

// Joins the keys with spaces inside brackets. ordered_json keeps insertion order, so
// {"error":..,"x":..} gives "[error x]" in the body's own order.
std::string memberNames(const nlohmann::ordered_json& obj) {
  std::string out = "[";
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it != obj.begin()) out += " ";
    out += it.key();
  }
  return out + "]";
}

// A decoded value as plain text: a string without its quotes.
std::string plainText(const nlohmann::ordered_json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The envelope holds one "error" object with exactly "type" and "message".
void checkEnvelopeMembers(const nlohmann::ordered_json& decoded) {
  // A missing "error" is reported both here and by the size check below, which also catches extra
  // top-level members.
  if (!decoded.contains("error")) ADD_FAILURE() << "decoded top-level keys: missing 'error'; got " << decoded.dump();
  if (decoded.size() != 1 || !decoded.contains("error")) {
    ADD_FAILURE() << "decoded top-level keys: want ['error'], got " << memberNames(decoded);
  }
  auto it = decoded.find("error");
  if (it == decoded.end() || !it->is_object()) {
    // FAIL() stops before inner is bound, so a missing or non-object "error" is never read as an
    // object.
    FAIL() << "decoded['error'] is not object; got " << (it == decoded.end() ? "null" : it->type_name());
  }
  const nlohmann::ordered_json& inner = *it;
  // Exactly two members, so any extra field, such as a code, fails even when type and message are
  // right.
  if (inner.size() != 2) {
    ADD_FAILURE() << "decoded['error'] keys: want 2, got " << inner.size() << " (" << memberNames(inner) << ")";
  }
  if (!inner.contains("type")) ADD_FAILURE() << "decoded['error'] missing 'type'";
  if (!inner.contains("message")) ADD_FAILURE() << "decoded['error'] missing 'message'";
  // Values are compared only when present, so a missing member is reported once, by the contains
  // checks above.
  if (inner.contains("type") && inner["type"] != "rate_limit_error") {
    ADD_FAILURE() << "decoded['error'].type = " << plainText(inner["type"]) << ", want rate_limit_error";
  }
  if (inner.contains("message") && inner["message"] != "rate_limit_exceeded") {
    ADD_FAILURE() << "decoded['error'].message = " << plainText(inner["message"]) << ", want 'rate_limit_exceeded'";
  }
}

// Decodes text that must be one JSON object; error is empty when it is.
struct decodedObject {
  nlohmann::ordered_json value;
  std::string error;
};

// parse throws on malformed text, and the library's message is returned in error. Valid JSON that
// is not an object, such as [1], gives "want a JSON object, got array". An empty error means value
// holds an object.
decodedObject decodeObject(const std::string& text) {
  try {
    nlohmann::ordered_json v = nlohmann::ordered_json::parse(text);
    if (!v.is_object()) return {{}, std::string("want a JSON object, got ") + v.type_name()};
    return {std::move(v), ""};
  } catch (const nlohmann::ordered_json::exception& e) {
    return {{}, e.what()};
  }
}

// The steps both endpoint subcases share: a fresh sink sees the response
// start and then commits the case's error terminal.
void commitFirstTerminal(fakeHostReleaseSink& sink, const Context& ctx, const TerminalResult& result) {
  // The channel literal matches kCodecChannel. The sink's response-start commit cannot fail, so
  // its result is discarded.
  auto [rs, rserr] = NewResponseStart("ch-1", 200, HeaderMap{}, kCodecInstant);
  if (rserr) FAIL() << "NewResponseStart: " << rserr.Message();
  (void)sink.CommitResponseStart(ctx, rs);
  // The sink must be fresh: with committedCount already 1 this call would be refused and FAIL().
  auto [state, err] = sink.CommitTerminal(ctx, result);
  if (err) FAIL() << "first CommitTerminal failed: " << err.Message();
  if (state != CommitState::kTerminalCommitted) {
    ADD_FAILURE() << "first commit state: want terminal_committed, got " << state.String();
  }
  if (sink.committedCount != 1) ADD_FAILURE() << "committedCount = " << sink.committedCount << ", want 1";
}

// What the client got must carry nothing of the inside, and the sink must
// still hold the whole terminal.
void checkBodyKeepsInsideOut(const std::string& body, const std::string& output, const fakeHostReleaseSink& sink) {
  // A plain substring search on the raw body, so a word inside a longer one also counts:
  // "provider" would match "provider_timeout".
  for (const char* word : kForbiddenBodyWords) {
    if (body.find(word) != std::string::npos) {
      ADD_FAILURE() << "forbidden field '" << word << "' found in " << output << " output: " << body;
    }
  }
  if (!sink.committedTerminal.Error()) ADD_FAILURE() << "committed terminal should be error type";
  int64_t causes = sink.committedTerminal.FailureCauses().Len();
  // Four, because the chain the test builds keeps four of its five causes; the causes stay on the
  // sink even though none may appear in the body.
  if (causes != 4) ADD_FAILURE() << "committed causes Len() = " << causes << ", want 4";
}

}  // namespace

// Each row runs as its own subcase. It builds an OpenAI frame, normalizes and checks it, then does
// the same for an agent event built from the agent columns.
void TestOpenAIAndAgentCodecContractMatrix() {
  for (const expectedMatrix& tc : codecMatrix()) {
    Subcase(tc.name, [&] {
      fakeOpenAIProviderFrame frame{.kind = tc.openaiRaw,
                                    .text = tc.openaiText,
                                    .reasoning = tc.openaiReason,
                                    .toolCallID = tc.openaiTcID,
                                    .toolCallName = tc.openaiTcName,
                                    .toolCallArgs = tc.openaiTcArgs,
                                    .errorType = tc.openaiErrType,
                                    .errorCode = tc.openaiErrCode,
                                    .errorMessage = tc.openaiErrMsg};
      // Other rows keep status 0 and no headers, as a real non-start frame would.
      if (tc.name == "response_start") {
        frame.status = tc.openaiStatus;
        frame.headers = tc.openaiHeaders;
      }
      auto [oev, oerr] = normalizeOpenAIFrame(frame);
      // FAIL() inside the lambda returns from the lambda, so the agent half of this row is
      // skipped.
      if (oerr) FAIL() << "openai normalize failed: " << oerr.Message();
      checkMatrixEvent("openai", oev, tc);
      verifyOpenAIPayload(oev, tc);

      fakeAgentRuntimeEvent event{.kind = tc.agentRaw,
                                  .text = tc.agentText,
                                  .reasoning = tc.agentReason,
                                  .toolCallID = tc.agentTcID,
                                  .toolCallName = tc.agentTcName,
                                  .toolCallArgs = tc.agentTcArgs,
                                  .errorType = tc.agentErrType,
                                  .errorCode = tc.agentErrCode,
                                  .errorMessage = tc.agentErrMsg};
      auto [aev, aerr] = normalizeAgentEvent(event);
      if (aerr) FAIL() << "agent normalize failed: " << aerr.Message();
      checkMatrixEvent("agent", aev, tc);
      verifyAgentPayload(aev, tc);
    });
  }
}

void TestProviderErrorRetainsTerminalBaseDisposition() {
  // The two families get different type and message values, so the final checks can tell the
  // descriptors apart.
  auto [oev, oerr] = normalizeOpenAIFrame({.kind = "openai_provider_error",
                                           .errorType = "provider_timeout",
                                           .errorCode = "provider_timeout",
                                           .errorMessage = "provider_timed_out"});
  if (oerr) FAIL() << "openai normalize failed: " << oerr.Message();
  auto [aev, aerr] = normalizeAgentEvent({.kind = "agent_provider_error",
                                          .errorType = "agent_runtime_timeout",
                                          .errorCode = "agent_runtime_timeout",
                                          .errorMessage = "agent_timed_out"});
  if (aerr) FAIL() << "agent normalize failed: " << aerr.Message();

  // Holds references to oev and aev, which outlive the families array.
  struct family {
    const char* name;
    const NormalizedEvent& ev;
  };
  const family families[] = {{"openai", oev}, {"agent", aev}};
  for (const family& fam : families) {
    if (fam.ev.Kind() != EventKind::kProviderError) {
      ADD_FAILURE() << fam.name << " kind: want provider_error, got " << fam.ev.Kind().String();
    }
    if (fam.ev.Disposition() != BaseEventDisposition::kTerminalErrorCandidate) {
      ADD_FAILURE() << fam.name << " Disposition(): want terminal_error_candidate, got "
                    << fam.ev.Disposition().String();
    }
    if (Error err = fam.ev.Validate()) ADD_FAILURE() << fam.name << " Validate(): " << err.Message();
  }

  // results is filled in the order of families, so index i names the same family in both.
  std::vector<TerminalResult> results;
  for (const family& fam : families) {
    auto [tr, err] = fam.ev.AsProviderError();
    if (err) FAIL() << fam.name << " AsProviderError: " << err.Message();
    if (!tr.Error()) ADD_FAILURE() << fam.name << " provider error terminal should be error type";
    if (tr.Success()) ADD_FAILURE() << fam.name << " provider error terminal must not be success";
    results.push_back(tr);
  }
  std::vector<ExternalDescriptor> descs;
  for (size_t i = 0; i < results.size(); ++i) {
    std::optional<ExternalDescriptor> desc = results[i].ExternalDesc();
    // FAIL() stops before *desc is read.
    if (!desc) FAIL() << families[i].name << " provider error terminal carries no external descriptor";
    descs.push_back(*desc);
  }
  // Index 0 is openai and index 1 is agent.
  if (descs[0].Type() == descs[1].Type()) {
    ADD_FAILURE() << "openai and agent descriptor Type() should be distinct: both " << q(descs[0].Type());
  }
  if (descs[0].Message() == descs[1].Message()) {
    ADD_FAILURE() << "openai and agent descriptor Message() should be distinct: both " << q(descs[0].Message());
  }
}

void TestReleaseSinkCommitsSingleExternalTerminal() {
  // Type "rate_limit_error" and message "rate_limit_exceeded" are the exact values
  // checkEnvelopeMembers expects; the code is not part of the envelope.
  auto [desc, derr] = NewExternalDescriptor("rate_limit_error", "rate_limit_exceeded", "rate_limit_exceeded", "");
  if (derr) FAIL() << "NewExternalDescriptor: " << derr.Message();

  // Five causes into a chain that keeps four: the oldest goes.
  FailureCauseChain chain;
  // Codes are appended oldest first, and the chain returned by Append is the one kept.
  for (const char* code : {"discarded_prelude", "repetition_loop_detected", "filter_blocked", "validation_failed",
                           "recovery_notice_translation_failed"}) {
    // Every cause carries "stage" and "consumer-1", both on the forbidden list, so the body checks
    // show that no cause field reaches the client.
    auto [cause, cerr] = NewFailureCause("stage", code, "consumer-1", "filter-1", "");
    if (cerr) FAIL() << "NewFailureCause(" << code << "): " << cerr.Message();
    auto [next, aerr] = chain.Append(cause);
    if (aerr) FAIL() << "chain.Append(" << code << "): " << aerr.Message();
    chain = next;
  }
  if (chain.Len() != 4) FAIL() << "chain Len() = " << chain.Len() << ", want 4";
  const std::vector<FailureCause> retained = chain.All();
  if (retained.size() != 4) FAIL() << "retained chain length = " << retained.size() << ", want " << 4;
  // The expected survivors, oldest first: the first appended code is the one dropped.
  const char* wantCodes[] = {"repetition_loop_detected", "filter_blocked", "validation_failed",
                             "recovery_notice_translation_failed"};
  bool keptDropped = false;
  for (size_t i = 0; i < retained.size(); ++i) {
    if (retained[i].Code() != wantCodes[i]) {
      ADD_FAILURE() << "retained[" << i << "].Code() = " << q(retained[i].Code()) << ", want " << q(wantCodes[i]);
    }
    // Reported separately from the position check, so a kept dropped code is named even if it
    // appears at an unexpected index.
    if (retained[i].Code() == "discarded_prelude") keptDropped = true;
  }
  if (keptDropped) ADD_FAILURE() << "retained chain must not include 'discarded_prelude' (should be dropped)";

  // A plain variable, not a binding: the subcases' lambdas capture it.
  Result<TerminalResult> made = NewErrorTerminalResult("ch-1", desc, chain, kCodecInstant);
  // Result exposes error and value directly, and value is read only after error is checked.
  if (made.error) FAIL() << "NewErrorTerminalResult: " << made.error.Message();
  const TerminalResult result = made.value;

  // The expected body is "data: " + envelope + "\n\n[DONE]\n\n". The envelope is decoded on its
  // own, since the SSE framing around it is not JSON.
  Subcase("chat_sse_endpoint", [&] {
    const Context ctx = Context::Background();
    fakeHostReleaseSink sink;
    commitFirstTerminal(sink, ctx, result);
    const std::string body = encodeChatSSEError(sink.committedTerminal);
    const std::string envelope = formatErrorEnvelope(sink.committedTerminal);
    const std::string want = "data: " + envelope + "\n\n" + "[DONE]\n\n";
    if (body != want) ADD_FAILURE() << "Chat SSE output:\n got: " << q(body) << "\nwant: " << q(want);
    // rfind with position 0 tests whether the body starts with the prefix.
    if (body.rfind("data: ", 0) != 0) ADD_FAILURE() << "Chat SSE must start with 'data: ', got: " << q(body);
    if (body.find("[DONE]") == std::string::npos) ADD_FAILURE() << "Chat SSE must contain '[DONE]', got: " << q(body);
    auto [decoded, err] = decodeObject(envelope);
    if (!err.empty()) FAIL() << "envelope JSON decode failed: " << err << "; body=" << q(body);
    checkEnvelopeMembers(decoded);
    checkBodyKeepsInsideOut(body, "Chat SSE", sink);
  });

  // The body must equal the bare envelope byte for byte and carry neither SSE marker, so it is
  // decoded directly.
  Subcase("responses_json_endpoint", [&] {
    const Context ctx = Context::Background();
    fakeHostReleaseSink sink;
    commitFirstTerminal(sink, ctx, result);
    const std::string body = encodeResponsesJSONError(sink.committedTerminal);
    const std::string want = formatErrorEnvelope(sink.committedTerminal);
    if (body != want) ADD_FAILURE() << "Responses JSON output:\n got: " << q(body) << "\nwant: " << q(want);
    if (body.find("data:") != std::string::npos) {
      ADD_FAILURE() << "Responses JSON must not contain SSE 'data:' marker: " << q(body);
    }
    if (body.find("[DONE]") != std::string::npos) {
      ADD_FAILURE() << "Responses JSON must not contain SSE '[DONE]' marker: " << q(body);
    }
    auto [decoded, err] = decodeObject(body);
    if (!err.empty()) FAIL() << "outputBody JSON decode failed: " << err << "; body=" << q(body);
    checkEnvelopeMembers(decoded);
    checkBodyKeepsInsideOut(body, "Responses JSON", sink);
  });

  // The response start is skipped and the state is set directly to stream open. The count, body
  // and state are recorded after the first commit, then the second commit must fail and leave all
  // three unchanged.
  Subcase("second_commit_rejected", [&] {
    const Context ctx = Context::Background();
    fakeHostReleaseSink sink;
    sink.state = CommitState::kStreamOpen;
    auto [first, ferr] = sink.CommitTerminal(ctx, result);
    if (ferr) FAIL() << "first CommitTerminal in second-commit check should succeed: " << ferr.Message();
    (void)first;
    const int64_t count = sink.committedCount;
    const std::string body = sink.outputBody;
    const CommitState state = sink.state;
    auto [second, serr] = sink.CommitTerminal(ctx, result);
    (void)second;
    if (!serr) ADD_FAILURE() << "second CommitTerminal should have been rejected";
    if (sink.committedCount != count) {
      ADD_FAILURE() << "committedCount after second: " << sink.committedCount << ", want " << count;
    }
    if (sink.outputBody != body) {
      ADD_FAILURE() << "outputBody changed after second commit: " << q(sink.outputBody) << " != " << q(body);
    }
    if (sink.state != state) {
      ADD_FAILURE() << "state changed after second commit: " << q(sink.state.String()) << " != " << q(state.String());
    }
  });
}

}  // namespace tidelock
