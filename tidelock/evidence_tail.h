// Hold requirements, the evidence plan that merges them per channel, and the
// evidence tail that holds a response's events until they are judged and
// released.
#ifndef TIDELOCK_EVIDENCE_TAIL_H_
#define TIDELOCK_EVIDENCE_TAIL_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tidelock/error.h"
#include "tidelock/event.h"
#include "tidelock/instant.h"
#include "tidelock/internal/closed_text.h"
#include "tidelock/internal/recycling_allocator.h"
#include "tidelock/internal/ring.h"
#include "tidelock/internal/test_peer_fwd.h"
#include "tidelock/terminal.h"

namespace tidelock {

namespace internal {
struct ValueAccess;
}  // namespace internal

// How a filter's evidence is held on its channel.
class FilterHoldMode : public internal::ClosedText<FilterHoldMode> {
 public:
  FilterHoldMode() = default;
  FilterHoldMode(const std::string& value) : ClosedText(value) {}  // NOLINT: closed set held as text
  FilterHoldMode(const char* value) : ClosedText(value) {}         // NOLINT

  static const FilterHoldMode kNone;
  static const FilterHoldMode kRollingWindow;
  static const FilterHoldMode kFragmentGate;
  static const FilterHoldMode kTerminalGate;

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
  struct Rep {
    std::string channel;
    FilterHoldMode mode;
    std::vector<EventKind> subscribedKinds;
    int64_t evidenceRunes = 0;
    EventKind triggerKind;
    int64_t maxBufferRunes = 0;
  };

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
  friend struct internal::TestPeer;
  friend struct internal::ValueAccess;
  Rep rep_;
};

[[nodiscard]] Result<FilterHoldRequirement> NewFilterHoldRequirementNone(std::string_view channel,
                                                                         const std::vector<EventKind>& subscribedKinds);
[[nodiscard]] Result<FilterHoldRequirement> NewFilterHoldRequirementRollingWithMaxBuffer(
    std::string_view channel, const std::vector<EventKind>& subscribedKinds, int64_t evidenceRunes,
    int64_t maxBufferRunes);
[[nodiscard]] Result<FilterHoldRequirement> NewFilterHoldRequirementRolling(
    std::string_view channel, const std::vector<EventKind>& subscribedKinds, int64_t evidenceRunes);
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
  struct Rep {
    StableToken filterID;
    FilterHoldRequirement requirement;
    bool blocksRelease = false;
  };

  FilterHoldBinding() = default;

  std::string FilterID() const { return rep_.filterID.String(); }
  FilterHoldRequirement Requirement() const { return rep_.requirement; }
  bool BlocksRelease() const { return rep_.blocksRelease; }

 private:
  friend struct internal::TestPeer;
  friend struct internal::ValueAccess;
  Rep rep_;
};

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
  struct Rep {
    std::map<std::string, FilterHoldRequirement, std::less<>> blockingRequirements;
    KindMap observeOnlyKinds;
    KindMap allKinds;
    KindMap blockingKinds;
  };

  EvidencePlan() = default;

  bool HasBlockingRequirement(std::string_view channel) const;
  BlockingRequirementLookup BlockingRequirementFor(std::string_view channel) const;
  [[nodiscard]] Result<FilterHoldRequirement> BlockingRequirement(std::string_view channel) const;
  std::vector<EventKind> SubscribeKinds(std::string_view channel) const;
  std::vector<EventKind> BlockingKinds(std::string_view channel) const;
  std::vector<EventKind> ObserveKinds(std::string_view channel) const;

 private:
  friend struct internal::TestPeer;
  friend struct internal::ValueAccess;
  Rep rep_;
};

[[nodiscard]] Result<EvidencePlan> NewEvidencePlan(const std::vector<FilterHoldBinding>& bindings);

// What the tail tells the host after an event or a completion.
class EvidenceTailSignal : public internal::ClosedText<EvidenceTailSignal> {
 public:
  EvidenceTailSignal() = default;
  EvidenceTailSignal(const std::string& value) : ClosedText(value) {}  // NOLINT
  EvidenceTailSignal(const char* value) : ClosedText(value) {}         // NOLINT

  static const EvidenceTailSignal kNone;
  static const EvidenceTailSignal kReady;
  static const EvidenceTailSignal kTrigger;
  static const EvidenceTailSignal kThreshold;
  static const EvidenceTailSignal kOverflow;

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
  struct Rep {
    uint64_t id = 0;
    std::string channel;
    FilterHoldMode mode;
    bool triggered = false;
    std::string reason;
  };

  EvidenceEpoch() = default;

  uint64_t ID() const { return rep_.id; }
  std::string Channel() const { return rep_.channel; }
  FilterHoldMode Mode() const { return rep_.mode; }
  bool Triggered() const { return rep_.triggered; }
  std::string Reason() const { return rep_.reason; }

 private:
  friend struct internal::TestPeer;
  friend struct internal::ValueAccess;
  Rep rep_;
};

[[nodiscard]] Result<EvidenceEpoch> NewEvidenceEpoch(uint64_t id, std::string_view channel, const FilterHoldMode& mode,
                                                     bool triggered, std::string_view reason);

// A snapshot of an epoch's pending events, bound to a single-use token.
class PreparedRelease {
 public:
  struct Rep {
    std::string token;
    std::vector<ReleaseEvent> releaseEvents;
  };

  PreparedRelease() = default;

  std::string Token() const { return rep_.token; }
  std::vector<ReleaseEvent> ReleaseEvents() const { return rep_.releaseEvents; }

 private:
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

namespace internal {

// Wrapped by the refusals of PrepareRelease that mean the epoch holds
// nothing the client still lacks, so the releaser can tell them apart.
inline const Error& ErrNothingToRelease = Error::NewSentinel("tidelock: nothing left to release");

struct PendingEntry {
  NormalizedEvent event;
  int64_t runes = 0;
  EventKind kind;
  std::string toolCallID;
  int64_t sequence = 0;

  // What a popped entry lets go of: its event. Append sets every field of
  // the slot it fills.
  void Reset() {
    event = NormalizedEvent();
    toolCallID.clear();
  }
};

struct FragmentState {
  std::string toolCallID;
  std::deque<int64_t> entries;  // still-pending sequences, ascending
  int64_t runes = 0;
  bool completed = false;
};

struct ChannelState {
  Ring<PendingEntry> pendingEntries;
  int64_t nextSequence = 0;
  std::deque<NormalizedEvent> committedLookBehind;
  int64_t committedCursor = 0;
  int64_t pendingRunes = 0;
  int64_t effectiveEvidenceRunes = 0;
  std::map<std::string, FragmentState, std::less<>> fragmentState;
  int64_t maxBufferRunes = 0;
  // Runes of committedLookBehind, kept so that trimming never recounts it:
  // in all, and of each event, in the same order.
  int64_t lookBehindRunes = 0;
  std::deque<int64_t> lookBehindEventRunes;
};

// Where the plan and the tail keep one channel's entries, looked up once for
// a run of appends on that channel. The maps only grow until ResetForReplace,
// which forgets the route, so the pointers stay valid.
struct ChannelRoute {
  bool resolved = false;
  std::string channel;
  const FilterHoldRequirement* requirement = nullptr;    // none: not held
  const std::vector<EventKind>* blockingKinds = nullptr;  // none: no kinds
  const std::vector<EventKind>* observeOnlyKinds = nullptr;
  ChannelState* state = nullptr;  // none until the channel first holds
  bool rolling = false;           // the requirement is a rolling window
  bool terminalGate = false;      // or a terminal gate
  // What the plan says of the kind of the latest append on the channel,
  // which a stream repeats, so that each append compares its kind once.
  bool kindKnown = false;
  EventKind lastKind;
  enum class Holding { kHeld, kNotSubscribed, kObserveOnly } lastHolding = Holding::kHeld;
  const std::string NormalizedEvent::Rep::* lastPayload = nullptr;  // the text runes are counted in
  bool lastIsTerminal = false;
  bool lastIsTrigger = false;  // the terminal gate's trigger
};

struct EpochRecord {
  uint64_t epochID = 0;
  std::string channel;
  FilterHoldMode mode;
  bool consumed = false;
  bool prepared = false;
  std::string token;
  int64_t snapshotSize = 0;
  int64_t snapStartSeq = 0;
  int64_t snapEndSeq = 0;  // exclusive
  int64_t confirmedCount = 0;
  bool invalidated = false;
};

// Code points of an event's text payload; 0 for kinds without one.
int64_t runeCountForEvent(const NormalizedEvent& event);

}  // namespace internal

// The per-response holder of evidence. Not safe for concurrent use: the
// caller serialises every call.
class EvidenceTail {
 public:
  struct Rep {
    EvidencePlan plan;
    uint64_t epochCounter = 0;
    std::map<std::string, internal::ChannelState, std::less<>> channelState;
    // A record is made and dropped every epoch, so its node comes from the
    // per-thread free blocks.
    std::unordered_map<uint64_t, internal::EpochRecord, std::hash<uint64_t>, std::equal_to<uint64_t>,
                       internal::RecyclingAllocator<std::pair<const uint64_t, internal::EpochRecord>>>
        epochs;
    std::map<std::string, std::string, std::less<>> preparedByChannel;
    uint64_t tokenNonce = 0;
    // Ids of the records of each channel that can still be prepared, oldest
    // first, so that an invalidation touches only those. Their ranges end in
    // the same order, so the ones a confirmation empties come first.
    std::map<std::string, std::deque<uint64_t>, std::less<>> liveEpochs;
    // Finished records, oldest first, that are still kept whole in `epochs`:
    // consumed, invalidated, or with a range wholly below the channel's first
    // pending entry. Older ones leave it and only their ids stay, in
    // `finishedRanges`, so a long stream's tail does not grow.
    std::deque<uint64_t> recentFinished;
    // Of those, the ones of each channel not invalidated, oldest first, so
    // that an invalidation marks them too without a search.
    std::map<std::string, std::deque<uint64_t>, std::less<>> finishedByChannel;
    // Closed ranges of the ids of finished records no longer in `epochs`,
    // ascending and neither overlapping nor touching.
    std::vector<std::pair<uint64_t, uint64_t>> finishedRanges;
    // The channel of the latest append, resolved.
    internal::ChannelRoute route;
    // The buffer of a released snapshot, given back by the releaser for the
    // next one: a snapshot's events are large, and one is made every epoch.
    std::vector<ReleaseEvent> spareSnapshot;
    // Own release forms beyond what the last snapshot used, for their buffers.
    std::vector<ReleaseEvent> spareForms;
    // The buffers of the last confirmed token: the releaser's copy, the
    // record's and the one filed under its channel.
    std::string spareToken;
    std::string spareRecordToken;
    std::map<std::string, std::string, std::less<>>::node_type spareTokenNode;
  };

  AppendResult Append(const NormalizedEvent& event);
  CompleteFragmentResult CompleteFragment(std::string_view channel, std::string_view toolCallID);
  int64_t CommittedCursor(std::string_view channel) const;

  [[nodiscard]] Result<PreparedRelease> PrepareRelease(uint64_t epochID);
  [[nodiscard]] Error ConfirmRelease(std::string_view token, ReleaseConfirmation confirmation);
  std::vector<NormalizedEvent> EffectiveLookBehind(std::string_view channel) const;

  void ResetForReplace();
  void PrepareContinuation();
  void DiscardPendingForTerminal();

 private:
  friend struct internal::TestPeer;
  friend struct internal::ValueAccess;
  friend class StreamReleaser;

  // PrepareRelease's work. With ownCopies, for the releaser: a snapshot whose
  // events have fields of their own, written into the buffers of the last
  // snapshot it gave back.
  Result<PreparedRelease> prepareRelease(uint64_t epochID, bool ownCopies);
  // Keeps the buffer of a snapshot the releaser is done with, and its
  // elements' buffers, unless it is larger than snapshots usually are.
  void keepSpareSnapshot(std::vector<ReleaseEvent>&& events);
  // Keeps the buffer of a token the releaser is done with.
  void keepSpareToken(std::string&& token);
  internal::ChannelState& stateFor(internal::ChannelRoute& route, const FilterHoldRequirement& req);
  internal::ChannelRoute& routeFor(const std::string& channel);
  void learnKind(internal::ChannelRoute& route, const EventKind& kind);
  EvidenceEpoch observe(const std::string& channel, const FilterHoldMode& mode, const char* reason);
  // A ready epoch over [startSeq, endSeq); one over nothing still pending
  // finishes at once.
  EvidenceEpoch issueReady(const std::string& channel, const FilterHoldMode& mode, const char* reason, int64_t startSeq,
                           int64_t endSeq, const internal::ChannelState& state);
  void invalidateChannel(const std::string& channel);
  // Finishes the live records of a channel whose ranges lie wholly below its
  // first pending entry.
  void retireEmptied(const std::string& channel, const internal::ChannelState& state);
  // Finishes a record that was not invalidated.
  void retire(uint64_t epochID, const std::string& channel);
  void dropPending();
  void trimLookBehind(internal::ChannelState& state);
  void noteFinished(uint64_t epochID);
  bool finishedEarlier(uint64_t epochID) const;

  Rep rep_;
};

[[nodiscard]] Result<std::shared_ptr<EvidenceTail>> NewEvidenceTail(const EvidencePlan& plan);

}  // namespace tidelock

#endif  // TIDELOCK_EVIDENCE_TAIL_H_
