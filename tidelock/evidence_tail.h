// Hold requirements, the evidence plan that merges them per channel, and the
// evidence tail that holds a response's events until they are judged and
// released.
#ifndef TIDELOCK_EVIDENCE_TAIL_H_
#define TIDELOCK_EVIDENCE_TAIL_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tidelock/error.h"
#include "tidelock/event.h"
#include "tidelock/instant.h"
#include "tidelock/internal/closed_text.h"
#include "tidelock/internal/test_peer_fwd.h"
#include "tidelock/terminal.h"

namespace tidelock {

namespace internal {
struct ValueAccess;
}  // namespace internal

// How a filter's evidence is held on its channel.
class FilterHoldMode : public internal::ClosedText<FilterHoldMode> {
 public:
  // Every member, in order.
  static constexpr std::string_view kMembers[] = {"none", "rolling_window", "fragment_gate", "terminal_gate"};
  static const FilterHoldMode kNone;
  static const FilterHoldMode kRollingWindow;
  static const FilterHoldMode kFragmentGate;
  static const FilterHoldMode kTerminalGate;

  FilterHoldMode() = default;
  // Implicit, unlike the other sets: forged requirements name their mode by its text.
  FilterHoldMode(std::string value) : ClosedText(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  FilterHoldMode(const char* value) : ClosedText(value) {}             // NOLINT(google-explicit-constructor)
  [[nodiscard]] Error Validate() const;
};

// Inline so that they are ready before any later static of an including file.
inline const FilterHoldMode FilterHoldMode::kNone{"none"};
inline const FilterHoldMode FilterHoldMode::kRollingWindow{"rolling_window"};
inline const FilterHoldMode FilterHoldMode::kFragmentGate{"fragment_gate"};
inline const FilterHoldMode FilterHoldMode::kTerminalGate{"terminal_gate"};

// What one filter needs held on one channel before it can judge.
class FilterHoldRequirement {
 public:
  FilterHoldRequirement() = default;

  std::string Channel() const { return rep_.channel; }
  FilterHoldMode Mode() const { return rep_.mode; }
  std::vector<EventKind> SubscribedKinds() const { return rep_.subscribedKinds; }
  int64_t EvidenceRunes() const { return rep_.evidenceRunes; }
  EventKind TriggerKind() const { return rep_.triggerKind; }
  int64_t MaxBufferRunes() const { return rep_.maxBufferRunes; }
  bool IsBlocking() const;
  [[nodiscard]] Error Validate() const;

 private:
  struct Rep {
    std::string channel;
    FilterHoldMode mode;
    std::vector<EventKind> subscribedKinds;
    int64_t evidenceRunes = 0;
    EventKind triggerKind;
    int64_t maxBufferRunes = 0;
  };

  friend struct internal::TestPeer;
  friend struct internal::ValueAccess;
  Rep rep_;
};

// One constructor per mode; the short forms give a buffer of 4,096 runes.
// Each refuses, first fault wins: an empty channel; its mode's bounds; then
// subscribed kinds that are none, unknown or repeated. The requirement
// keeps its own copy of the kinds, sorted by their text, and zero for the
// fields its mode does not use; the empty requirement on error.
[[nodiscard]] Result<FilterHoldRequirement> NewFilterHoldRequirementNone(std::string_view channel,
                                                                         const std::vector<EventKind>& subscribedKinds);
// A rolling window needs 1 to 65,536 evidence runes, then a buffer not below
// them, then a buffer of 10 to 1,048,576 runes; so the short form refuses
// more than 4,096 evidence runes.
[[nodiscard]] Result<FilterHoldRequirement> NewFilterHoldRequirementRollingWithMaxBuffer(
    std::string_view channel, const std::vector<EventKind>& subscribedKinds, int64_t evidenceRunes,
    int64_t maxBufferRunes);
[[nodiscard]] Result<FilterHoldRequirement> NewFilterHoldRequirementRolling(
    std::string_view channel, const std::vector<EventKind>& subscribedKinds, int64_t evidenceRunes);
// A gate needs its trigger ("terminal" or "provider_error" for a terminal
// gate, "tool_call_fragment" for a fragment gate), then a buffer of 10 to
// 1,048,576 runes.
[[nodiscard]] Result<FilterHoldRequirement> NewFilterHoldRequirementTerminalGateWithMaxBuffer(
    std::string_view channel, const std::vector<EventKind>& subscribedKinds, const EventKind& triggerKind,
    int64_t maxBufferRunes);
[[nodiscard]] Result<FilterHoldRequirement> NewFilterHoldRequirementTerminalGate(
    std::string_view channel, const std::vector<EventKind>& subscribedKinds, const EventKind& triggerKind);
[[nodiscard]] Result<FilterHoldRequirement> NewFilterHoldRequirementFragmentGateWithMaxBuffer(
    std::string_view channel, const std::vector<EventKind>& subscribedKinds, const EventKind& triggerKind,
    int64_t maxBufferRunes);
[[nodiscard]] Result<FilterHoldRequirement> NewFilterHoldRequirementFragmentGate(
    std::string_view channel, const std::vector<EventKind>& subscribedKinds, const EventKind& triggerKind);

// One filter's requirement, with whether its verdict gates release.
class FilterHoldBinding {
 public:
  FilterHoldBinding() = default;

  std::string FilterID() const { return rep_.filterID.String(); }
  FilterHoldRequirement Requirement() const { return rep_.requirement; }
  bool BlocksRelease() const { return rep_.blocksRelease; }

 private:
  struct Rep {
    StableToken filterID;
    FilterHoldRequirement requirement;
    bool blocksRelease = false;
  };

  friend struct internal::TestPeer;
  friend struct internal::ValueAccess;
  Rep rep_;
};

// Refuses a filterID that is not a stable token (the token check's error),
// then a requirement that fails its Validate, the empty one too (its own
// error). Keeps a copy of req; the empty binding on error.
[[nodiscard]] Result<FilterHoldBinding> NewFilterHoldBinding(std::string_view filterID,
                                                             const FilterHoldRequirement& req, bool blocksRelease);

// The merged requirement of a channel, when there is one.
struct BlockingRequirementLookup {
  FilterHoldRequirement requirement;
  bool found = false;
};

// The bindings of one attempt compiled into one view per channel.
class EvidencePlan {
 public:
  using KindMap = std::map<std::string, std::vector<EventKind>, std::less<>>;
  EvidencePlan() = default;

  bool HasBlockingRequirement(std::string_view channel) const;
  BlockingRequirementLookup BlockingRequirementFor(std::string_view channel) const;
  [[nodiscard]] Result<FilterHoldRequirement> BlockingRequirement(std::string_view channel) const;
  std::vector<EventKind> SubscribeKinds(std::string_view channel) const;
  std::vector<EventKind> BlockingKinds(std::string_view channel) const;
  std::vector<EventKind> ObserveKinds(std::string_view channel) const;

 private:
  struct Rep {
    std::map<std::string, FilterHoldRequirement, std::less<>> blockingRequirements;
    KindMap observeOnlyKinds;
    KindMap allKinds;
    KindMap blockingKinds;
    // The kinds of the binding that last raised the channel's mode: of
    // blockingKinds, the ones the tail holds.
    KindMap heldKinds;
  };

  friend struct internal::TestPeer;
  friend struct internal::ValueAccess;
  Rep rep_;
};

// Compiles the bindings in order; no bindings, an empty plan. A binding that
// does not block release, or holds nothing (mode "none"), only adds kinds
// observed on its channel. The blocking ones of a channel merge: the
// stronger mode wins (terminal gate over fragment gate over rolling window),
// and so do the smaller buffer and, of two rolling windows, the larger
// evidence runes.
// Refuses the first merge that fails: differing triggers (a fragment gate
// with a terminal gate, too), or a merged rolling buffer below its evidence
// runes. The bindings are not checked again; the empty plan on error.
//
// Not every blocking kind is held. The tail holds the kinds of the binding
// that last raised the channel's mode (the earlier one of two of equal
// strength), whatever else names them there: an observe-only binding, a
// binding of mode "none", or an earlier demotion. The other blocking
// bindings' kinds that it does not subscribe are demoted: they stay in
// BlockingKinds, also enter ObserveKinds, and the tail lets them pass
// unheld. So a blocking rolling window on text and a blocking fragment gate
// on the same channel let the text through unjudged, and of two blocking
// rolling windows the second one's extra kinds pass; keep one hold mode and
// one set of kinds per channel (tool calls on a channel of their own). A
// non-blocking binding's kinds enter ObserveKinds too, so a kind in both
// lists is demoted only when the binding that set the channel's mode does
// not subscribe it; the merged requirement's SubscribedKinds are those of
// every blocking binding.
// A channel that no blocking binding names (no binding at all, or only ones
// that do not block release or hold nothing, mode "none") has no
// requirement: every event there passes unjudged with "ready"
// ("pass_through_no_requirement"), so a misspelt channel name guards
// nothing.
[[nodiscard]] Result<EvidencePlan> NewEvidencePlan(const std::vector<FilterHoldBinding>& bindings);

// What the tail tells the host after an event or a completion.
class EvidenceTailSignal : public internal::ClosedText<EvidenceTailSignal> {
 public:
  // Every member, in order.
  static constexpr std::string_view kMembers[] = {"none", "ready", "trigger", "threshold", "overflow"};
  static const EvidenceTailSignal kNone;
  static const EvidenceTailSignal kReady;
  static const EvidenceTailSignal kTrigger;
  static const EvidenceTailSignal kThreshold;
  static const EvidenceTailSignal kOverflow;

  EvidenceTailSignal() = default;
  // Implicit, as the hold mode's: a signal compares and is built from its text.
  EvidenceTailSignal(std::string value) : ClosedText(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  EvidenceTailSignal(const char* value) : ClosedText(value) {}             // NOLINT(google-explicit-constructor)
  [[nodiscard]] Error Validate() const;
};

inline const EvidenceTailSignal EvidenceTailSignal::kNone{"none"};
inline const EvidenceTailSignal EvidenceTailSignal::kReady{"ready"};
inline const EvidenceTailSignal EvidenceTailSignal::kTrigger{"trigger"};
inline const EvidenceTailSignal EvidenceTailSignal::kThreshold{"threshold"};
inline const EvidenceTailSignal EvidenceTailSignal::kOverflow{"overflow"};

// One epoch as the tail reports it; id 0 means no epoch.
class EvidenceEpoch {
 public:
  EvidenceEpoch() = default;

  uint64_t ID() const { return rep_.id; }
  std::string Channel() const { return rep_.channel; }
  FilterHoldMode Mode() const { return rep_.mode; }
  bool Triggered() const { return rep_.triggered; }
  std::string Reason() const { return rep_.reason; }

 private:
  struct Rep {
    uint64_t id = 0;
    std::string channel;
    FilterHoldMode mode;
    bool triggered = false;
    std::string reason;
  };

  friend struct internal::TestPeer;
  friend struct internal::ValueAccess;
  Rep rep_;
};

// Refuses an empty channel, then an unknown mode; the id (also 0) and the
// reason are kept as given. The empty epoch on error.
[[nodiscard]] Result<EvidenceEpoch> NewEvidenceEpoch(uint64_t id, std::string_view channel, const FilterHoldMode& mode,
                                                     bool triggered, std::string_view reason);

// A snapshot of an epoch's pending events, bound to a single-use token.
class PreparedRelease {
 public:
  PreparedRelease() = default;

  std::string Token() const { return rep_.token; }
  std::vector<ReleaseEvent> ReleaseEvents() const { return rep_.releaseEvents; }

 private:
  struct Rep {
    std::string token;
    std::vector<ReleaseEvent> releaseEvents;
  };

  friend struct internal::TestPeer;
  friend struct internal::ValueAccess;
  Rep rep_;
};

// How many events of a prepared snapshot the sink accepted.
struct ReleaseConfirmation {
  int64_t ReleasedEvents = 0;
};

struct [[nodiscard]] AppendResult {
  EvidenceEpoch epoch;
  EvidenceTailSignal signal = EvidenceTailSignal::kNone;
  Error error;
};

struct [[nodiscard]] CompleteFragmentResult {
  EvidenceEpoch epoch;
  EvidenceTailSignal signal = EvidenceTailSignal::kNone;
  bool completed = false;
  Error error;
};

// The per-response holder of evidence: it holds a response's events per
// channel until a filter has judged them, and releases them through prepared
// snapshots that the host confirms.
//
// Threads: the tail has no lock. One caller at a time: the stream releaser
// calls it under its own lock, and a host that also calls it directly
// serialises those calls with the releaser's operations.
class EvidenceTail {
 public:
  // The tail's state, in tidelock/evidence_tail_internal.h.
  // A tail with an empty plan; NewEvidenceTail makes one with a plan.
  EvidenceTail();
  ~EvidenceTail();
  EvidenceTail(const EvidenceTail&) = delete;
  EvidenceTail& operator=(const EvidenceTail&) = delete;

  // Takes the response's next event, in arrival order. Refuses an event
  // whose Validate fails or whose text is not valid UTF-8, and changes
  // nothing then. Otherwise the signal and the epoch say what the host does
  // next:
  // - "ready", an observation epoch ("pass_through_no_requirement"): the
  //   channel has no blocking requirement (see NewEvidencePlan); nothing
  //   there is held or judged, and the host sends the event itself.
  // - "none" with no epoch (ID() 0): held as the channel's newest pending
  //   entry, below a rolling window's threshold or waiting for a gate.
  // - "none" with an observation epoch (an id, Triggered() false): passed by
  //   unheld and unjudged, in no snapshot, so the host sends it itself. No
  //   blocking binding subscribes its kind ("event_not_subscribed"), or the
  //   merge demoted it ("observe_only_pass_through": the tail holds only the
  //   kinds of the binding that last raised the channel's mode, see
  //   NewEvidencePlan). Kinds with no release form ("response_start",
  //   "terminal", "provider_error") are never held, even where the holding
  //   binding subscribes them, since no snapshot could send them: they pass
  //   so, unless they are a trigger (below). The start goes to the boundary's
  //   StageResponseStart, the provider's end or error to the releaser's
  //   ReleaseTerminalEpoch or FailPending.
  // - "threshold", a ready epoch ("rolling_threshold_reached"): held, and the
  //   rolling window is full. Each further event held while it stays full
  //   answers so again, with a newer epoch over every pending entry.
  // - "trigger", a ready epoch over what the channel holds, the event itself
  //   not held: a terminal gate's trigger ("configured_trigger"), or
  //   "terminal" on a rolling window ("stream_end_remainder"). Also when
  //   nothing is pending (a channel that never held an event, say): that
  //   epoch releases nothing ("has no unconfirmed events"), and a success
  //   terminal after it is committed all the same. The provider's end makes
  //   no ready epoch (it passes: "none", "event_not_subscribed") on a
  //   fragment gate, whose open calls are then never released (complete
  //   them first), nor on a terminal gate whose trigger is "provider_error",
  //   whose held events no success releases.
  // - "overflow", no error: the event is not stored (an observation epoch,
  //   "overflow_beyond_buffer_limit", when the channel's buffer is full; no
  //   epoch when its tool call's own budget is). A host that goes on sends a
  //   later event after a hole. It ends the stream instead (FailPending with
  //   an error result), or, where the channel holds a ready epoch it has not
  //   released yet (a rolling window past its threshold, a completed tool
  //   call), judges and releases the newest one and appends the event again. Nothing else
  //   makes room: with no ready epoch (a rolling window below its threshold,
  //   a terminal gate before its trigger, one tool call over its budget),
  //   and for an event longer than the buffer, it overflows however often.
  //   So give a terminal gate a buffer of at least the longest text it
  //   holds, and a window at least its evidence runes plus the longest delta
  //   (the WithMaxBuffer constructors; 4,096 runes otherwise).
  AppendResult Append(const NormalizedEvent& event);

  // Marks a tool call of a fragment-gate channel complete. The host calls it
  // when its provider ends the call (the provider's own mark for the end of
  // a call), never earlier; until then the call's fragments answer "none".
  // When the pending entries then start with a safe prefix (no fragment of
  // a call still open), the channel's earlier epochs and its token are
  // invalidated and a ready epoch over that prefix is answered with
  // "trigger" ("fragment_completion_safe_prefix"). While a call still open
  // heads the channel, it answers "none" with no epoch, and that call's own
  // completion makes the epoch over both. `completed` tells whether the call
  // was newly completed. The tail cannot drop one call and keep the rest: a
  // call whose epoch is not released (blocked, say) stays at the head of
  // the channel and every later epoch there covers it too, until an error
  // terminal (FailPending) or PrepareContinuation drops all that is
  // pending. Refuses an empty channel or id, a channel without a blocking
  // requirement and one not in fragment-gate mode; an unknown or already
  // completed call changes nothing.
  CompleteFragmentResult CompleteFragment(std::string_view channel, std::string_view toolCallID);

  // How many events of the channel were confirmed; 0 for a channel the tail
  // holds nothing of.
  int64_t CommittedCursor(std::string_view channel) const;

  // The still-pending events of a ready epoch as release events of their own,
  // bound to a new single-use token that is the channel's one outstanding token;
  // never one appended after the epoch, so of two overlapping epochs the older
  // sends only its own events, and the newer, released after it, only the rest.
  // Pending entries are not touched. Refuses, in this order: an unknown or
  // observation epoch, also any id 65,536 or more below the newest id issued
  // that is neither live nor among the 32 newest finished ("tidelock: prepare
  // release unknown or observation-only epoch N"); a consumed or invalidated one
  // ("... epoch N already consumed or invalidated"); a channel that already
  // holds a token ("... channel C already has prepared token T"); and an epoch
  // with nothing left unconfirmed ("... epoch N has no unconfirmed events").
  // Within that horizon an epoch keeps its answer however long ago it finished.
  // All but the token refusal mean that nothing is left to send:
  // ReleaseTerminalEpoch commits a success terminal after them, and refuses it
  // after the token refusal.
  [[nodiscard]] Result<PreparedRelease> PrepareRelease(uint64_t epochID);

  // Tells the tail that the sink accepted the first ReleasedEvents events of
  // the snapshot a token names: they leave the pending list for the
  // look-behind, the cursor grows, the token is spent, and the epoch is
  // consumed once its whole snapshot was accepted (0 only spends the
  // token). Refuses an empty, malformed, unknown or spent token, a count
  // below 0 or above the snapshot, and a pending list that no longer starts
  // with the snapshot; a refusal changes nothing and the token stays.
  [[nodiscard]] Error ConfirmRelease(std::string_view token, ReleaseConfirmation confirmation);

  // Copies of the confirmed events the channel keeps for look-behind (its
  // last effective-evidence runes, the oldest event cut to fit), oldest
  // first; empty for a channel the tail holds nothing of.
  std::vector<NormalizedEvent> EffectiveLookBehind(std::string_view channel) const;

  // Starts afresh for a replacement attempt: channels, epoch records and
  // tokens are dropped and the token counter starts again; epoch ids keep
  // counting up.
  void ResetForReplace();
  // Both drop every channel's pending entries and tool calls, invalidate
  // every epoch and drop every token, before a continuation or a terminal;
  // the look-behind, cursors and sequence numbers stay.
  void PrepareContinuation();
  void DiscardPendingForTerminal();

 private:
  struct Rep;
  friend struct internal::TestPeer;
  friend struct internal::ValueAccess;  // for the type of its state alone
  friend class StreamReleaser;
  friend Result<std::shared_ptr<EvidenceTail>> NewEvidenceTail(const EvidencePlan& plan);

  // For the releaser: the buffers of a snapshot and of a token it is done
  // with, for the next ones.
  void keepSpareSnapshot(std::vector<ReleaseEvent>&& events);
  void keepSpareToken(std::string&& token);

  std::unique_ptr<Rep> rep_;
};

// A tail over its own copy of plan. Refuses a plan whose merged requirement
// on some channel fails its Validate (the first in channel-name order, named
// in the text), which only a forged plan holds. No tail on error.
[[nodiscard]] Result<std::shared_ptr<EvidenceTail>> NewEvidenceTail(const EvidencePlan& plan);

}  // namespace tidelock

#endif  // TIDELOCK_EVIDENCE_TAIL_H_
