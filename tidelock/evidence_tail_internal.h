// The evidence tail's private state: its channels, pending entries, epoch
// records and the bookkeeping that keeps a long stream's tail from growing.
// The library and the in-library suites (through TestPeer) include this;
// hosts see only tidelock/evidence_tail.h. Not part of the public API.
#ifndef TIDELOCK_EVIDENCE_TAIL_INTERNAL_H_
#define TIDELOCK_EVIDENCE_TAIL_INTERNAL_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tidelock/error.h"
#include "tidelock/event.h"
#include "tidelock/evidence_tail.h"
#include "tidelock/internal/recent_ids.h"
#include "tidelock/internal/recycling_allocator.h"
#include "tidelock/internal/ring.h"
#include "tidelock/internal/value_access.h"

namespace tidelock {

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
  // Ids of the channel's finished records that were neither consumed nor
  // invalidated, their ranges wholly below the first pending entry, among
  // the newest RecentIds::kHorizon: once a record leaves the tail, its id
  // here still answers as the record did. An invalidation empties it.
  RecentIds emptiedIds;
};

// Where the plan and the tail keep one channel's entries, looked up once for
// a run of appends on that channel. The maps only grow until ResetForReplace,
// which forgets the route, so the pointers stay valid.
struct ChannelRoute {
  bool resolved = false;
  std::string channel;
  const FilterHoldRequirement* requirement = nullptr;     // none: not held
  const std::vector<EventKind>* blockingKinds = nullptr;  // none: no kinds
  // Of those, the held ones; the others pass. None: all of them.
  const std::vector<EventKind>* heldKinds = nullptr;
  ChannelState* state = nullptr;  // none until the channel first holds
  bool rolling = false;           // the requirement is a rolling window
  bool terminalGate = false;      // or a terminal gate
  // What the plan says of the kind of the latest append on the channel,
  // which a stream repeats, so that each append compares its kind once.
  bool kindKnown = false;
  EventKind lastKind;
  enum class Holding { kHeld, kNotSubscribed, kDemoted } lastHolding = Holding::kHeld;
  // The payload field whose runes are counted.
  const std::string ValueAccess::RepOf<NormalizedEvent>::*lastPayload = nullptr;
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

// The buffer of the snapshot the releaser released last, given back for the
// next one: the next snapshot's events are written into its elements' text
// buffers, so that a guarded stream's epochs do not allocate a vector and
// its texts anew. That roughly halves the releaser's time per event on the
// guarded-stream benchmark.
class SpareSnapshot {
 public:
  std::vector<ReleaseEvent> Take() { return std::move(events_); }
  // Keeps a snapshot the releaser is done with, unless it is larger than
  // snapshots usually are. A kept element's buffer much larger than the
  // next text written into it is let go there (ReleaseEvent's copy).
  void Keep(std::vector<ReleaseEvent>&& events) {
    constexpr size_t kLargestKept = 64;
    if (events.capacity() > kLargestKept) return;
    events_ = std::move(events);
  }
  // What is kept, for the in-library suites.
  const std::vector<ReleaseEvent>& Kept() const { return events_; }

 private:
  std::vector<ReleaseEvent> events_;
};

// The buffers of the last confirmed token, for the next one. A token is
// longer than a string holds in place, and three copies of it are made every
// epoch: the one handed out (the releaser gives it back once it has
// confirmed), the record's, and the one filed under its channel, node and
// all. Each is written into the buffer an earlier token left, so that a
// guarded stream's epochs do not allocate their tokens anew.
struct SpareToken {
  std::string handedOut;
  std::string record;
  std::map<std::string, std::string, std::less<>>::node_type filed;
};

}  // namespace internal

struct EvidenceTail::Rep {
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
  // `finishedIds`, so a long stream's tail does not grow.
  std::deque<uint64_t> recentFinished;
  // Of those, the ones of each channel not invalidated, oldest first, so
  // that an invalidation marks them too without a search.
  std::map<std::string, std::deque<uint64_t>, std::less<>> finishedByChannel;
  // Ids of finished records no longer in `epochs`, among the newest
  // RecentIds::kHorizon ids issued; an older one reads as unknown.
  internal::RecentIds finishedIds;
  // The channel of the latest append, resolved.
  internal::ChannelRoute route;
  internal::SpareSnapshot spareSnapshot;
  internal::SpareToken spareToken;
};

}  // namespace tidelock

#endif  // TIDELOCK_EVIDENCE_TAIL_INTERNAL_H_
