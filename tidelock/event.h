// Normalized provider events, response starts and release events.
#ifndef TIDELOCK_EVENT_H_
#define TIDELOCK_EVENT_H_

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tidelock/error.h"
#include "tidelock/instant.h"
#include "tidelock/internal/shared_rep.h"
#include "tidelock/internal/test_peer_fwd.h"
#include "tidelock/terminal.h"

namespace tidelock {

// Header name to value; names are kept as the caller wrote them.
using HeaderMap = std::map<std::string, std::string>;

// The kind of a normalized event. Holds any text, so that values outside the
// set can be represented and refused.
class EventKind : public internal::ClosedText<EventKind> {
 public:
  // Every member, in order.
  static constexpr std::string_view kMembers[] = {
      "response_start", "text_delta", "reasoning_delta", "tool_call_fragment", "terminal", "provider_error",
  };
  static const EventKind kResponseStart;
  static const EventKind kTextDelta;
  static const EventKind kReasoningDelta;
  static const EventKind kToolCallFragment;
  static const EventKind kTerminal;
  static const EventKind kProviderError;

  EventKind() = default;
  explicit EventKind(std::string value) : ClosedText(std::move(value)) {}
  [[nodiscard]] Error Validate() const;
};

inline const EventKind EventKind::kResponseStart{"response_start"};
inline const EventKind EventKind::kTextDelta{"text_delta"};
inline const EventKind EventKind::kReasoningDelta{"reasoning_delta"};
inline const EventKind EventKind::kToolCallFragment{"tool_call_fragment"};
inline const EventKind EventKind::kTerminal{"terminal"};
inline const EventKind EventKind::kProviderError{"provider_error"};

// What an event's kind implies for release.
class BaseEventDisposition : public internal::ClosedText<BaseEventDisposition> {
 public:
  // Every member, in order.
  static constexpr std::string_view kMembers[] = {
      "hold",
      "release_candidate",
      "terminal_success_candidate",
      "terminal_error_candidate",
  };
  static const BaseEventDisposition kHold;
  static const BaseEventDisposition kReleaseCandidate;
  static const BaseEventDisposition kTerminalSuccessCandidate;
  static const BaseEventDisposition kTerminalErrorCandidate;

  BaseEventDisposition() = default;
  explicit BaseEventDisposition(std::string value) : ClosedText(std::move(value)) {}
};

inline const BaseEventDisposition BaseEventDisposition::kHold{"hold"};
inline const BaseEventDisposition BaseEventDisposition::kReleaseCandidate{"release_candidate"};
inline const BaseEventDisposition BaseEventDisposition::kTerminalSuccessCandidate{"terminal_success_candidate"};
inline const BaseEventDisposition BaseEventDisposition::kTerminalErrorCandidate{"terminal_error_candidate"};

[[nodiscard]] Result<BaseEventDisposition> BaseDispositionOf(const EventKind& kind);

// The payload of a tool-call fragment.
struct ToolCall {
  std::string ID{};
  std::string Name{};
  std::string Arguments{};

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// The staged response head, held back from the client until the first release.
class ResponseStart {
 public:
  ResponseStart() = default;

  std::string Channel() const { return rep_.channel; }
  int64_t Status() const { return rep_.status; }
  // A fresh copy; absent only if the stored map is absent.
  std::optional<HeaderMap> Headers() const { return rep_.headers; }
  Instant Timestamp() const { return rep_.timestamp; }
  [[nodiscard]] Error Validate() const;

 private:
  struct Rep {
    std::string channel{};
    int64_t status = 0;
    std::optional<HeaderMap> headers{};
    Instant timestamp{};
  };

  friend struct internal::TestPeer;
  friend struct internal::ValueAccess;
  Rep rep_;
};

// Refuses, first fault wins, an empty channel, a status outside 100 to 599,
// an unset timestamp and a hop-by-hop or framing header in any letter case.
// The start owns a copy of headers; "no map" is an empty one ({} or
// std::nullopt). The empty start on error.
[[nodiscard]] Result<ResponseStart> NewResponseStart(std::string_view channel, int64_t status, const HeaderMap& headers,
                                                     Instant ts);
[[nodiscard]] inline Result<ResponseStart> NewResponseStart(std::string_view channel, int64_t status, std::nullopt_t,
                                                            Instant ts) {
  return NewResponseStart(channel, status, HeaderMap{}, ts);
}

// One normalized provider event of any kind; which fields a kind carries is
// fixed per kind and checked by Validate.
class NormalizedEvent {
 public:
  NormalizedEvent() = default;

  EventKind Kind() const { return rep_->kind; }
  std::string Channel() const { return rep_->channel; }
  Instant Timestamp() const { return rep_->timestamp; }
  BaseEventDisposition Disposition() const { return rep_->disposition; }
  // A copy of a checked event is known good without a call: batches and the
  // tail check every event they take.
  [[nodiscard]] Error Validate() const { return rep_.KnownValid() ? Error() : validateFields(); }

  // Views of the payload; each refuses an event of another kind. AsTerminal
  // and AsProviderError give the result that ends the stream: a terminal's
  // success for the releaser's ReleaseTerminalEpoch, a provider error's
  // error for FailPending.
  [[nodiscard]] Result<ResponseStart> AsResponseStart() const;
  [[nodiscard]] Result<std::string> AsTextDelta() const;
  [[nodiscard]] Result<std::string> AsReasoningDelta() const;
  [[nodiscard]] Result<ToolCall> AsToolCallFragment() const;
  [[nodiscard]] Result<TerminalResult> AsTerminal() const;
  [[nodiscard]] Result<TerminalResult> AsProviderError() const;

 private:
  struct Rep {
    EventKind kind{};
    std::string channel{};
    Instant timestamp{};
    BaseEventDisposition disposition{};
    int64_t status = 0;
    // Present counts as present even when empty.
    std::optional<HeaderMap> headers{};
    std::string textDelta{};
    std::string reasoningDelta{};
    std::string toolCallID{};
    std::string toolCallName{};
    std::string toolCallArgs{};
    bool terminalSuccess = false;
    std::optional<ExternalDescriptor> externalDesc{};
    FailureCauseChain failureCauses{};
  };

  friend struct internal::TestPeer;
  friend struct internal::ValueAccess;
  friend class ReleaseEvent;
  [[nodiscard]] Error validateFields() const;
  // Shared by copies: an event joins every batch that holds it.
  internal::SharedRep<Rep> rep_;
};

// As NewResponseStart, with the same checks in the same order: the event owns
// a copy of headers, empty when none are given.
[[nodiscard]] Result<NormalizedEvent> NewResponseStartEvent(std::string_view channel, int64_t status,
                                                            const HeaderMap& headers, Instant ts);
[[nodiscard]] inline Result<NormalizedEvent> NewResponseStartEvent(std::string_view channel, int64_t status,
                                                                   std::nullopt_t, Instant ts) {
  return NewResponseStartEvent(channel, status, HeaderMap{}, ts);
}

// The other kinds' constructors refuse, first fault wins, an empty channel,
// an unset timestamp and then what their kind lacks: a delta empty content;
// a provider error a descriptor that fails its Validate (whose error comes
// back) and a chain of more than four causes or with an invalid one. A
// tool-call fragment checks channel, id, name, timestamp, then non-empty
// arguments. A terminal event is always a success. Text is not checked for
// UTF-8 here (the tail does). The event owns copies of its payload, shared
// by its own copies; the empty event on error.
[[nodiscard]] Result<NormalizedEvent> NewTextDeltaEvent(std::string_view channel, std::string_view text, Instant ts);
[[nodiscard]] Result<NormalizedEvent> NewReasoningDeltaEvent(std::string_view channel, std::string_view reasoning,
                                                             Instant ts);
[[nodiscard]] Result<NormalizedEvent> NewToolCallFragmentEvent(std::string_view channel, std::string_view toolCallID,
                                                               std::string_view toolCallName,
                                                               std::string_view toolCallArgs, Instant ts);
[[nodiscard]] Result<NormalizedEvent> NewTerminalEvent(std::string_view channel, Instant ts);
[[nodiscard]] Result<NormalizedEvent> NewProviderErrorEvent(std::string_view channel, const ExternalDescriptor& desc,
                                                            const FailureCauseChain& causes, Instant ts);

// What the release sink receives: one piece of content of one channel.
class ReleaseEvent {
 public:
  ReleaseEvent() = default;

  EventKind Kind() const { return rep_.kind; }
  std::string Channel() const { return rep_.channel; }
  Instant Timestamp() const { return rep_.timestamp; }
  [[nodiscard]] Error Validate() const;

  [[nodiscard]] Result<std::string> AsTextDelta() const;
  [[nodiscard]] Result<std::string> AsReasoningDelta() const;
  [[nodiscard]] Result<ToolCall> AsToolCallFragment() const;

 private:
  struct Rep {
    EventKind kind{};
    std::string channel{};
    Instant timestamp{};
    std::string textDelta{};
    std::string reasoningDelta{};
    std::string toolCallID{};
    std::string toolCallName{};
    std::string toolCallArgs{};
  };

  friend struct internal::TestPeer;
  friend struct internal::ValueAccess;

  // `out` becomes the release form of a held event (whose kind has one and
  // whose payload is set), or a copy of `from`, written into the buffers
  // `out` already has: the tail and the boundary reuse their release events.
  static void makeOwnCopy(ReleaseEvent& out, const NormalizedEvent& held);
  static void makeOwnCopy(ReleaseEvent& out, const ReleaseEvent& from);

  Rep rep_;
};

// Refuse an empty channel, an unset timestamp and empty content, in that
// order; a tool-call fragment checks channel, id, name, timestamp, then
// non-empty arguments. The event owns copies of its texts; the empty event
// on error. A host sends an event that the tail let pass unheld this way,
// through the boundary's ReleaseSafe.
[[nodiscard]] Result<ReleaseEvent> NewReleaseTextDeltaEvent(std::string_view channel, std::string_view text,
                                                            Instant ts);
[[nodiscard]] Result<ReleaseEvent> NewReleaseReasoningDeltaEvent(std::string_view channel, std::string_view reasoning,
                                                                 Instant ts);
[[nodiscard]] Result<ReleaseEvent> NewReleaseToolCallFragmentEvent(std::string_view channel,
                                                                   std::string_view toolCallID,
                                                                   std::string_view toolCallName,
                                                                   std::string_view toolCallArgs, Instant ts);

}  // namespace tidelock

#endif  // TIDELOCK_EVENT_H_
