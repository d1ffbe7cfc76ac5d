/*
 * Checks, after an operation, that the commit boundary and evidence tail agree with the model's
 * channels, and returns the first mismatch as text, or an empty string when all agree. The commit
 * state is ranked so that it may only move forward, and the furthest rank is kept in the object
 * between calls, so one StreamInvariants has to follow a stream from its start. For each channel
 * the committed cursor is checked first. Then the tail's internal state, read through TestPeer, is
 * checked: next sequence, pending entries and their runes, the look-behind text, and the per-event
 * rune counts the tail keeps for trimming.
 */
#include "fuzz/stream_model/invariants.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz/stream_model/text.h"
#include "tidelock/internal/strings.h"
#include "tidelock/test_peer_test.h"

namespace tidelock::fuzzing {
namespace {

using internal::StrCat;

// Uncommitted ranks 0, stream open 1, and every other state 2, so terminal-committed and any other
// state rank the same.
int Rank(const CommitState& s) {
  if (s == CommitState::kTransportUncommitted) return 0;
  if (s == CommitState::kStreamOpen) return 1;
  return 2;
}

}  // namespace

std::string StreamInvariants::Check(const EvidenceTail& tailObject, const CommitBoundary& boundary,
                                    std::span<const ChannelModel> channels, bool terminalSeen) {
  const CommitState state = boundary.State();
  // Compared before stateRank_ is raised, so a step from rank 2 back to 1 is caught; on that
  // return the stored rank stays where it was.
  if (Rank(state) < stateRank_) return "commit state went back to " + state.String();
  stateRank_ = std::max(stateRank_, Rank(state));
  // Once the sink has accepted the terminal, no state but kTerminalCommitted passes, whatever its
  // rank.
  if (terminalSeen && !(state == CommitState::kTerminalCommitted)) {
    return "the sink has the terminal but the boundary is " + state.String();
  }
  const auto& tail = internal::TestPeer::State(tailObject);
  for (const ChannelModel& ch : channels) {
    // Runs for every model channel, blocking or not, before its tail state is looked up.
    if (tailObject.CommittedCursor(ch.name) != ch.accepted) {
      return StrCat("cursor of ", ch.name, " is ", tailObject.CommittedCursor(ch.name), ", the client has ",
                    ch.accepted);
    }
    auto it = tail.channelState.find(ch.name);
    // A channel the tail keeps no state for passes only when the model has nothing pending and has
    // accepted nothing.
    if (it == tail.channelState.end()) {
      if (!ch.pending.empty() || ch.accepted != 0) return "channel " + ch.name + " lost its state";
      continue;
    }
    const internal::ChannelState& s = it->second;
    // State in the tail for a channel the model treats as non-blocking is itself a failure.
    if (!ch.blocking) return "state for channel " + ch.name + " without a requirement";
    if (s.nextSequence != ch.nextSeq) return StrCat("next sequence of ", ch.name, " is ", s.nextSequence);
    int64_t runes = 0;
    // Pending entries are matched pairwise on sequence and timestamp only; their text is not
    // compared, but the model's rune total is summed as the loop goes and is used only when every
    // pair matched.
    bool same = s.pendingEntries.size() == ch.pending.size();
    for (size_t i = 0; same && i < ch.pending.size(); ++i) {
      same = s.pendingEntries[i].sequence == ch.pending[i].seq &&
             s.pendingEntries[i].event.Timestamp() == ch.pending[i].ts;
      runes += ModelRunes(ch.pending[i].text);
    }
    if (!same) {
      return StrCat("pending of ", ch.name, " holds ", s.pendingEntries.size(), " entries, the model ",
                    ch.pending.size());
    }
    if (s.pendingRunes != runes)
      return StrCat("pending runes of ", ch.name, " read ", s.pendingRunes, ", held ", runes);
    // The tail's buffer cap bounds what it holds pending, independent of what the model expects.
    if (s.pendingRunes > s.maxBufferRunes) return StrCat("pending runes of ", ch.name, " exceed the buffer");
    std::string behind;
    // The look-behind text joins the text, reasoning and tool-call argument deltas of each held
    // event, in order.
    for (const NormalizedEvent& e : tailObject.EffectiveLookBehind(ch.name)) {
      const auto& rep = internal::TestPeer::Rep(e);
      behind += rep.textDelta + rep.reasoningDelta + rep.toolCallArgs;
    }
    // For example, accepted text "héllo" with effectiveRunes 3 gives "llo", which the joined
    // look-behind must equal byte for byte.
    const std::string want = ModelLastRunes(ch.acceptedText, ch.effectiveRunes);
    if (behind != want) {
      return StrCat("look-behind of ", ch.name, " holds ", ModelRunes(behind), " runes, want the last ",
                    ModelRunes(want));
    }
    // The counts the tail keeps for trimming match what it holds.
    bool counted = s.lookBehindEventRunes.size() == s.committedLookBehind.size();
    int64_t behindRunes = 0;
    // Each stored count must equal the library's count for its event, and their sum must equal
    // lookBehindRunes; the size check first keeps the index in range.
    for (size_t i = 0; counted && i < s.committedLookBehind.size(); ++i) {
      counted = s.lookBehindEventRunes[i] == internal::runeCountForEvent(s.committedLookBehind[i]);
      behindRunes += s.lookBehindEventRunes[i];
    }
    if (!counted || behindRunes != s.lookBehindRunes) {
      return StrCat("look-behind counts of ", ch.name, " do not match its ", s.committedLookBehind.size(), " events");
    }
  }
  return "";
}

}  // namespace tidelock::fuzzing
