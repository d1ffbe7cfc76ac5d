// Every value constructor and Validate on decoded input: nothing may crash,
// and whatever a constructor accepts must pass its own Validate and give
// back what it was built from.
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/byte_reader.h"
#include "tidelock/event.h"
#include "tidelock/evidence_tail.h"
#include "tidelock/filter_contract.h"
#include "tidelock/filter_contract_internal.h"
#include "tidelock/terminal.h"
#include "tidelock/test_peer_test.h"

namespace tidelock::fuzzing {
namespace {

using internal::TestPeer;

// Aborting makes the fuzzer engine record the input as a crash, after the check's name and detail
// reach stderr.
[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// A constructor's value must pass its own Validate.
template <class T>
void MustValidate(const char* what, const Result<T>& r) {
  // A refused construction passes; only accepted values are held to their own Validate.
  if (r.error) return;
  if (Error err = r.value.Validate()) Die(what, "accepted value fails Validate: " + err.Message());
}

// Reads one byte stream as a sequence of fuzz cases, each case taking its choices from the same
// reader in turn.
class Values {
 public:
  Values(const uint8_t* data, size_t size) : in_(data, size) {}

  // Runs until the reader is empty; each case consumes at least the byte that picks it.
  void Run() {
    while (!in_.Empty()) {
      // Thirteen cases are named, and every other pick falls to Outcomes.
      switch (in_.Pick(14)) {
        case 0:
          Tokens();
          break;
        case 1:
          Causes();
          break;
        case 2:
          Descriptors();
          break;
        case 3:
          Terminals();
          break;
        case 4:
          Starts();
          break;
        case 5:
          Events();
          break;
        case 6:
          ReleaseEvents();
          break;
        case 7:
          Evidence();
          break;
        case 8:
          Directives();
          break;
        case 9:
          Decisions();
          break;
        case 10:
          Requirements();
          break;
        case 11:
          ForgedEvents();
          break;
        case 12:
          ForgedValues();
          break;
        default:
          Outcomes();
          break;
      }
    }
  }

 private:
  // Texts near the edges of the token grammar, or raw bytes.
  std::string Text() {
    // Near-valid and invalid identifiers, a case difference, a space, multi-byte UTF-8, known
    // event kind names and header names, to hit both sides of each text check.
    static const char* const kDict[] = {"",
                                        "a",
                                        "filter.id-01",
                                        "Filter.ID",
                                        "BAD!ID",
                                        ".x",
                                        "_x",
                                        "0:a-b_c",
                                        "a b",
                                        "\xC3\xA9",
                                        "text_delta",
                                        "terminal",
                                        "tool_call_fragment",
                                        "provider_error",
                                        "Content-Length",
                                        "te",
                                        "x-custom",
                                        "K\xE2\x84\xAA"};
    const uint8_t b = in_.Byte();
    // One byte in four picks from the dictionary, one in four gives a run of at least 127 'a's,
    // and the other two give raw bytes, which may not be UTF-8.
    switch (b % 4) {
      case 0:
        return kDict[in_.Pick(sizeof(kDict) / sizeof(kDict[0]))];
      case 1:
        return std::string(127 + in_.Pick(4), 'a');
      default:
        return in_.Bytes(in_.Pick(24));
    }
  }

  // Half the time an edge value, including both int64 limits; otherwise eight bytes read high byte
  // first into a raw 64-bit value.
  int64_t Int() {
    static const int64_t kEdges[] = {0, -1,   1,     9,     10,      99,      100,       599,      600,
                                     2, 4096, 65536, 65537, 1048576, 1048577, INT64_MIN, INT64_MAX};
    if (in_.Bit()) return kEdges[in_.Pick(sizeof(kEdges) / sizeof(kEdges[0]))];
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | in_.Byte();
    return static_cast<int64_t>(v);
  }

  // About one pick in four gives the zero Instant, the rest a time 1 to 256 ns after it.
  Instant Time() { return in_.Pick(4) == 0 ? Instant{} : Instant{} + std::chrono::nanoseconds(1 + in_.Byte()); }

  // The kind is built from any text, so it may name no known kind.
  EventKind Kind() { return EventKind(Text()); }

  // The error is dropped, so a refused construction still hands back whatever value the Result
  // carries.
  FailureCause Cause() {
    auto [c, err] = NewFailureCause(Text(), Text(), Text(), Text(), Text());
    return c;
  }

  // Mixes causes known to build, each with its own code c0, c1 and so on, with fuzzed ones; about
  // one chain in three is forged, skipping the constructor's limits.
  FailureCauseChain Chain() {
    std::vector<FailureCause> causes;
    const size_t n = in_.Pick(7);
    for (size_t i = 0; i < n; ++i) {
      causes.push_back(in_.Bit() ? NewFailureCause("s", "c" + std::to_string(i), "", "", "").value : Cause());
    }
    if (in_.Pick(3) == 0) return TestPeer::Forge<FailureCauseChain>({.causes = causes});
    // Uses the value even when the constructor refused the causes.
    return NewFailureCauseChain(causes).value;
  }

  // Either a fixed descriptor built by the constructor or one forged from unchecked tokens.
  ExternalDescriptor Descriptor() {
    if (in_.Bit()) return NewExternalDescriptor("server_error", "", "failed", "").value;
    return TestPeer::Forge<ExternalDescriptor>(
        {.errorType = Token(), .code = Token(), .message = Token(), .param = Token()});
  }

  // Forging wraps any text as a token, without the grammar check the constructors apply.
  StableToken Token() { return TestPeer::Forge<StableToken>({.value = Text()}); }

  // Repeated keys overwrite, so a map may hold fewer entries than were picked.
  HeaderMap Headers() {
    HeaderMap h;
    const size_t n = in_.Pick(4);
    for (size_t i = 0; i < n; ++i) h[Text()] = Text();
    return h;
  }

  // The required form must refuse empty text, the optional form must accept it, and on any
  // non-empty text the two must both accept or both refuse; every accepted token must keep its
  // text exactly.
  void Tokens() {
    const std::string v = Text();
    auto req = NewStableTokenRequired("name", v);
    auto opt = NewStableTokenOptional("name", v);
    if (!req.error && req.value.String() != v) Die("NewStableTokenRequired", "token changed its text");
    if (!opt.error && opt.value.String() != v) Die("NewStableTokenOptional", "token changed its text");
    if (v.empty()) {
      if (!req.error) Die("NewStableTokenRequired", "empty text accepted");
      if (opt.error) Die("NewStableTokenOptional", "empty text refused");
    } else if (static_cast<bool>(req.error) != static_cast<bool>(opt.error)) {
      Die("NewStableTokenOptional", "the two forms disagree on a set token");
    }
  }

  // Stage, code and rule must round-trip; consumer and filter are passed but not compared.
  void Causes() {
    const std::string stage = Text(), code = Text(), consumer = Text(), filter = Text(), rule = Text();
    auto c = NewFailureCause(stage, code, consumer, filter, rule);
    MustValidate("NewFailureCause", c);
    if (!c.error && (c.value.Stage() != stage || c.value.Code() != code || c.value.RuleID() != rule)) {
      Die("NewFailureCause", "fields changed");
    }
    FailureCauseChain chain = Chain();
    auto appended = chain.Append(Cause());
    // Any chain Append accepts holds at most four causes, even when the chain it started from was
    // forged.
    if (!appended.error && appended.value.Len() > 4) Die("Append", "chain holds more than four causes");
    // Indices run from -1 to Len inclusive, so both out-of-range ends are probed; values returned
    // are validated only to show nothing crashes.
    for (int64_t i = -1; i <= chain.Len(); ++i) {
      auto at = chain.At(i);
      if (!at.error) (void)at.value.Validate();
    }
  }

  void Descriptors() {
    const std::string type = Text(), code = Text(), message = Text(), param = Text();
    auto d = NewExternalDescriptor(type, code, message, param);
    MustValidate("NewExternalDescriptor", d);
    if (!d.error && (d.value.Type() != type || d.value.Message() != message))
      Die("NewExternalDescriptor", "fields changed");
  }

  // One channel text is shared by the success and error forms.
  void Terminals() {
    const std::string ch = Text();
    MustValidate("NewSuccessTerminalResult", NewSuccessTerminalResult(ch, Time()));
    auto e = NewErrorTerminalResult(ch, Descriptor(), Chain(), Time());
    MustValidate("NewErrorTerminalResult", e);
    // An accepted error terminal must report Error, not Success, and carry an external descriptor.
    if (!e.error && (!e.value.Error() || e.value.Success() || !e.value.ExternalDesc().has_value())) {
      Die("NewErrorTerminalResult", "not an error shape");
    }
    (void)CommitState(Text()).Validate();
  }

  // The same headers go to both constructors, and each accepted value must return them unchanged.
  void Starts() {
    const HeaderMap headers = Headers();
    auto s = NewResponseStart(Text(), Int(), headers, Time());
    MustValidate("NewResponseStart", s);
    if (!s.error && s.value.Headers() != headers) Die("NewResponseStart", "headers changed");
    auto e = NewResponseStartEvent(Text(), Int(), headers, Time());
    MustValidate("NewResponseStartEvent", e);
    if (!e.error) {
      auto view = e.value.AsResponseStart();
      // An accepted start event must give a start view that is itself valid.
      if (view.error || view.value.Validate()) Die("AsResponseStart", "valid event gives an invalid start");
    }
  }

  // Every event kind gets the same channel, timestamp and first text, so the kinds' checks meet
  // the same input.
  void Events() {
    const std::string ch = Text(), a = Text(), b = Text(), c = Text();
    const Instant ts = Time();
    auto text = NewTextDeltaEvent(ch, a, ts);
    MustValidate("NewTextDeltaEvent", text);
    if (!text.error && text.value.AsTextDelta().value != a) Die("NewTextDeltaEvent", "text changed");
    auto reasoning = NewReasoningDeltaEvent(ch, a, ts);
    MustValidate("NewReasoningDeltaEvent", reasoning);
    if (!reasoning.error && reasoning.value.AsReasoningDelta().value != a)
      Die("NewReasoningDeltaEvent", "text changed");
    auto tool = NewToolCallFragmentEvent(ch, a, b, c, ts);
    MustValidate("NewToolCallFragmentEvent", tool);
    // The tool call must come back with its three texts in the order they were passed.
    if (!tool.error && !(tool.value.AsToolCallFragment().value == ToolCall{a, b, c})) {
      Die("NewToolCallFragmentEvent", "tool call changed");
    }
    auto terminal = NewTerminalEvent(ch, ts);
    MustValidate("NewTerminalEvent", terminal);
    if (!terminal.error) MustValidate("AsTerminal", terminal.value.AsTerminal());
    auto provider = NewProviderErrorEvent(ch, Descriptor(), Chain(), ts);
    MustValidate("NewProviderErrorEvent", provider);
    if (!provider.error) MustValidate("AsProviderError", provider.value.AsProviderError());
  }

  // Release events are built like normal ones; reasoning is only validated, not compared.
  void ReleaseEvents() {
    const std::string ch = Text(), a = Text(), b = Text(), c = Text();
    const Instant ts = Time();
    auto text = NewReleaseTextDeltaEvent(ch, a, ts);
    MustValidate("NewReleaseTextDeltaEvent", text);
    if (!text.error && text.value.AsTextDelta().value != a) Die("NewReleaseTextDeltaEvent", "text changed");
    auto reasoning = NewReleaseReasoningDeltaEvent(ch, a, ts);
    MustValidate("NewReleaseReasoningDeltaEvent", reasoning);
    auto tool = NewReleaseToolCallFragmentEvent(ch, a, b, c, ts);
    MustValidate("NewReleaseToolCallFragmentEvent", tool);
    if (!tool.error && !(tool.value.AsToolCallFragment().value == ToolCall{a, b, c})) {
      Die("NewReleaseToolCallFragmentEvent", "tool call changed");
    }
  }

  // All bytes zero, or about half the time one byte at a picked position set.
  FixedFingerprint Fingerprint() {
    std::array<uint8_t, FixedFingerprint::kSize> bytes{};
    if (in_.Bit()) bytes[in_.Pick(bytes.size())] = in_.Byte();
    return FixedFingerprint(bytes);
  }

  // Hands back the value even when construction was refused, so later callers may use a default
  // evidence.
  SanitizedEvidence BuildEvidence() {
    auto e = NewSanitizedEvidence(Kind(), Text(), Text(), Text(), Fingerprint(), Int(), Int(),
                                  FilterOutcomeKind(Text()), Time());
    MustValidate("NewSanitizedEvidence", e);
    return e.value;
  }

  void Evidence() { (void)BuildEvidence(); }

  // Each constructor's accepted value is validated in its own branch before the shared return.
  RecoveryDirective Directive() {
    Result<RecoveryDirective> d;
    switch (in_.Pick(3)) {
      case 0:
        d = NewRecoveryDirectiveExact(Text());
        MustValidate("NewRecoveryDirectiveExact", d);
        break;
      case 1:
        d = NewRecoveryDirectiveContinuation(Int(), Text());
        MustValidate("NewRecoveryDirectiveContinuation", d);
        break;
      default:
        d = NewRecoveryDirectiveSchema(Text(), Text());
        MustValidate("NewRecoveryDirectiveSchema", d);
        break;
    }
    return d.value;
  }

  void Directives() {
    RecoveryDirective d = Directive();
    auto intent = NewRecoveryIntent(RecoveryStrategy(Text()), d, Text(), Int());
    MustValidate("NewRecoveryIntent", intent);
  }

  // Returns no intent half the time; otherwise an intent whose strategy is exact replay or fuzzed,
  // and when construction fails, either none or the refused Result's value.
  std::optional<RecoveryIntent> Intent() {
    if (in_.Bit()) return std::nullopt;
    auto intent = NewRecoveryIntent(in_.Bit() ? RecoveryStrategy::kExactReplay : RecoveryStrategy(Text()), Directive(),
                                    Text(), Int());
    if (intent.error && in_.Bit()) return std::nullopt;
    return intent.value;
  }

  // About one decision kind in four is fuzzed text; the rest are the five known kinds.
  void Decisions() {
    static const FilterDecisionKind* const kDecisionKinds[] = {
        &FilterDecisionKind::kPass, &FilterDecisionKind::kObserve, &FilterDecisionKind::kViolation,
        &FilterDecisionKind::kFatal, &FilterDecisionKind::kReplacement};
    FilterDecisionKind kind = in_.Pick(4) == 0 ? FilterDecisionKind(Text()) : *kDecisionKinds[in_.Pick(5)];
    auto d = NewFilterDecision(kind, Text(), Text(), Text(), BuildEvidence(), Intent());
    MustValidate("NewFilterDecision", d);
    // An accepted decision may carry an intent only when its kind is a violation.
    if (!d.error && d.value.Intent().has_value() && !(d.value.Kind() == FilterDecisionKind::kViolation)) {
      Die("NewFilterDecision", "intent on a non-violation");
    }
    // Every accepted decision must wrap into an evaluated outcome that validates.
    if (!d.error) MustValidate("NewFilterOutcomeEvaluated", NewFilterOutcomeEvaluated(d.value));
  }

  // The outcomes that take no input are validated only to show nothing crashes.
  void Outcomes() {
    MustValidate("NewFilterOutcomeEvaluationError", NewFilterOutcomeEvaluationError(Text()));
    (void)NewFilterOutcomeNotApplicableForEpoch().Validate();
    (void)NewFilterOutcomeDeferredByRequirement().Validate();
  }

  // Kinds may repeat, which the requirement checks below rely on.
  std::vector<EventKind> Kinds() {
    std::vector<EventKind> kinds;
    const size_t n = in_.Pick(5);
    for (size_t i = 0; i < n; ++i) kinds.push_back(Kind());
    return kinds;
  }

  // Feeds the same channel, kinds, numbers and trigger to all seven requirement constructors, so
  // they are judged on one input.
  void Requirements() {
    const std::string ch = Text();
    const std::vector<EventKind> kinds = Kinds();
    const int64_t a = Int(), b = Int();
    const EventKind trigger = Kind();
    Result<FilterHoldRequirement> reqs[] = {
        NewFilterHoldRequirementNone(ch, kinds),
        NewFilterHoldRequirementRolling(ch, kinds, a),
        NewFilterHoldRequirementRollingWithMaxBuffer(ch, kinds, a, b),
        NewFilterHoldRequirementTerminalGate(ch, kinds, trigger),
        NewFilterHoldRequirementTerminalGateWithMaxBuffer(ch, kinds, trigger, b),
        NewFilterHoldRequirementFragmentGate(ch, kinds, trigger),
        NewFilterHoldRequirementFragmentGateWithMaxBuffer(ch, kinds, trigger, b),
    };
    std::vector<FilterHoldBinding> bindings;
    for (const auto& r : reqs) {
      MustValidate("hold requirement", r);
      if (r.error) continue;
      const std::vector<EventKind> got = r.value.SubscribedKinds();
      // Sorted, unique and equal in count to the input, so any input with a repeated kind has to
      // be refused.
      if (!std::is_sorted(got.begin(), got.end()) || std::adjacent_find(got.begin(), got.end()) != got.end() ||
          got.size() != kinds.size()) {
        Die("hold requirement", "subscribed kinds not the input's, sorted");
      }
      // A rolling window must buffer at least as many runes as it keeps for evidence.
      if (r.value.Mode() == FilterHoldMode::kRollingWindow && r.value.MaxBufferRunes() < r.value.EvidenceRunes()) {
        Die("hold requirement", "rolling buffer below its evidence runes");
      }
      // Each accepted requirement is bound under a fuzzed identifier and a fuzzed flag; refused
      // bindings are left out.
      auto binding = NewFilterHoldBinding(Text(), r.value, in_.Bit());
      if (!binding.error) bindings.push_back(binding.value);
    }
    // Whatever merges must make a tail.
    auto plan = NewEvidencePlan(bindings);
    // Any plan built from the accepted bindings must be taken by NewEvidenceTail.
    if (!plan.error) {
      auto tail = NewEvidenceTail(plan.value);
      if (tail.error) Die("NewEvidenceTail", "compiled plan refused: " + tail.error.Message());
    }
  }

  // Validate of hand-assembled events, any field anywhere.
  void ForgedEvents() {
    // Starts from the chosen kind with no disposition; every other field is then set or left empty
    // by input bits.
    TestPeer::RepOf<NormalizedEvent> rep{.kind = Kind(), .channel = Text(), .timestamp = Time(), .disposition = {}};
    auto disposition = BaseDispositionOf(rep.kind);
    // Usually the kind's base disposition, whose lookup error is ignored; one pick in four is
    // fuzzed text instead.
    rep.disposition = in_.Pick(4) == 0 ? BaseEventDisposition(Text()) : disposition.value;
    rep.status = Int();
    if (in_.Bit()) rep.headers = Headers();
    if (in_.Bit()) rep.textDelta = Text();
    if (in_.Bit()) rep.reasoningDelta = Text();
    if (in_.Bit()) {
      rep.toolCallID = Text();
      rep.toolCallName = Text();
      rep.toolCallArgs = Text();
    }
    rep.terminalSuccess = in_.Bit();
    if (in_.Bit()) rep.externalDesc = Descriptor();
    if (in_.Bit()) rep.failureCauses = Chain();
    NormalizedEvent event = TestPeer::Forge<NormalizedEvent>(rep);
    // The accessors are called whether the event validates or not, to show none crashes.
    const bool valid = !event.Validate();
    (void)event.AsResponseStart();
    (void)event.AsTerminal();
    (void)event.AsProviderError();
    // Only a valid event's clone must validate.
    if (valid) MustValidate("clone", Result<NormalizedEvent>{internal::cloneNormalizedEvent(event), {}});

    // Reuses the forged event's fields, so release and start checks see the same values.
    TestPeer::RepOf<ReleaseEvent> rel{.kind = rep.kind,
                                      .channel = rep.channel,
                                      .timestamp = rep.timestamp,
                                      .textDelta = rep.textDelta,
                                      .reasoningDelta = rep.reasoningDelta,
                                      .toolCallID = rep.toolCallID,
                                      .toolCallName = rep.toolCallName,
                                      .toolCallArgs = rep.toolCallArgs};
    (void)TestPeer::Forge<ReleaseEvent>(rel).Validate();
    TestPeer::RepOf<ResponseStart> start{
        .channel = rep.channel, .status = rep.status, .headers = rep.headers, .timestamp = rep.timestamp};
    (void)TestPeer::Forge<ResponseStart>(start).Validate();
  }

  // Validate of the other values assembled by hand.
  void ForgedValues() {
    (void)TestPeer::Forge<FailureCause>(
        {.stage = Token(), .code = Token(), .consumer = Token(), .filter = Token(), .ruleID = Token()})
        .Validate();
    (void)Descriptor().Validate();
    (void)TestPeer::Forge<TerminalResult>({.channel = Text(),
                                           .success = in_.Bit(),
                                           .err = in_.Bit(),
                                           .externalDesc = in_.Bit() ? std::optional(Descriptor()) : std::nullopt,
                                           .failureCauses = Chain(),
                                           .occurredAt = Time()})
        .Validate();
    (void)TestPeer::Forge<SanitizedEvidence>({.eventKind = Kind(),
                                              .channel = Text(),
                                              .filterRule = Token(),
                                              .outcome = FilterOutcomeKind(Text()),
                                              .descriptorCode = Token(),
                                              .fingerprint = Fingerprint(),
                                              .count = Int(),
                                              .offset = Int(),
                                              .timestamp = Time()})
        .Validate();
    // Forged once and reused inside the intent, so the intent's Validate sees this directive.
    RecoveryDirective directive = TestPeer::Forge<RecoveryDirective>({.kind = RecoveryDirectiveKind(Text()),
                                                                      .requestRef = Token(),
                                                                      .cursor = Int(),
                                                                      .snapshotRef = Token(),
                                                                      .schemaRef = Token(),
                                                                      .patchCode = Token()});
    (void)directive.Validate();
    (void)directive.MatchStrategy(RecoveryStrategy(Text()));
    // The intent's Validate then meets a directive that may be invalid.
    RecoveryIntent intent = TestPeer::Forge<RecoveryIntent>(
        {.strategy = RecoveryStrategy(Text()), .directive = directive, .reason = Token(), .priority = Int()});
    (void)intent.Validate();
    (void)TestPeer::Forge<FilterDecision>({.kind = FilterDecisionKind(Text()),
                                           .consumerID = Token(),
                                           .filterID = Token(),
                                           .ruleID = Token(),
                                           .evidence = BuildEvidence(),
                                           .intent = in_.Bit() ? std::optional(intent) : std::nullopt})
        .Validate();
    (void)TestPeer::Forge<FilterHoldRequirement>({.channel = Text(),
                                                  .mode = FilterHoldMode(Text()),
                                                  .subscribedKinds = Kinds(),
                                                  .evidenceRunes = Int(),
                                                  .triggerKind = Kind(),
                                                  .maxBufferRunes = Int()})
        .Validate();
  }

  // The one reader that every case draws from.
  ByteReader in_;
};

}  // namespace
}  // namespace tidelock::fuzzing

// Always returns 0; a failed check ends the process through Die rather than through the return
// value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tidelock::fuzzing::Values(data, size).Run();
  return 0;
}
