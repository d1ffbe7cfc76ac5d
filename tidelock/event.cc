/*
 * Defines the streamed event values and their checks. A constant table maps each event kind to its
 * base disposition, and validation decides per kind which fields an event may carry, using a
 * bitmask of the fields present. Constructors check only what their arguments can break and build
 * through ValueAccess, so the per-chunk paths skip a full validation. The As accessors check the
 * kind before handing out a payload. A release event is a narrower form that holds only the texts
 * of releasable kinds; makeOwnCopy refills one in place and trims oversized buffers, so reused
 * values keep a bounded capacity.
 */
#include "tidelock/event.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "tidelock/event_internal.h"
#include "tidelock/internal/strings.h"
#include "tidelock/internal/value_access.h"
#include "tidelock/terminal_internal.h"

namespace tidelock {

namespace internal {

namespace {

// One row of the kind table: a kind's name and the text of its base disposition.
struct KindEntry {
  std::string_view kind;
  std::string_view disposition;
};

// Constant data, so usable from any static initializer or thread.
constexpr KindEntry kEventKindDisposition[] = {
    {"response_start", "hold"},
    {"text_delta", "release_candidate"},
    {"reasoning_delta", "release_candidate"},
    {"tool_call_fragment", "release_candidate"},
    {"terminal", "terminal_success_candidate"},
    {"provider_error", "terminal_error_candidate"},
};

// One row per kind, in the order of EventKind::kMembers.
constexpr bool kindsInOrder() {
  // Evaluated by the static_assert below, so a kind added to EventKind without a row here, or rows
  // in another order, fails the build.
  if (std::size(kEventKindDisposition) != std::size(EventKind::kMembers)) return false;
  for (size_t i = 0; i < std::size(EventKind::kMembers); ++i) {
    if (kEventKindDisposition[i].kind != EventKind::kMembers[i]) return false;
  }
  return true;
}
static_assert(kindsInOrder());

// Names a response start may not carry. The entries are lowercase because each name passes through
// LowerHeaderName before the search.
constexpr std::string_view kForbiddenResponseStartHeaders[] = {
    "connection",        "keep-alive", "proxy-authenticate", "proxy-authorization", "proxy-connection", "te", "trailer",
    "transfer-encoding", "upgrade",    "content-length",
};

// Compares in place: String() would copy the kind on every lookup.
const KindEntry* findKind(const EventKind& kind) {
  // Linear scan over the six rows. It returns a pointer into the table, so callers can find the
  // row index by subtraction.
  for (const KindEntry& entry : kEventKindDisposition) {
    if (kind == entry.kind) return &entry;
  }
  return nullptr;
}

Error unknownKind(std::string_view kind) { return Error::New(StrCat("tidelock: unknown event kind: ", kind)); }

// Stops at the first forbidden name in the map's iteration order and reports that name in its
// lowered form.
Error validateHeaderNames(const HeaderMap& headers) {
  for (const auto& [name, value] : headers) {
    std::string lower = LowerHeaderName(name);
    if (std::find(std::begin(kForbiddenResponseStartHeaders), std::end(kForbiddenResponseStartHeaders), lower) !=
        std::end(kForbiddenResponseStartHeaders)) {
      return Error::New(StrCat("tidelock: response start header is forbidden: ", lower));
    }
  }
  return Error();
}

}  // namespace

// An absent header map passes; only a present map is scanned.
Error validateResponseStartHeaders(const std::optional<HeaderMap>& headers) {
  return headers ? validateHeaderNames(*headers) : Error();
}

}  // namespace internal

using internal::StrCat;
using internal::ValueAccess;

// Membership is checked without building text; the kind's text is built only for the refusal.
Error EventKind::Validate() const {
  if (internal::IsMember(*this)) return Error();
  return internal::unknownKind(String());
}

// Finds the kind's row, then returns the prebuilt disposition at the same index. For example,
// text_delta is row 1, so it yields the second value, built from release_candidate.
Result<BaseEventDisposition> BaseDispositionOf(const EventKind& kind) {
  const internal::KindEntry* entry = internal::findKind(kind);
  if (entry == nullptr) return {{}, internal::unknownKind(kind.String())};
  // Built once on first use: a fresh value would allocate its text for every event.
  static const std::vector<BaseEventDisposition>* const dispositions = [] {
    // Allocated and never freed, so the vector is never destroyed and stays usable during static
    // destruction.
    auto* values = new std::vector<BaseEventDisposition>;
    for (const internal::KindEntry& e : internal::kEventKindDisposition) {
      values->emplace_back(std::string(e.disposition));
    }
    return values;
  }();
  // Pointer difference gives the row index, and the vector was filled in table order, so index 5
  // (provider_error) maps to terminal_error_candidate.
  return {(*dispositions)[static_cast<size_t>(entry - std::begin(internal::kEventKindDisposition))], Error()};
}

namespace {

// Inclusive bounds: 100 and 599 pass, while 99 and 600 fail.
bool statusInRange(int64_t status) { return status >= 100 && status <= 599; }

// The checks a response start and a response-start event share; `subject`
// begins every text, e.g. "tidelock: response start event".
Error checkResponseHead(std::string_view subject, std::string_view channel, int64_t status, Instant ts,
                        const HeaderMap* headers) {
  // The checks run in this order and the first fault wins, so an empty channel is reported even
  // when the status is also out of range.
  if (channel.empty()) return Error::New(StrCat(subject, " channel is required"));
  if (!statusInRange(status)) return Error::New(StrCat(subject, " status must be between 100 and 599"));
  if (!IsSet(ts)) return Error::New(StrCat(subject, " timestamp is required"));
  // A null pointer means there is no map to check.
  return headers ? internal::validateHeaderNames(*headers) : Error();
}

constexpr std::string_view kResponseStart = "tidelock: response start";

}  // namespace

Error ResponseStart::Validate() const {
  // Passes the stored headers' address only when they are present, so an absent map is not
  // checked.
  return checkResponseHead(kResponseStart, rep_.channel, rep_.status, rep_.timestamp,
                           rep_.headers ? &*rep_.headers : nullptr);
}

Result<ResponseStart> NewResponseStart(std::string_view channel, int64_t status, const HeaderMap& headers, Instant ts) {
  // Validates before building, so a returned response start needs no later check; on refusal the
  // value is default-constructed.
  if (Error err = checkResponseHead(kResponseStart, channel, status, ts, &headers)) return {{}, err};
  return {ValueAccess::Make<ResponseStart>({
              .channel = std::string(channel),
              .status = status,
              .headers = headers,
              .timestamp = ts,
          }),
          Error()};
}

namespace {

using EventRep = ValueAccess::RepOf<NormalizedEvent>;

// The fields a kind may own; every other one must be absent.
enum Field : unsigned {
  // One bit per field group. The three tool-call strings share kTool, so any one of them marks the
  // group present.
  kStatus = 1u << 0,
  kHeaders = 1u << 1,
  kText = 1u << 2,
  kReasoning = 1u << 3,
  kTool = 1u << 4,
  kTerminalFlag = 1u << 5,
  kDesc = 1u << 6,
  kCauses = 1u << 7,
};

// Pairs a field bit with the refusal suffix appended to the event's subject.
struct FieldRule {
  Field field;
  const char* forbidden;
};

// In the order the faults are reported.
constexpr FieldRule kFieldRules[] = {
    {kStatus, " must not have response start status"},
    {kHeaders, " must not have response start headers"},
    {kText, " must not have text delta"},
    {kReasoning, " must not have reasoning delta"},
    {kTool, " must not have tool call fragment"},
    {kTerminalFlag, " must not be terminal"},
    {kDesc, " must not have external descriptor"},
    {kCauses, " must not have failure causes"},
};

// A zero status counts as absent, so an event of another kind with status 0 passes, while any
// nonzero status is foreign to it.
unsigned presentFields(const EventRep& r) {
  unsigned present = 0;
  if (r.status != 0) present |= kStatus;
  if (r.headers.has_value()) present |= kHeaders;
  if (!r.textDelta.empty()) present |= kText;
  if (!r.reasoningDelta.empty()) present |= kReasoning;
  if (!r.toolCallID.empty() || !r.toolCallName.empty() || !r.toolCallArgs.empty()) present |= kTool;
  if (r.terminalSuccess) present |= kTerminalFlag;
  if (r.externalDesc.has_value()) present |= kDesc;
  if (r.failureCauses.Len() > 0) present |= kCauses;
  return present;
}

// Every event is checked on each batch it joins, so the fields are read in
// one pass and the rule table is walked only for a fault.
Error checkForeignFields(std::string_view subject, const EventRep& rep, unsigned own) {
  // Fields present but not owned by the kind. For a text delta, own is kText, so a set terminal
  // flag leaves kTerminalFlag in foreign.
  const unsigned foreign = presentFields(rep) & ~own;
  if (foreign == 0) return Error();
  // Reports only the first foreign field in table order; for example, with both headers and text
  // foreign, the headers message is given.
  for (const FieldRule& rule : kFieldRules) {
    if ((foreign & rule.field) != 0) return Error::New(StrCat(subject, rule.forbidden));
  }
  return Error();
}

constexpr std::string_view kResponseStartEvent = "tidelock: response start event";
constexpr std::string_view kTextDeltaEvent = "tidelock: text delta event";
constexpr std::string_view kReasoningDeltaEvent = "tidelock: reasoning delta event";
constexpr std::string_view kToolCallFragmentEvent = "tidelock: tool call fragment event";
constexpr std::string_view kTerminalEvent = "tidelock: terminal event";
constexpr std::string_view kProviderErrorEvent = "tidelock: provider error event";

// Each kind's branch checks its required payload first, then that nothing outside its own bits is
// set. The kind must already be known as a member, because any kind not matched above falls
// through to the provider_error rules.
Error validateKindFields(const EventRep& rep) {
  const EventKind& kind = rep.kind;
  if (kind == EventKind::kResponseStart) {
    if (!statusInRange(rep.status)) {
      return Error::New(StrCat(kResponseStartEvent, " status must be between 100 and 599"));
    }
    if (Error err = internal::validateResponseStartHeaders(rep.headers)) return err;
    // A response start owns both status and headers. The status was range-checked above, so a
    // status of 0 cannot pass as absent.
    return checkForeignFields(kResponseStartEvent, rep, kStatus | kHeaders);
  }
  if (kind == EventKind::kTextDelta) {
    if (rep.textDelta.empty()) return Error::New(StrCat(kTextDeltaEvent, " requires content"));
    return checkForeignFields(kTextDeltaEvent, rep, kText);
  }
  if (kind == EventKind::kReasoningDelta) {
    if (rep.reasoningDelta.empty()) return Error::New(StrCat(kReasoningDeltaEvent, " requires content"));
    return checkForeignFields(kReasoningDeltaEvent, rep, kReasoning);
  }
  if (kind == EventKind::kToolCallFragment) {
    if (rep.toolCallID.empty()) return Error::New(StrCat(kToolCallFragmentEvent, " requires id"));
    if (rep.toolCallName.empty()) return Error::New(StrCat(kToolCallFragmentEvent, " requires name"));
    if (rep.toolCallArgs.empty()) return Error::New(StrCat(kToolCallFragmentEvent, " requires arguments"));
    // All three tool strings must be non-empty, and they share the single kTool bit.
    return checkForeignFields(kToolCallFragmentEvent, rep, kTool);
  }
  if (kind == EventKind::kTerminal) {
    if (!rep.terminalSuccess) return Error::New(StrCat(kTerminalEvent, " must be success"));
    return checkForeignFields(kTerminalEvent, rep, kTerminalFlag);
  }
  // provider_error: the only kind left once the kind is known.
  if (!rep.externalDesc) return Error::New(StrCat(kProviderErrorEvent, " requires external descriptor"));
  if (rep.terminalSuccess) return Error::New(StrCat(kProviderErrorEvent, " must not be success"));
  if (Error err = checkForeignFields(kProviderErrorEvent, rep, kTerminalFlag | kDesc | kCauses)) return err;
  // The descriptor's own refusal is wrapped with this subject, so the caller sees which event
  // failed.
  if (Error err = rep.externalDesc->Validate()) {
    return Error::New(StrCat(kProviderErrorEvent, " external descriptor: ", err.Message()));
  }
  return internal::validateHeldCauses(kProviderErrorEvent, rep.failureCauses);
}

}  // namespace

Error NormalizedEvent::validateFields() const {
  // Events are checked on each batch they join; a pass holds for every copy.
  return rep_.ValidateOnce([](const Rep& rep) -> Error {
    // An empty kind is refused with its own message, before the table lookup would call it
    // unknown.
    if (rep.kind == std::string_view()) return Error::New("tidelock: normalized event kind is required");
    // One lookup serves the kind's check and the disposition's, with no text built.
    const internal::KindEntry* entry = internal::findKind(rep.kind);
    if (entry == nullptr) return internal::unknownKind(rep.kind.String());
    if (rep.channel.empty()) return Error::New("tidelock: normalized event channel is required");
    if (!IsSet(rep.timestamp)) return Error::New("tidelock: normalized event timestamp is required");
    // The disposition must equal the table's value for the kind; for example, a terminal event
    // carrying release_candidate fails here.
    if (!(rep.disposition == entry->disposition)) {
      return Error::New("tidelock: normalized event disposition does not match kind");
    }
    // Runs only when the common checks pass, so the per-kind rules can rely on a known kind.
    return validateKindFields(rep);
  });
}

namespace {

// The kinds are fixed here, so the table lookup cannot fail.
BaseEventDisposition dispositionOf(const EventKind& kind) { return BaseDispositionOf(kind).value; }

// The refusal of an event made without a channel or a timestamp, built out
// of line so that the check below inlines into the constructors, which run
// for every streamed chunk.
[[gnu::noinline]] Error errNoChannelOrTime(std::string_view subject, std::string_view channel) {
  // The channel is checked first, so when both are missing the channel message is given.
  if (channel.empty()) return Error::New(StrCat(subject, " channel is required"));
  return Error::New(StrCat(subject, " timestamp is required"));
}

Error checkChannelAndTime(std::string_view subject, std::string_view channel, Instant ts) {
  if (channel.empty() || !IsSet(ts)) return errNoChannelOrTime(subject, channel);
  return Error();
}

}  // namespace

Result<NormalizedEvent> NewResponseStartEvent(std::string_view channel, int64_t status, const HeaderMap& headers,
                                              Instant ts) {
  // The full head check runs here because status and headers come from the caller.
  if (Error err = checkResponseHead(kResponseStartEvent, channel, status, ts, &headers)) return {{}, err};
  return {ValueAccess::Make<NormalizedEvent>({
              .kind = EventKind::kResponseStart,
              .channel = std::string(channel),
              .timestamp = ts,
              .disposition = dispositionOf(EventKind::kResponseStart),
              .status = status,
              .headers = headers,
          }),
          Error()};
}

namespace {

// A text or reasoning delta. Validate could find only an empty payload wrong
// in a value built here, and these constructors run once per streamed chunk.
Result<NormalizedEvent> newContentDelta(std::string_view subject, const EventKind& kind, std::string_view channel,
                                        std::string_view content, Instant ts) {
  if (Error err = checkChannelAndTime(subject, channel, ts)) return {{}, err};
  if (content.empty()) return {{}, Error::New(StrCat(subject, " requires content"))};
  // The two callers pass only the text and reasoning kinds, so false means reasoning.
  const bool text = kind == EventKind::kTextDelta;
  return {ValueAccess::BuildValid<NormalizedEvent>([&](EventRep& rep) {
            rep.kind = kind;
            // Built and moved in: a string's assign takes its general path.
            rep.channel = std::string(channel);
            rep.timestamp = ts;
            // Set directly rather than through the table; both delta kinds map to
            // release_candidate there.
            rep.disposition = BaseEventDisposition::kReleaseCandidate;
            (text ? rep.textDelta : rep.reasoningDelta) = std::string(content);
          }),
          Error()};
}

}  // namespace

Result<NormalizedEvent> NewTextDeltaEvent(std::string_view channel, std::string_view text, Instant ts) {
  return newContentDelta(kTextDeltaEvent, EventKind::kTextDelta, channel, text, ts);
}

Result<NormalizedEvent> NewReasoningDeltaEvent(std::string_view channel, std::string_view reasoning, Instant ts) {
  return newContentDelta(kReasoningDeltaEvent, EventKind::kReasoningDelta, channel, reasoning, ts);
}

Result<NormalizedEvent> NewToolCallFragmentEvent(std::string_view channel, std::string_view toolCallID,
                                                 std::string_view toolCallName, std::string_view toolCallArgs,
                                                 Instant ts) {
  // The tool call arguments are not checked here, before the build; the built value is handed to
  // internal::Validated.
  if (channel.empty()) return {{}, Error::New(StrCat(kToolCallFragmentEvent, " channel is required"))};
  if (toolCallID.empty()) return {{}, Error::New(StrCat(kToolCallFragmentEvent, " id is required"))};
  if (toolCallName.empty()) return {{}, Error::New(StrCat(kToolCallFragmentEvent, " name is required"))};
  if (!IsSet(ts)) return {{}, Error::New(StrCat(kToolCallFragmentEvent, " timestamp is required"))};
  return internal::Validated(ValueAccess::Make<NormalizedEvent>({
      .kind = EventKind::kToolCallFragment,
      .channel = std::string(channel),
      .timestamp = ts,
      .disposition = dispositionOf(EventKind::kToolCallFragment),
      .toolCallID = std::string(toolCallID),
      .toolCallName = std::string(toolCallName),
      .toolCallArgs = std::string(toolCallArgs),
  }));
}

Result<NormalizedEvent> NewTerminalEvent(std::string_view channel, Instant ts) {
  if (Error err = checkChannelAndTime(kTerminalEvent, channel, ts)) return {{}, err};
  return {ValueAccess::BuildValid<NormalizedEvent>([&](EventRep& rep) {
            rep.kind = EventKind::kTerminal;
            rep.channel.assign(channel);
            rep.timestamp = ts;
            rep.disposition = dispositionOf(EventKind::kTerminal);
            // validateKindFields refuses a terminal event without this flag.
            rep.terminalSuccess = true;
          }),
          Error()};
}

Result<NormalizedEvent> NewProviderErrorEvent(std::string_view channel, const ExternalDescriptor& desc,
                                              const FailureCauseChain& causes, Instant ts) {
  if (Error err = checkChannelAndTime(kProviderErrorEvent, channel, ts)) return {{}, err};
  // The descriptor's refusal is returned as given, without this constructor's subject in front.
  if (Error err = desc.Validate()) return {{}, err};
  if (Error err = internal::validateHeldCauses(kProviderErrorEvent, causes)) return {{}, err};
  return {ValueAccess::Make<NormalizedEvent>({
              .kind = EventKind::kProviderError,
              .channel = std::string(channel),
              .timestamp = ts,
              .disposition = dispositionOf(EventKind::kProviderError),
              .externalDesc = desc,
              .failureCauses = causes.Copy(),
          }),
          Error()};
}

namespace {

// Gives, for example, "tidelock: event is not text_delta".
Error notKind(std::string_view subject, const EventKind& kind) {
  return Error::New(StrCat("tidelock: ", subject, " is not ", kind.String()));
}

// The text payload of a content kind; `subject` names the value in the refusal.
Result<std::string> textView(std::string_view subject, const EventKind& kind, const EventKind& want,
                             const std::string& text) {
  // A copy of the payload is returned only when the kind matches; otherwise the result carries the
  // not-kind refusal.
  if (kind != want) return {{}, notKind(subject, want)};
  return {text, Error()};
}

template <class Rep>
Result<ToolCall> toolCallView(std::string_view subject, const Rep& rep) {
  // The three tool strings are copied into a ToolCall only when the kind is tool_call_fragment.
  if (rep.kind != EventKind::kToolCallFragment) return {{}, notKind(subject, EventKind::kToolCallFragment)};
  return {ToolCall{.ID = rep.toolCallID, .Name = rep.toolCallName, .Arguments = rep.toolCallArgs}, Error()};
}

}  // namespace

Result<ResponseStart> NormalizedEvent::AsResponseStart() const {
  // Rebuilds a standalone response start from the event's head fields, copying the optional
  // headers as they are.
  if (rep_->kind != EventKind::kResponseStart) return {{}, notKind("event", EventKind::kResponseStart)};
  return {ValueAccess::Make<ResponseStart>({
              .channel = rep_->channel,
              .status = rep_->status,
              .headers = rep_->headers,
              .timestamp = rep_->timestamp,
          }),
          Error()};
}

Result<std::string> NormalizedEvent::AsTextDelta() const {
  return textView("event", rep_->kind, EventKind::kTextDelta, rep_->textDelta);
}

Result<std::string> NormalizedEvent::AsReasoningDelta() const {
  return textView("event", rep_->kind, EventKind::kReasoningDelta, rep_->reasoningDelta);
}

Result<ToolCall> NormalizedEvent::AsToolCallFragment() const { return toolCallView("event", *rep_); }

Result<TerminalResult> NormalizedEvent::AsTerminal() const {
  if (rep_->kind != EventKind::kTerminal) return {{}, notKind("event", EventKind::kTerminal)};
  // Delegates to the terminal-result constructor, whose own checks decide the result.
  return NewSuccessTerminalResult(rep_->channel, rep_->timestamp);
}

Result<TerminalResult> NormalizedEvent::AsProviderError() const {
  if (rep_->kind != EventKind::kProviderError) return {{}, notKind("event", EventKind::kProviderError)};
  // Guards the dereference below, since the value may not have passed validateFields.
  if (!rep_->externalDesc) return {{}, Error::New(StrCat(kProviderErrorEvent, " requires external descriptor"))};
  return NewErrorTerminalResult(rep_->channel, *rep_->externalDesc, rep_->failureCauses.Copy(), rep_->timestamp);
}

namespace {

// Shared by Validate and the constructors, which check only this.
constexpr std::string_view kReleaseTextEmpty = "tidelock: release event text_delta requires content";
constexpr std::string_view kReleaseReasoningEmpty = "tidelock: release event reasoning_delta requires content";

}  // namespace

namespace {

// Empties text and gives back its buffer. Out of line: it is rare.
[[gnu::noinline]] void dropBuffer(std::string& text) {
  // clear alone keeps the capacity; shrink_to_fit then asks for it to be released, which the
  // standard leaves non-binding.
  text.clear();
  text.shrink_to_fit();
}

// Sets every field of `into` from a held event's or a release form's fields,
// which have the release form's members under the same names.
template <class F>
void putReleaseFields(const F& from, ValueAccess::RepOf<ReleaseEvent>& into) {
  const auto put = [](std::string& to, const std::string& text) {
    // A kind carries one or three of the five texts; the others stay empty
    // and need no call.
    if (text.empty() && to.empty()) return;
    // A buffer much larger than the new text goes, so that one long event
    // does not leave its size in every buffer it passed through.
    constexpr size_t kSlack = 64;
    // For example, a 1000-byte buffer receiving 10 bytes exceeds 2*10+64=84, so it is released;
    // receiving 500 bytes, 1000 is not above 1064, so it is kept.
    if (to.capacity() > 2 * text.size() + kSlack) [[unlikely]]
      dropBuffer(to);
    // Assignment reuses the remaining capacity when it is enough.
    to = text;
  };
  // Every field is refreshed, so an empty source text clears the old one and no payload from a
  // previous kind stays behind.
  into.kind = from.kind;
  put(into.channel, from.channel);
  into.timestamp = from.timestamp;
  put(into.textDelta, from.textDelta);
  put(into.reasoningDelta, from.reasoningDelta);
  put(into.toolCallID, from.toolCallID);
  put(into.toolCallName, from.toolCallName);
  put(into.toolCallArgs, from.toolCallArgs);
}

}  // namespace

// Refills out from a held normalized event and reuses out's buffers; fields that only a normalized
// event has are not copied.
void ReleaseEvent::makeOwnCopy(ReleaseEvent& out, const NormalizedEvent& held) {
  putReleaseFields(*held.rep_, out.rep_);
}

void ReleaseEvent::makeOwnCopy(ReleaseEvent& out, const ReleaseEvent& from) {
  // Self-copy is skipped, because putting a field onto itself could first drop the oversized
  // buffer and then assign from the now-empty source.
  if (&out != &from) putReleaseFields(from.rep_, out.rep_);
}

namespace {

template <class Fields>
Error validateReleaseFields(const Fields& r) {
  // Unlike NormalizedEvent's check, this one is not cached and runs on every call.
  if (r.kind == std::string_view()) return Error::New("tidelock: release event kind is required");
  if (Error err = r.kind.Validate()) return err;
  if (r.channel.empty()) return Error::New("tidelock: release event channel is required");
  if (!IsSet(r.timestamp)) return Error::New("tidelock: release event timestamp is required");
  const bool hasText = !r.textDelta.empty();
  const bool hasReasoning = !r.reasoningDelta.empty();
  // Any of the three tool strings marks tool call data present, so one stray name is enough.
  const bool hasToolCall = !r.toolCallID.empty() || !r.toolCallName.empty() || !r.toolCallArgs.empty();
  if (r.kind == EventKind::kTextDelta) {
    if (!hasText) return Error::New(std::string(kReleaseTextEmpty));
    if (hasReasoning) return Error::New("tidelock: release event text_delta must not have reasoning content");
    if (hasToolCall) return Error::New("tidelock: release event text_delta must not have tool call data");
    return Error();
  }
  if (r.kind == EventKind::kReasoningDelta) {
    if (!hasReasoning) return Error::New(std::string(kReleaseReasoningEmpty));
    if (hasText) return Error::New("tidelock: release event reasoning_delta must not have text content");
    if (hasToolCall) return Error::New("tidelock: release event reasoning_delta must not have tool call data");
    return Error();
  }
  if (r.kind == EventKind::kToolCallFragment) {
    if (r.toolCallID.empty()) return Error::New("tidelock: release event tool_call_fragment requires id");
    if (r.toolCallName.empty()) return Error::New("tidelock: release event tool_call_fragment requires name");
    if (r.toolCallArgs.empty()) return Error::New("tidelock: release event tool_call_fragment requires arguments");
    if (hasText) return Error::New("tidelock: release event tool_call_fragment must not have text content");
    if (hasReasoning) {
      return Error::New("tidelock: release event tool_call_fragment must not have reasoning content");
    }
    return Error();
  }
  // Response start, terminal and provider error kinds pass the membership check but are refused
  // here.
  return Error::New("tidelock: release event kind is not releasable");
}

}  // namespace

Error ReleaseEvent::Validate() const { return validateReleaseFields(rep_); }

namespace {

constexpr std::string_view kReleaseEvent = "tidelock: release event";

// As newContentDelta, for the release form: only an empty payload is left
// for Validate to refuse, with the text it would give.
Result<ReleaseEvent> newReleaseDelta(const EventKind& kind, std::string_view empty, std::string_view channel,
                                     std::string_view content, Instant ts) {
  // Refusals carry the generic release-event subject rather than the kind.
  if (Error err = checkChannelAndTime(kReleaseEvent, channel, ts)) return {{}, err};
  // Uses the same text validateReleaseFields gives, so both paths report an empty payload alike.
  if (content.empty()) return {{}, Error::New(std::string(empty))};
  // The other payload is left empty, which the cross-field checks in validation require.
  const bool text = kind == EventKind::kTextDelta;
  return {ValueAccess::Make<ReleaseEvent>({
              .kind = kind,
              .channel = std::string(channel),
              .timestamp = ts,
              .textDelta = text ? std::string(content) : std::string(),
              .reasoningDelta = text ? std::string() : std::string(content),
          }),
          Error()};
}

}  // namespace

Result<ReleaseEvent> NewReleaseTextDeltaEvent(std::string_view channel, std::string_view text, Instant ts) {
  return newReleaseDelta(EventKind::kTextDelta, kReleaseTextEmpty, channel, text, ts);
}

Result<ReleaseEvent> NewReleaseReasoningDeltaEvent(std::string_view channel, std::string_view reasoning, Instant ts) {
  return newReleaseDelta(EventKind::kReasoningDelta, kReleaseReasoningEmpty, channel, reasoning, ts);
}

Result<ReleaseEvent> NewReleaseToolCallFragmentEvent(std::string_view channel, std::string_view toolCallID,
                                                     std::string_view toolCallName, std::string_view toolCallArgs,
                                                     Instant ts) {
  // As for the normalized form, the arguments are not checked before the build; the value goes
  // through internal::Validated.
  if (channel.empty()) return {{}, Error::New(StrCat(kReleaseEvent, " channel is required"))};
  if (toolCallID.empty()) return {{}, Error::New(StrCat(kReleaseEvent, " tool call id is required"))};
  if (toolCallName.empty()) return {{}, Error::New(StrCat(kReleaseEvent, " tool call name is required"))};
  if (!IsSet(ts)) return {{}, Error::New(StrCat(kReleaseEvent, " timestamp is required"))};
  return internal::Validated(ValueAccess::Make<ReleaseEvent>({
      .kind = EventKind::kToolCallFragment,
      .channel = std::string(channel),
      .timestamp = ts,
      .toolCallID = std::string(toolCallID),
      .toolCallName = std::string(toolCallName),
      .toolCallArgs = std::string(toolCallArgs),
  }));
}

Result<std::string> ReleaseEvent::AsTextDelta() const {
  return textView("release event", rep_.kind, EventKind::kTextDelta, rep_.textDelta);
}

Result<std::string> ReleaseEvent::AsReasoningDelta() const {
  return textView("release event", rep_.kind, EventKind::kReasoningDelta, rep_.reasoningDelta);
}

Result<ToolCall> ReleaseEvent::AsToolCallFragment() const { return toolCallView("release event", rep_); }

}  // namespace tidelock
