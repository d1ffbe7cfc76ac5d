/*
 * Builds and checks per-channel filter hold requirements, folds filter bindings into an
 * EvidencePlan, and runs the EvidenceTail that holds a channel's releasable events until a release
 * is due. Append validates an event, resolves its channel and kind through a cached route, counts
 * its runes, and then does one of two things: it passes the event with an observation epoch, or it
 * stores the event as a pending entry with a consecutive sequence. A ready epoch covers a range of
 * sequences. Rolling windows issue one at their threshold or at stream end, terminal gates at
 * their trigger, and fragment gates when CompleteFragment finds a safe prefix. PrepareRelease
 * snapshots an epoch's pending entries as release events under a token, which is the channel's
 * only outstanding one. ConfirmRelease then commits a confirmed prefix into the look-behind and
 * retires finished epochs. Snapshot vectors, token strings and the filed map node are handed back
 * and reused across these calls.
 */
#include "tidelock/evidence_tail.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "tidelock/evidence_tail_internal.h"
#include "tidelock/filter_contract.h"
#include "tidelock/filter_contract_internal.h"
#include "tidelock/internal/strings.h"
#include "tidelock/internal/utf8.h"
#include "tidelock/internal/value_access.h"

namespace tidelock {

namespace {

using internal::Quote;
using internal::StrCat;
using internal::ValueAccess;
// The Rep types are private to their classes.
using HoldRep = ValueAccess::RepOf<FilterHoldRequirement>;
using EventRep = ValueAccess::RepOf<NormalizedEvent>;

// Inclusive bounds: evidence thresholds from 1 to 65536 runes, buffers from 10 to 1048576 runes.
// The constructors without an explicit buffer use 4096.
constexpr int64_t kMinEvidenceRunes = 1;
constexpr int64_t kMaxEvidenceRunes = 65536;
constexpr int64_t kMinBufferRunes = 10;
constexpr int64_t kMaxBufferRunes = 1048576;
constexpr int64_t kDefaultBufferRunes = 4096;

// Both ends are inclusive, so inRange(10, 10, 1048576) is true.
bool inRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// Linear membership test by EventKind equality.
bool holds(const std::vector<EventKind>& kinds, const EventKind& kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// Sorting by text puts a requirement's kinds in one order whatever order the caller gave them, so
// {text_delta, reasoning_delta} is stored as {reasoning_delta, text_delta}.
void sortKinds(std::vector<EventKind>& kinds) {
  std::sort(kinds.begin(), kinds.end(), [](const EventKind& a, const EventKind& b) { return a.String() < b.String(); });
}

// Refuses, first fault wins, an empty list, an invalid kind and a repeated kind, and returns the
// sorted copy. mode only labels the messages.
Result<std::vector<EventKind>> checkSubscribedKinds(std::string_view mode, const std::vector<EventKind>& kinds) {
  if (kinds.empty()) {
    return {{}, Error::New(StrCat("tidelock: ", mode, " hold requirement subscribed kinds must not be empty"))};
  }
  std::vector<EventKind> seen;
  seen.reserve(kinds.size());
  for (const EventKind& kind : kinds) {
    if (Error err = kind.Validate()) {
      return {{}, Error::New(StrCat("tidelock: ", mode, " hold requirement subscribed kind: ", err.Message()))};
    }
    if (holds(seen, kind)) {
      return {{},
              Error::New(StrCat("tidelock: ", mode, " hold requirement duplicate subscribed kind: ", kind.String()))};
    }
    seen.push_back(kind);
  }
  sortKinds(seen);
  return {std::move(seen), {}};
}

// ValueAccess::Make builds the value without checks, so every constructor's result goes through
// the same Validate rules that a stored requirement must keep.
Result<FilterHoldRequirement> finish(HoldRep rep) {
  auto req = ValueAccess::Make<FilterHoldRequirement>(std::move(rep));
  if (Error err = req.Validate()) return {{}, err};
  return {std::move(req), {}};
}

Error channelRequired(std::string_view channel) {
  if (channel.empty()) return Error::New("tidelock: hold requirement channel is required");
  return {};
}

// Checks, in order: the channel, a trigger allowed for the gate (terminal or provider_error for a
// terminal gate, tool_call_fragment for a fragment gate), the buffer range, and the kinds. Gates
// keep evidenceRunes at zero because they release on their trigger, not on a threshold.
Result<FilterHoldRequirement> newGate(std::string_view channel, const std::vector<EventKind>& kinds,
                                      const EventKind& trigger, int64_t maxBufferRunes, const FilterHoldMode& mode) {
  if (Error err = channelRequired(channel)) return {{}, err};
  const bool terminal = mode == FilterHoldMode::kTerminalGate;
  if (terminal) {
    if (!(trigger == EventKind::kTerminal) && !(trigger == EventKind::kProviderError)) {
      return {{},
              Error::New(StrCat("tidelock: terminal_gate trigger must be terminal or provider_error, got ",
                                Quote(trigger.String())))};
    }
  } else if (!(trigger == EventKind::kToolCallFragment)) {
    return {{},
            Error::New(
                StrCat("tidelock: fragment_gate trigger must be tool_call_fragment, got ", Quote(trigger.String())))};
  }
  if (!inRange(maxBufferRunes, kMinBufferRunes, kMaxBufferRunes)) {
    return {{},
            Error::New(StrCat("tidelock: ", mode.String(), " max_buffer_runes must be between ", kMinBufferRunes,
                              " and ", kMaxBufferRunes, ", got ", maxBufferRunes))};
  }
  auto [sorted, err] = checkSubscribedKinds(mode.String(), kinds);
  if (err) return {{}, err};
  return finish({.channel = std::string(channel),
                 .mode = mode,
                 .subscribedKinds = std::move(sorted),
                 .evidenceRunes = 0,
                 .triggerKind = trigger,
                 .maxBufferRunes = maxBufferRunes});
}

// Merge strength: the stronger mode of a channel wins.
int strength(const FilterHoldMode& mode) {
  if (mode == FilterHoldMode::kRollingWindow) return 1;
  if (mode == FilterHoldMode::kFragmentGate) return 2;
  if (mode == FilterHoldMode::kTerminalGate) return 3;
  return 0;
}

// Keeps a's kinds, appends b's kinds that are not yet present, then sorts, so the union has no
// duplicates and a fixed order.
std::vector<EventKind> unionKinds(const std::vector<EventKind>& a, const std::vector<EventKind>& b) {
  std::vector<EventKind> out = a;
  for (const EventKind& k : b) {
    if (!holds(out, k)) out.push_back(k);
  }
  sortKinds(out);
  return out;
}

void appendKind(std::vector<EventKind>& list, const EventKind& kind) {
  if (!holds(list, kind)) list.push_back(kind);
}

// A side with no trigger, such as rolling_window, fits with anything. Two triggers must be equal,
// so a fragment gate on tool_call_fragment merged with a terminal gate on terminal is refused, as
// are two terminal gates on terminal and on provider_error.
Error triggersCompatible(const HoldRep& a, const HoldRep& b) {
  if (a.triggerKind.String().empty() || b.triggerKind.String().empty() || a.triggerKind == b.triggerKind) return {};
  return Error::New(StrCat("tidelock: incompatible terminal triggers ", Quote(a.triggerKind.String()), " vs ",
                           Quote(b.triggerKind.String())));
}

// Zero counts as unset, so the other side's buffer wins; otherwise the smaller buffer wins.
int64_t minBuffer(int64_t a, int64_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}

// Merges two requirements on one channel; the channel and kinds come from both, with the kinds
// unioned. Which branch runs depends on whether the modes match. The stronger mode and its trigger
// win, the buffer shrinks to the smaller one, and the triggers must agree.
Result<FilterHoldRequirement> merge(const FilterHoldRequirement& existing, const FilterHoldRequirement& next) {
  const auto& e = ValueAccess::Rep(existing);
  const auto& n = ValueAccess::Rep(next);
  HoldRep out{.channel = e.channel,
              .mode = e.mode,
              .subscribedKinds = unionKinds(e.subscribedKinds, n.subscribedKinds),
              .evidenceRunes = 0,
              .triggerKind = e.triggerKind,
              .maxBufferRunes = 0};
  // Between different modes, evidenceRunes stays zero: a rolling window loses to either gate by
  // strength, and gates must not carry evidence.
  if (!(e.mode == n.mode)) {
    if (strength(n.mode) > strength(e.mode)) {
      out.mode = n.mode;
      out.triggerKind = n.triggerKind;
    }
    out.maxBufferRunes = minBuffer(e.maxBufferRunes, n.maxBufferRunes);
    if (Error err = triggersCompatible(e, n)) return {{}, err};
  } else if (e.mode == FilterHoldMode::kRollingWindow) {
    out.evidenceRunes = std::max(e.evidenceRunes, n.evidenceRunes);
    out.maxBufferRunes = std::min(e.maxBufferRunes, n.maxBufferRunes);
    if (out.maxBufferRunes < out.evidenceRunes) {
      return {{},
              Error::New(StrCat("tidelock: merged rolling buffer ", out.maxBufferRunes, " < evidence threshold ",
                                out.evidenceRunes))};
    }
  } else {
    if (Error err = triggersCompatible(e, n)) return {{}, err};
    out.maxBufferRunes = std::min(e.maxBufferRunes, n.maxBufferRunes);
  }
  auto merged = ValueAccess::Make<FilterHoldRequirement>(std::move(out));
  // The final Validate catches whatever the branches did not check, wrapped so the message names
  // the merge.
  if (Error err = merged.Validate()) {
    return {{}, Error::New(StrCat("tidelock: merged requirement invalid: ", err.Message()))};
  }
  return {std::move(merged), {}};
}

// Hands back a copy of the channel's list; a channel the map lacks gets an empty list.
template <class Map>
std::vector<EventKind> kindsOf(const Map& map, std::string_view channel) {
  auto it = map.find(channel);
  if (it == map.end()) return {};
  return it->second;
}

}  // namespace

// ---- hold modes and requirements ----

Error FilterHoldMode::Validate() const {
  // Membership means the text is one of FilterHoldMode's listed members.
  return internal::IsMember(*this) ? Error() : Error::New(StrCat("tidelock: unknown filter hold mode: ", String()));
}

// Only the three holding modes block; none and any unknown text do not.
bool FilterHoldRequirement::IsBlocking() const {
  return rep_.mode == FilterHoldMode::kRollingWindow || rep_.mode == FilterHoldMode::kTerminalGate ||
         rep_.mode == FilterHoldMode::kFragmentGate;
}

// Per-mode field rules. None carries no evidence, trigger or buffer. rolling_window needs evidence
// and a buffer in range and no trigger. The gates need zero evidence, an allowed trigger and a
// buffer in range. Validate does not compare buffer with evidence; the rolling constructor and
// merge do that.
Error FilterHoldRequirement::Validate() const {
  if (rep_.channel.empty()) return Error::New("tidelock: hold requirement channel is required");
  if (Error err = rep_.mode.Validate()) return err;
  if (rep_.subscribedKinds.empty()) return Error::New("tidelock: hold requirement subscribed kinds must not be empty");
  // A trigger counts as present when its text is non-empty; a default EventKind has none.
  const bool hasTrigger = !rep_.triggerKind.String().empty();
  if (rep_.mode == FilterHoldMode::kNone) {
    if (rep_.evidenceRunes != 0) return Error::New("tidelock: none mode must not have evidence_runes");
    if (hasTrigger) return Error::New("tidelock: none mode must not have a trigger");
    if (rep_.maxBufferRunes != 0) return Error::New("tidelock: none mode must not have max_buffer_runes");
    return {};
  }
  if (rep_.mode == FilterHoldMode::kRollingWindow) {
    if (!inRange(rep_.evidenceRunes, kMinEvidenceRunes, kMaxEvidenceRunes)) {
      return Error::New("tidelock: rolling_window evidence_runes out of range");
    }
    if (hasTrigger) return Error::New("tidelock: rolling_window mode must not have a trigger");
    if (!inRange(rep_.maxBufferRunes, kMinBufferRunes, kMaxBufferRunes)) {
      return Error::New("tidelock: rolling_window max_buffer_runes out of range");
    }
    return {};
  }
  if (rep_.mode == FilterHoldMode::kTerminalGate) {
    if (rep_.evidenceRunes != 0) return Error::New("tidelock: terminal_gate mode must not have evidence_runes");
    if (!(rep_.triggerKind == EventKind::kTerminal) && !(rep_.triggerKind == EventKind::kProviderError)) {
      return Error::New("tidelock: terminal_gate trigger must be terminal or provider_error");
    }
    if (!inRange(rep_.maxBufferRunes, kMinBufferRunes, kMaxBufferRunes)) {
      return Error::New("tidelock: terminal_gate max_buffer_runes out of range");
    }
    return {};
  }
  // The mode passed Validate and none of the other three returned, so only fragment_gate reaches
  // here.
  if (rep_.evidenceRunes != 0) return Error::New("tidelock: fragment_gate mode must not have evidence_runes");
  if (!(rep_.triggerKind == EventKind::kToolCallFragment)) {
    return Error::New("tidelock: fragment_gate trigger must be tool_call_fragment");
  }
  if (!inRange(rep_.maxBufferRunes, kMinBufferRunes, kMaxBufferRunes)) {
    return Error::New("tidelock: fragment_gate max_buffer_runes out of range");
  }
  return {};
}

// A none requirement subscribes to kinds but holds nothing, so its evidence, trigger and buffer
// stay zero, as Validate demands.
Result<FilterHoldRequirement> NewFilterHoldRequirementNone(std::string_view channel,
                                                           const std::vector<EventKind>& subscribedKinds) {
  if (Error err = channelRequired(channel)) return {{}, err};
  auto [sorted, err] = checkSubscribedKinds(FilterHoldMode::kNone.String(), subscribedKinds);
  if (err) return {{}, err};
  return finish({.channel = std::string(channel),
                 .mode = FilterHoldMode::kNone,
                 .subscribedKinds = std::move(sorted),
                 .evidenceRunes = 0,
                 .triggerKind = EventKind(),
                 .maxBufferRunes = 0});
}

// Checks run in this order: channel, evidence range, buffer at least evidence, buffer range,
// kinds. For example, evidence 5 with buffer 8 clears the third check but fails the fourth, since
// the minimum buffer is 10.
Result<FilterHoldRequirement> NewFilterHoldRequirementRollingWithMaxBuffer(
    std::string_view channel, const std::vector<EventKind>& subscribedKinds, int64_t evidenceRunes,
    int64_t maxBufferRunes) {
  if (Error err = channelRequired(channel)) return {{}, err};
  if (!inRange(evidenceRunes, kMinEvidenceRunes, kMaxEvidenceRunes)) {
    return {{},
            Error::New(StrCat("tidelock: rolling_window evidence_runes must be between ", kMinEvidenceRunes, " and ",
                              kMaxEvidenceRunes, ", got ", evidenceRunes))};
  }
  if (maxBufferRunes < evidenceRunes) {
    return {{},
            Error::New(StrCat("tidelock: rolling_window max_buffer_runes must be >= evidence_runes, got evidence=",
                              evidenceRunes, " buffer=", maxBufferRunes))};
  }
  if (!inRange(maxBufferRunes, kMinBufferRunes, kMaxBufferRunes)) {
    return {{},
            Error::New(StrCat("tidelock: rolling_window max_buffer_runes must be between ", kMinBufferRunes, " and ",
                              kMaxBufferRunes, ", got ", maxBufferRunes))};
  }
  auto [sorted, err] = checkSubscribedKinds(FilterHoldMode::kRollingWindow.String(), subscribedKinds);
  if (err) return {{}, err};
  return finish({.channel = std::string(channel),
                 .mode = FilterHoldMode::kRollingWindow,
                 .subscribedKinds = std::move(sorted),
                 .evidenceRunes = evidenceRunes,
                 .triggerKind = EventKind(),
                 .maxBufferRunes = maxBufferRunes});
}

// With the default buffer of 4096, any evidence above 4096 is refused by the
// buffer-at-least-evidence check.
Result<FilterHoldRequirement> NewFilterHoldRequirementRolling(std::string_view channel,
                                                              const std::vector<EventKind>& subscribedKinds,
                                                              int64_t evidenceRunes) {
  return NewFilterHoldRequirementRollingWithMaxBuffer(channel, subscribedKinds, evidenceRunes, kDefaultBufferRunes);
}

Result<FilterHoldRequirement> NewFilterHoldRequirementTerminalGateWithMaxBuffer(
    std::string_view channel, const std::vector<EventKind>& subscribedKinds, const EventKind& triggerKind,
    int64_t maxBufferRunes) {
  // The two terminal-gate constructors differ only in the buffer: the given one or the default
  // 4096; newGate does every check.
  return newGate(channel, subscribedKinds, triggerKind, maxBufferRunes, FilterHoldMode::kTerminalGate);
}

Result<FilterHoldRequirement> NewFilterHoldRequirementTerminalGate(std::string_view channel,
                                                                   const std::vector<EventKind>& subscribedKinds,
                                                                   const EventKind& triggerKind) {
  return newGate(channel, subscribedKinds, triggerKind, kDefaultBufferRunes, FilterHoldMode::kTerminalGate);
}

Result<FilterHoldRequirement> NewFilterHoldRequirementFragmentGateWithMaxBuffer(
    std::string_view channel, const std::vector<EventKind>& subscribedKinds, const EventKind& triggerKind,
    int64_t maxBufferRunes) {
  // Same as the terminal gate, with the fragment gate's single allowed trigger.
  return newGate(channel, subscribedKinds, triggerKind, maxBufferRunes, FilterHoldMode::kFragmentGate);
}

Result<FilterHoldRequirement> NewFilterHoldRequirementFragmentGate(std::string_view channel,
                                                                   const std::vector<EventKind>& subscribedKinds,
                                                                   const EventKind& triggerKind) {
  return newGate(channel, subscribedKinds, triggerKind, kDefaultBufferRunes, FilterHoldMode::kFragmentGate);
}

// The filter id must pass NewStableTokenRequired, and the requirement is checked again so a
// default-built one is refused. A binding with blocksRelease false only observes in the plan.
Result<FilterHoldBinding> NewFilterHoldBinding(std::string_view filterID, const FilterHoldRequirement& req,
                                               bool blocksRelease) {
  auto [token, err] = NewStableTokenRequired("filterID", filterID);
  if (err) return {{}, err};
  if (Error verr = req.Validate()) return {{}, verr};
  return {ValueAccess::Make<FilterHoldBinding>(
              {.filterID = std::move(token), .requirement = req, .blocksRelease = blocksRelease}),
          {}};
}

// ---- evidence plan ----

Result<EvidencePlan> NewEvidencePlan(const std::vector<FilterHoldBinding>& bindings) {
  // Each binding adds its kinds to its channel's subscribed set. A non-blocking or none binding
  // only observes. A blocking one adds its kinds to the channel's blocking set and is merged into
  // the channel's one blocking requirement. heldKinds follows the strongest requirement seen;
  // kinds that only a weaker one subscribes to become observe-only. For example, rolling over
  // {reasoning_delta, text_delta} followed by a terminal gate over {text_delta} demotes
  // reasoning_delta, and held becomes {text_delta}.
  ValueAccess::RepOf<EvidencePlan> plan;
  for (const FilterHoldBinding& binding : bindings) {
    const auto& b = ValueAccess::Rep(binding);
    const auto& req = ValueAccess::Rep(b.requirement);
    const std::string& ch = req.channel;
    plan.allKinds[ch] = unionKinds(plan.allKinds[ch], req.subscribedKinds);
    if (!b.blocksRelease || req.mode == FilterHoldMode::kNone) {
      plan.observeOnlyKinds[ch] = unionKinds(plan.observeOnlyKinds[ch], req.subscribedKinds);
      continue;
    }
    plan.blockingKinds[ch] = unionKinds(plan.blockingKinds[ch], req.subscribedKinds);
    auto existing = plan.blockingRequirements.find(ch);
    if (existing == plan.blockingRequirements.end()) {
      plan.blockingRequirements.emplace(ch, b.requirement);
      plan.heldKinds.emplace(ch, req.subscribedKinds);
      continue;
    }
    // Taken by reference before merge, so the replacement below lands in the plan.
    std::vector<EventKind>& held = plan.heldKinds[ch];
    const bool stronger = strength(req.mode) > strength(ValueAccess::Rep(existing->second).mode);
    if (stronger) {
      for (const EventKind& k : held) {
        if (!holds(req.subscribedKinds, k)) appendKind(plan.observeOnlyKinds[ch], k);
      }
    } else {
      for (const EventKind& k : req.subscribedKinds) {
        if (!holds(held, k)) appendKind(plan.observeOnlyKinds[ch], k);
      }
    }
    // A failed merge fails the whole plan, not just this binding.
    auto [merged, err] = merge(existing->second, b.requirement);
    if (err) return {{}, err};
    existing->second = std::move(merged);
    if (stronger) held = req.subscribedKinds;
  }
  return {ValueAccess::Make<EvidencePlan>(std::move(plan)), {}};
}

bool EvidencePlan::HasBlockingRequirement(std::string_view channel) const {
  return rep_.blockingRequirements.find(channel) != rep_.blockingRequirements.end();
}

// A found requirement comes back with the flag set; a missing channel gives the default lookup.
BlockingRequirementLookup EvidencePlan::BlockingRequirementFor(std::string_view channel) const {
  auto it = rep_.blockingRequirements.find(channel);
  if (it == rep_.blockingRequirements.end()) return {};
  return {it->second, true};
}

Result<FilterHoldRequirement> EvidencePlan::BlockingRequirement(std::string_view channel) const {
  auto it = rep_.blockingRequirements.find(channel);
  if (it == rep_.blockingRequirements.end()) {
    return {{}, Error::New(StrCat("tidelock: no blocking requirement for channel: ", channel))};
  }
  return {it->second, {}};
}

std::vector<EventKind> EvidencePlan::SubscribeKinds(std::string_view channel) const {
  return kindsOf(rep_.allKinds, channel);
}

std::vector<EventKind> EvidencePlan::BlockingKinds(std::string_view channel) const {
  return kindsOf(rep_.blockingKinds, channel);
}

std::vector<EventKind> EvidencePlan::ObserveKinds(std::string_view channel) const {
  return kindsOf(rep_.observeOnlyKinds, channel);
}

// ---- epochs and signals ----

Error EvidenceTailSignal::Validate() const {
  return internal::IsMember(*this) ? Error() : Error::New(StrCat("tidelock: unknown evidence tail signal: ", String()));
}

// Builds an epoch value from its parts without recording it anywhere; the id is taken as given.
Result<EvidenceEpoch> NewEvidenceEpoch(uint64_t id, std::string_view channel, const FilterHoldMode& mode,
                                       bool triggered, std::string_view reason) {
  if (channel.empty()) return {{}, Error::New("tidelock: epoch channel is required")};
  if (Error err = mode.Validate()) return {{}, err};
  return {ValueAccess::Make<EvidenceEpoch>({.id = id,
                                            .channel = std::string(channel),
                                            .mode = mode,
                                            .triggered = triggered,
                                            .reason = std::string(reason)}),
          {}};
}

// ---- evidence tail ----

namespace {

using internal::ChannelRoute;
using internal::ChannelState;
using internal::EpochRecord;
using internal::FragmentState;
using internal::PendingEntry;
using TailRep = ValueAccess::RepOf<EvidenceTail>;
using PayloadField = const std::string EventRep::*;

// The field a kind's runes are counted in, or none for kinds without one.
PayloadField payloadFieldOf(const EventKind& kind) {
  if (kind == EventKind::kTextDelta) return &EventRep::textDelta;
  if (kind == EventKind::kReasoningDelta) return &EventRep::reasoningDelta;
  if (kind == EventKind::kToolCallFragment) return &EventRep::toolCallArgs;
  return nullptr;
}

// The text an event's runes are counted in, or nothing for kinds without one.
const std::string* payloadOf(const NormalizedEvent& event) {
  const auto& rep = ValueAccess::Rep(event);
  const PayloadField field = payloadFieldOf(rep.kind);
  return field == nullptr ? nullptr : &(rep.*field);
}

// The same three kinds that payloadFieldOf maps; only these can be sent to the release sink.
bool hasReleaseForm(const EventKind& kind) {
  return kind == EventKind::kTextDelta || kind == EventKind::kReasoningDelta || kind == EventKind::kToolCallFragment;
}

// Sets an append's answer in the one result Append returns.
void answer(AppendResult& out, EvidenceEpoch epoch, const EvidenceTailSignal& signal) {
  out.epoch = std::move(epoch);
  out.signal = signal;
}

// The sequence of a channel's oldest pending entry, or the next one when
// nothing is pending: nothing below it can be released any more.
int64_t firstPending(const ChannelState& state) {
  return state.pendingEntries.empty() ? state.nextSequence : state.pendingEntries.front().sequence;
}

// Clearing the token makes ConfirmRelease's token match fail for this record from now on.
void markInvalidated(EpochRecord& rec) {
  rec.invalidated = true;
  rec.prepared = false;
  rec.token.clear();
  rec.snapshotSize = 0;
}

// One shared error object, returned on every prefix mismatch.
const Error& errPreparedSnapshotMismatch() {
  static const Error& err = Error::NewSentinel("tidelock: prepared snapshot prefix mismatch");
  return err;
}

// Tokens read "prepared-<epoch>-<count>-<nonce>", as issueToken writes them.
constexpr std::string_view kTokenPrefix = "prepared-";

// The epoch id a token names, or 0 when it names none.
uint64_t TokenEpoch(std::string_view token) {
  std::string_view rest = token.substr(kTokenPrefix.size());
  uint64_t id = 0;
  size_t i = 0;
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    if (id > (UINT64_MAX - 9) / 10) return 0;
    id = id * 10 + static_cast<uint64_t>(rest[i] - '0');
  }
  if (i == 0 || i == rest.size() || rest[i] != '-') return 0;
  return id;
}

// The same event with its text cut to its last `keep` code points.
Result<NormalizedEvent> cutEvent(const NormalizedEvent& event, int64_t keep) {
  const auto& rep = ValueAccess::Rep(event);
  if (rep.kind == EventKind::kTextDelta) {
    return NewTextDeltaEvent(rep.channel, internal::LastRunes(rep.textDelta, keep), rep.timestamp);
  }
  if (rep.kind == EventKind::kReasoningDelta) {
    return NewReasoningDeltaEvent(rep.channel, internal::LastRunes(rep.reasoningDelta, keep), rep.timestamp);
  }
  return NewToolCallFragmentEvent(rep.channel, rep.toolCallID, rep.toolCallName,
                                  internal::LastRunes(rep.toolCallArgs, keep), rep.timestamp);
}

// ---- channels and routes ----

ChannelState& stateFor(TailRep& t, ChannelRoute& route) {
  if (route.state != nullptr) return *route.state;
  auto it = t.channelState.find(route.channel);
  if (it == t.channelState.end()) {
    const auto& req = ValueAccess::Rep(*route.requirement);
    ChannelState state;
    state.maxBufferRunes = req.maxBufferRunes;
    state.effectiveEvidenceRunes = req.evidenceRunes > 0 ? req.evidenceRunes : req.maxBufferRunes;
    it = t.channelState.emplace(route.channel, std::move(state)).first;
  }
  route.state = &it->second;
  return it->second;
}

// The trigger flag compares the kind with the channel requirement's trigger. Holding is decided in
// order: not subscribed when the kind has no release form or the channel does not block it; held
// when there is no held list or the list has the kind; otherwise demoted, meaning only a weaker
// merged requirement subscribed to it.
void learnKind(ChannelRoute& route, const EventKind& kind) {
  using Holding = ChannelRoute::Holding;
  route.kindKnown = true;
  route.lastKind = kind;
  route.lastPayload = payloadFieldOf(kind);
  route.lastIsTerminal = kind == EventKind::kTerminal;
  route.lastIsTrigger = route.requirement != nullptr && kind == ValueAccess::Rep(*route.requirement).triggerKind;
  // Only events that can be released are held: anything else would sit in a
  // snapshot's range without being sent, and confirmation counts entries.
  route.lastHolding = !hasReleaseForm(kind) || route.blockingKinds == nullptr || !holds(*route.blockingKinds, kind)
                          ? Holding::kNotSubscribed
                      : route.heldKinds == nullptr || holds(*route.heldKinds, kind) ? Holding::kHeld
                                                                                    : Holding::kDemoted;
}

// What the plan says of an event's channel and kind, resolved once for a run
// of appends on one channel and of one kind.
ChannelRoute& routeFor(TailRep& t, const std::string& channel, const EventKind& kind) {
  ChannelRoute& route = t.route;
  if (!route.resolved || !internal::SameText(route.channel, channel)) {
    const auto& plan = ValueAccess::Rep(t.plan);
    const auto find = [&](auto& map) -> decltype(&map.begin()->second) {
      auto it = map.find(channel);
      return it == map.end() ? nullptr : &it->second;
    };
    route.resolved = true;
    route.channel = channel;
    route.requirement = find(plan.blockingRequirements);
    route.blockingKinds = find(plan.blockingKinds);
    route.heldKinds = find(plan.heldKinds);
    route.state = find(t.channelState);
    const FilterHoldMode* mode = route.requirement == nullptr ? nullptr : &ValueAccess::Rep(*route.requirement).mode;
    route.rolling = mode != nullptr && *mode == FilterHoldMode::kRollingWindow;
    route.terminalGate = mode != nullptr && *mode == FilterHoldMode::kTerminalGate;
    route.kindKnown = false;
  }
  if (!route.kindKnown || !(route.lastKind == kind)) learnKind(route, kind);
  return route;
}

// ---- epoch records ----

// How many finished records stay whole for inspection before only their ids
// are kept.
constexpr size_t kRecentFinishedRecords = 32;

// Keeps the last 32 finished records whole. Each one pushed past that is erased from the map and
// remembered only by id in finishedIds, so PrepareRelease can still report it as finished; the
// 33rd to finish evicts the first.
void noteFinished(TailRep& t, uint64_t epochID) {
  t.recentFinished.push_back(epochID);
  while (t.recentFinished.size() > kRecentFinishedRecords) {
    const uint64_t old = t.recentFinished.front();
    t.recentFinished.pop_front();
    auto it = t.epochs.find(old);
    // A record already erased, for instance by ResetForReplace's clearing, is skipped.
    if (it == t.epochs.end()) continue;
    // Records of a channel finish in this same order, so one still listed
    // under its channel is the oldest there: leaving costs no search.
    if (auto finished = t.finishedByChannel.find(it->second.channel); finished != t.finishedByChannel.end()) {
      if (!finished->second.empty() && finished->second.front() == old) finished->second.pop_front();
    }
    t.epochs.erase(it);
    t.finishedIds.Add(old);
  }
}

// Finishes a record that was not invalidated; `emptied` when it was not
// consumed either, so nothing is left in its range.
void retire(TailRep& t, uint64_t epochID, const std::string& channel, ChannelState& state, bool emptied) {
  if (emptied) state.emptiedIds.Add(epochID);
  t.finishedByChannel[channel].push_back(epochID);
  noteFinished(t, epochID);
}

// Finishes the live records of a channel whose ranges lie wholly below its
// first pending entry.
void retireEmptied(TailRep& t, const std::string& channel, ChannelState& state) {
  auto live = t.liveEpochs.find(channel);
  if (live == t.liveEpochs.end()) return;
  const int64_t first = firstPending(state);
  // The key, not the caller's text: that may belong to a record retired here.
  const std::string& key = live->first;
  std::deque<uint64_t>& ids = live->second;
  // Each record ends where the channel's next sequence stood when it was
  // issued, so those that end below the first pending entry come first.
  while (!ids.empty()) {
    const uint64_t id = ids.front();
    auto it = t.epochs.find(id);
    // A record missing from the map is still dropped from the live list but is not retired.
    if (it != t.epochs.end() && it->second.snapEndSeq > first) break;
    ids.pop_front();
    // A record that was never consumed here had its range confirmed through another epoch, so it
    // is retired as emptied.
    if (it != t.epochs.end()) retire(t, id, key, state, !it->second.consumed);
  }
}

// Every record of the channel, finished or live, becomes invalidated and can no longer be prepared
// or confirmed. The channel's outstanding token goes too. Clearing emptiedIds makes an evicted
// record read as finished rather than as having nothing unconfirmed.
void invalidateChannel(TailRep& t, const std::string& channel, ChannelState& state) {
  // The lists are emptied, not dropped: a fragment gate refills them at once.
  // Finished records read as invalidated too, whole or by their ids.
  state.emptiedIds.clear();
  if (auto finished = t.finishedByChannel.find(channel); finished != t.finishedByChannel.end()) {
    for (uint64_t id : finished->second) {
      if (auto it = t.epochs.find(id); it != t.epochs.end()) markInvalidated(it->second);
    }
    finished->second.clear();
  }
  if (auto live = t.liveEpochs.find(channel); live != t.liveEpochs.end()) {
    for (uint64_t id : live->second) {
      auto it = t.epochs.find(id);
      if (it == t.epochs.end()) continue;
      markInvalidated(it->second);
      noteFinished(t, id);
    }
    live->second.clear();
  }
  t.preparedByChannel.erase(channel);
}

// Uses up an epoch id but stores no record, so PrepareRelease on it reports an unknown or
// observation-only epoch.
EvidenceEpoch observe(TailRep& t, const std::string& channel, const FilterHoldMode& mode, const char* reason) {
  ++t.epochCounter;
  return ValueAccess::Make<EvidenceEpoch>(
      {.id = t.epochCounter, .channel = channel, .mode = mode, .triggered = false, .reason = reason});
}

// A ready epoch over [startSeq, endSeq); one over nothing still pending
// finishes at once.
EvidenceEpoch issueReady(TailRep& t, const std::string& channel, const FilterHoldMode& mode, const char* reason,
                         int64_t startSeq, int64_t endSeq, ChannelState& state) {
  const uint64_t id = ++t.epochCounter;
  t.epochs[id] = EpochRecord{.epochID = id,
                             .channel = channel,
                             .mode = mode,
                             .consumed = false,
                             .prepared = false,
                             .token = {},
                             .snapshotSize = 0,
                             .snapStartSeq = startSeq,
                             .snapEndSeq = endSeq,
                             .confirmedCount = 0,
                             .invalidated = false};
  if (endSeq <= firstPending(state)) {
    retire(t, id, channel, state, true);
  } else {
    t.liveEpochs[channel].push_back(id);
  }
  return ValueAccess::Make<EvidenceEpoch>(
      {.id = id, .channel = channel, .mode = mode, .triggered = true, .reason = reason});
}

// ---- the steps of Append ----

// The event's rune count, or -1 when its text is not valid UTF-8.
int64_t countRunes(const ChannelRoute& route, const EventRep& rep) {
  return route.lastPayload == nullptr ? 0 : internal::ValidRuneCount(rep.*route.lastPayload);
}

// Answers an event the channel does not hold: no requirement, the terminal
// gate's trigger, a rolling window's end of stream, a kind not subscribed or
// demoted. False when the event is to be held.
bool answerUnheld(TailRep& t, ChannelRoute& route, AppendResult& out) {
  const std::string& channel = route.channel;
  if (route.requirement == nullptr) {
    answer(out, observe(t, channel, FilterHoldMode::kNone, "pass_through_no_requirement"), EvidenceTailSignal::kReady);
    return true;
  }
  const FilterHoldMode& mode = ValueAccess::Rep(*route.requirement).mode;
  if (route.terminalGate && route.lastIsTrigger) {
    ChannelState& state = stateFor(t, route);
    // With nothing pending the range starts at 0 and ends at nextSequence, which equals
    // firstPending, so issueReady retires it at once.
    const int64_t start = state.pendingEntries.empty() ? 0 : state.pendingEntries.front().sequence;
    answer(out, issueReady(t, channel, mode, "configured_trigger", start, state.nextSequence, state),
           EvidenceTailSignal::kTrigger);
    return true;
  }
  // A rolling window makes entries ready only at its threshold, so the end of
  // the stream releases whatever is still held below it.
  if (route.rolling && route.lastIsTerminal) {
    ChannelState& state = stateFor(t, route);
    answer(out, issueReady(t, channel, mode, "stream_end_remainder", firstPending(state), state.nextSequence, state),
           EvidenceTailSignal::kTrigger);
    return true;
  }
  using Holding = ChannelRoute::Holding;
  if (route.lastHolding == Holding::kNotSubscribed) {
    answer(out, observe(t, channel, mode, "event_not_subscribed"), EvidenceTailSignal::kNone);
    return true;
  }
  if (route.lastHolding == Holding::kDemoted) {
    answer(out, observe(t, channel, mode, "observe_only_pass_through"), EvidenceTailSignal::kNone);
    return true;
  }
  return false;
}

// Refuses an event that the channel's buffer, or its tool call's, cannot
// take. A fragment's tool call gets its state here even when refused; it is
// left in `fragment` for the event to be stored under.
bool refuseOverflow(TailRep& t, const ChannelRoute& route, ChannelState& state, const EventRep& rep, int64_t runes,
                    FragmentState*& fragment, AppendResult& out) {
  // The buffer check covers the whole channel. For example, buffer 4096 with 4000 pending and a
  // 100-rune event gives 4100 and is refused with an observation epoch. The tool-call check below
  // sets only the signal.
  if (state.pendingRunes + runes > state.maxBufferRunes) {
    answer(out, observe(t, route.channel, ValueAccess::Rep(*route.requirement).mode, "overflow_beyond_buffer_limit"),
           EvidenceTailSignal::kOverflow);
    return true;
  }
  if (route.lastPayload != &EventRep::toolCallArgs) return false;
  // The tool call's state is created before its own limit is checked and stays even when that
  // check refuses.
  auto it = state.fragmentState.find(rep.toolCallID);
  if (it == state.fragmentState.end()) {
    it = state.fragmentState
             .emplace(rep.toolCallID,
                      FragmentState{.toolCallID = rep.toolCallID, .entries = {}, .runes = 0, .completed = false})
             .first;
  }
  fragment = &it->second;
  if (fragment->runes + runes > state.maxBufferRunes) {
    out.signal = EvidenceTailSignal::kOverflow;
    return true;
  }
  return false;
}

// Stores the event as the channel's newest pending entry.
void hold(ChannelState& state, const NormalizedEvent& event, int64_t runes, FragmentState* fragment) {
  const int64_t seq = state.nextSequence++;
  // Filled in its slot: this runs for every held event.
  PendingEntry& entry = state.pendingEntries.emplace_back();
  entry.event = internal::cloneNormalizedEvent(event);
  entry.runes = runes;
  entry.kind = ValueAccess::Rep(event).kind;
  entry.sequence = seq;
  if (fragment != nullptr) {
    entry.toolCallID = fragment->toolCallID;
    fragment->entries.push_back(seq);
    fragment->runes += runes;
  } else {
    entry.toolCallID.clear();
  }
  state.pendingRunes += runes;
}

// A rolling window whose held runes reach its threshold makes every pending
// entry ready; other modes wait for their trigger.
void answerHeld(TailRep& t, const ChannelRoute& route, ChannelState& state, AppendResult& out) {
  const auto& req = ValueAccess::Rep(*route.requirement);
  if (!route.rolling || state.pendingRunes < req.evidenceRunes) return;
  answer(out,
         issueReady(t, route.channel, req.mode, "rolling_threshold_reached", state.pendingEntries.front().sequence,
                    state.nextSequence, state),
         EvidenceTailSignal::kThreshold);
}

// ---- the steps of PrepareRelease ----

Error errUnknownEpoch(uint64_t epochID) {
  return Error::Wrap(StrCat("tidelock: prepare release unknown or observation-only epoch ", epochID),
                     internal::ErrNothingToRelease);
}

Error errEpochFinished(uint64_t epochID) {
  return Error::Wrap(StrCat("tidelock: prepare release epoch ", epochID, " already consumed or invalidated"),
                     internal::ErrNothingToRelease);
}

Error errChannelHoldsToken(const std::string& channel, const std::string& token) {
  return Error::New(StrCat("tidelock: prepare release channel ", channel, " already has prepared token ", token));
}

Error errNothingUnconfirmed(uint64_t epochID) {
  return Error::Wrap(StrCat("tidelock: prepare release epoch ", epochID, " has no unconfirmed events"),
                     internal::ErrNothingToRelease);
}

// The refusal of a finished record that left the tail, in the order its
// record would have given it; an id too old to be remembered is unknown.
Error refuseLeftRecord(const TailRep& t, uint64_t epochID) {
  if (!t.finishedIds.Contains(epochID, t.epochCounter)) return errUnknownEpoch(epochID);
  for (const auto& [channel, state] : t.channelState) {
    if (!state.emptiedIds.Contains(epochID, t.epochCounter)) continue;
    if (auto held = t.preparedByChannel.find(channel); held != t.preparedByChannel.end()) {
      return errChannelHoldsToken(channel, held->second);
    }
    return errNothingUnconfirmed(epochID);
  }
  return errEpochFinished(epochID);
}

// The record an epoch id names, if it can be prepared now.
Result<EpochRecord*> preparableRecord(TailRep& t, uint64_t epochID) {
  auto it = t.epochs.find(epochID);
  if (it == t.epochs.end()) return {nullptr, refuseLeftRecord(t, epochID)};
  if (it->second.consumed || it->second.invalidated) return {nullptr, errEpochFinished(epochID)};
  EpochRecord& rec = it->second;
  if (auto held = t.preparedByChannel.find(rec.channel); held != t.preparedByChannel.end()) {
    return {nullptr, errChannelHoldsToken(rec.channel, held->second)};
  }
  return {&rec, {}};
}

// Writes the release form of a held event as the next of `out`, or nothing
// for an event that the release constructors would refuse. The tail
// validated the event on Append, and this runs for every released event.
void putReleaseForm(std::vector<ReleaseEvent>& out, size_t& used, const NormalizedEvent& event) {
  const auto& rep = ValueAccess::Rep(event);
  const std::string* payload = payloadOf(event);
  if (payload == nullptr || payload->empty() || rep.channel.empty() || !IsSet(rep.timestamp)) return;
  if (rep.kind == EventKind::kToolCallFragment && (rep.toolCallID.empty() || rep.toolCallName.empty())) return;
  if (used == out.size()) out.emplace_back();
  ValueAccess::MakeOwnCopy(out[used++], event);
}

// The release forms of the record's still-pending entries, oldest first,
// written over the elements of the spare snapshot; `start` becomes the
// sequence the snapshot starts at.
std::vector<ReleaseEvent> takeSnapshot(TailRep& t, const EpochRecord& rec, int64_t& start) {
  std::vector<ReleaseEvent> snapshot = t.spareSnapshot.Take();
  size_t used = 0;
  start = rec.snapStartSeq;
  if (auto stateIt = t.channelState.find(rec.channel); stateIt != t.channelState.end()) {
    const auto& pending = stateIt->second.pendingEntries;
    const int64_t first = firstPending(stateIt->second);
    // Entries below the first pending one were confirmed through another
    // (overlapping) epoch; the snapshot starts where the pending list does.
    start = std::max(start, first);
    const int64_t inRange = std::min(rec.snapEndSeq, first + static_cast<int64_t>(pending.size())) - start;
    if (inRange > 0) snapshot.reserve(static_cast<size_t>(inRange));
    // Sequences of pending entries are consecutive, so the range starts at a
    // known index.
    for (size_t i = static_cast<size_t>(start - first); i < pending.size(); ++i) {
      const PendingEntry& entry = pending[i];
      if (entry.sequence >= rec.snapEndSeq) break;
      putReleaseForm(snapshot, used, entry.event);
    }
  }
  snapshot.erase(snapshot.begin() + static_cast<std::ptrdiff_t>(used), snapshot.end());
  return snapshot;
}

// Files token as the channel's outstanding one, in the node the last
// confirmation took out when there is one.
void fileToken(TailRep& t, const std::string& channel, const std::string& token) {
  auto& node = t.spareToken.filed;
  if (node.empty()) {
    t.preparedByChannel[channel] = token;
    return;
  }
  node.key() = channel;
  node.mapped() = token;
  auto filed = t.preparedByChannel.insert(std::move(node));
  if (!filed.inserted) filed.position->second = token;
}

// Binds a snapshot of `count` events to a new token, the channel's one
// outstanding token. Its copies go into the buffers the last one left.
std::string issueToken(TailRep& t, EpochRecord& rec, int64_t start, int64_t count) {
  ++t.tokenNonce;
  std::string token = std::move(t.spareToken.handedOut);
  token.clear();
  internal::StrAppend(token, kTokenPrefix, rec.epochID, "-", count, "-", t.tokenNonce);
  rec.snapStartSeq = start;
  rec.prepared = true;
  // Take the spare buffer first, so that the copy below writes into it.
  rec.token = std::move(t.spareToken.record);
  rec.token = token;
  rec.snapshotSize = count;
  fileToken(t, rec.channel, token);
  return token;
}

// ---- the steps of ConfirmRelease ----

// Whether the channel's pending list still starts with the first n events
// of the record's snapshot.
bool pendingStartsWithSnapshot(const ChannelState* state, const EpochRecord& rec, int64_t n) {
  if (state == nullptr || static_cast<int64_t>(state->pendingEntries.size()) < n) return false;
  for (int64_t i = 0; i < n; ++i) {
    if (state->pendingEntries[static_cast<size_t>(i)].sequence != rec.snapStartSeq + i) return false;
  }
  return true;
}

// Cuts the look-behind to the channel's last effectiveEvidenceRunes code
// points, dropping from the oldest end and cutting the oldest event kept.
void trimLookBehind(ChannelState& state) {
  auto& list = state.committedLookBehind;
  auto& runes = state.lookBehindEventRunes;
  const int64_t budget = state.effectiveEvidenceRunes;
  if (list.empty() || state.lookBehindRunes <= budget) return;
  const auto popFront = [&] {
    state.lookBehindRunes -= runes.front();
    list.pop_front();
    runes.pop_front();
  };
  // Drop from the oldest end while the newer events alone exceed the budget;
  // the first event left is the one the budget cuts through.
  while (list.size() > 1 && state.lookBehindRunes - runes.front() > budget) popFront();
  const int64_t keep = budget - (state.lookBehindRunes - runes.front());
  // keep is zero when the newer events fill the budget exactly, e.g. [4, 10] with budget 10, so
  // the oldest event goes whole.
  if (keep <= 0) {
    popFront();
    return;
  }
  auto [cut, err] = cutEvent(list.front(), keep);
  // When the cut event cannot be rebuilt, the oldest event is dropped whole, leaving less than the
  // budget.
  if (err) {
    popFront();
    return;
  }
  state.lookBehindRunes += keep - runes.front();
  list.front() = std::move(cut);
  runes.front() = keep;
}

// Moves the first n pending entries, which end before sequence `end`, into
// the look-behind, with their fragments' sequences.
void commitPending(ChannelState& state, int64_t n, int64_t end) {
  for (int64_t i = 0; i < n; ++i) {
    PendingEntry& entry = state.pendingEntries.front();
    state.pendingRunes -= entry.runes;
    state.lookBehindRunes += entry.runes;
    if (!entry.toolCallID.empty()) {
      auto fragIt = state.fragmentState.find(entry.toolCallID);
      if (fragIt != state.fragmentState.end()) {
        auto& seqs = fragIt->second.entries;
        while (!seqs.empty() && seqs.front() < end) seqs.pop_front();
        if (seqs.empty()) state.fragmentState.erase(fragIt);
      }
    }
    state.committedLookBehind.push_back(std::move(entry.event));
    state.lookBehindEventRunes.push_back(entry.runes);
    state.pendingEntries.pop_front();
  }
  state.committedCursor += n;
  trimLookBehind(state);
}

// ---- recovery ----

// Drops what is pending on every channel, keeping what was confirmed.
void dropPending(TailRep& t) {
  for (auto& [channel, state] : t.channelState) {
    state.pendingEntries = {};
    state.pendingRunes = 0;
    state.fragmentState = {};
    // Every record has its channel's state.
    invalidateChannel(t, channel, state);
  }
  t.preparedByChannel = {};
}

}  // namespace

// Kinds without a payload count zero.
int64_t internal::runeCountForEvent(const NormalizedEvent& event) {
  const std::string* text = payloadOf(event);
  return text == nullptr ? 0 : RuneCount(*text);
}

EvidenceTail::EvidenceTail() : rep_(std::make_unique<Rep>()) {}

EvidenceTail::~EvidenceTail() = default;

// Each blocking requirement is checked again, so a plan carrying a bad one is refused before any
// tail exists; the tail keeps its own copy of the plan.
Result<std::shared_ptr<EvidenceTail>> NewEvidenceTail(const EvidencePlan& plan) {
  for (const auto& [channel, req] : ValueAccess::Rep(plan).blockingRequirements) {
    if (Error err = req.Validate()) {
      return {nullptr, Error::New(StrCat("tidelock: compiled plan channel ", channel, ": ", err.Message()))};
    }
  }
  auto tail = std::make_shared<EvidenceTail>();
  tail->rep_->plan = plan;
  return {std::move(tail), {}};
}

// Refuses an invalid event or invalid UTF-8 before anything is held. After that, the event is
// answered unheld, refused for overflow, or held, in that order; a held event may then make a
// rolling window ready.
AppendResult EvidenceTail::Append(const NormalizedEvent& event) {
  // One result, filled by the step that answers, so that it is built in the
  // caller's place.
  AppendResult out;
  if (Error err = event.Validate()) {
    out.error = Error::New(StrCat("tidelock: append event validate: ", err.Message()));
    return out;
  }
  // The event outlives the call, so its fields are read in place.
  const EventRep& rep = ValueAccess::Rep(event);
  ChannelRoute& route = routeFor(*rep_, rep.channel, rep.kind);
  const int64_t runes = countRunes(route, rep);
  if (runes < 0) {
    out.error = Error::New(StrCat("tidelock: event ", rep.kind.String(), " contains invalid UTF-8"));
    return out;
  }
  if (answerUnheld(*rep_, route, out)) return out;
  ChannelState& state = stateFor(*rep_, route);
  FragmentState* fragment = nullptr;
  if (refuseOverflow(*rep_, route, state, rep, runes, fragment, out)) return out;
  hold(state, event, runes, fragment);
  answerHeld(*rep_, route, state, out);
  return out;
}

// Marks the tool call completed, then makes the safe prefix of pending entries ready. That prefix
// runs up to the first fragment of a tool call that is still open; other kinds count toward it.
// For example, text 4, call A 5, call B 6, text 7, with A just completed and B open, gives a safe
// prefix of 2 and the range [4, 6).
CompleteFragmentResult EvidenceTail::CompleteFragment(std::string_view channelView, std::string_view toolCallID) {
  if (channelView.empty())
    return {{}, EvidenceTailSignal::kNone, false, Error::New("tidelock: complete fragment channel is required")};
  if (toolCallID.empty()) {
    return {{}, EvidenceTailSignal::kNone, false, Error::New("tidelock: complete fragment tool call id is required")};
  }
  const auto& plan = ValueAccess::Rep(rep_->plan);
  auto reqIt = plan.blockingRequirements.find(channelView);
  if (reqIt == plan.blockingRequirements.end()) {
    return {{},
            EvidenceTailSignal::kNone,
            false,
            Error::New(StrCat("tidelock: no blocking requirement for channel: ", channelView))};
  }
  const FilterHoldMode& mode = ValueAccess::Rep(reqIt->second).mode;
  if (!(mode == FilterHoldMode::kFragmentGate)) {
    return {
        {},
        EvidenceTailSignal::kNone,
        false,
        Error::New(StrCat("tidelock: channel ", channelView, " is not fragment_gate mode (got ", mode.String(), ")"))};
  }
  auto stateIt = rep_->channelState.find(channelView);
  // No state means nothing was held on the channel; the default result reports no completion.
  if (stateIt == rep_->channelState.end()) return {};
  ChannelState& state = stateIt->second;
  auto fragIt = state.fragmentState.find(toolCallID);
  // An unknown or already completed tool call changes nothing and reports no completion.
  if (fragIt == state.fragmentState.end() || fragIt->second.completed) return {};
  fragIt->second.completed = true;

  // The safe prefix ends at the first fragment of a tool call still open.
  int64_t safe = 0;
  for (const PendingEntry& entry : state.pendingEntries) {
    if (entry.kind == EventKind::kToolCallFragment) {
      auto it = state.fragmentState.find(entry.toolCallID);
      if (it == state.fragmentState.end() || !it->second.completed) break;
    }
    ++safe;
  }
  // The call is marked completed, but the first pending entry belongs to an open call, so no epoch
  // is issued.
  if (safe == 0) return {{}, EvidenceTailSignal::kNone, true, {}};
  const std::string channel(channelView);
  // Earlier records of the channel are invalidated before the new one is issued, so the new epoch
  // is the only one over these entries.
  invalidateChannel(*rep_, channel, state);
  // safe is positive here, so the pending list is not empty.
  const int64_t start = state.pendingEntries.front().sequence;
  return {issueReady(*rep_, channel, mode, "fragment_completion_safe_prefix", start, start + safe, state),
          EvidenceTailSignal::kTrigger,
          true,
          {}};
}

// A channel never seen has a cursor of 0.
int64_t EvidenceTail::CommittedCursor(std::string_view channel) const {
  auto it = rep_->channelState.find(channel);
  return it == rep_->channelState.end() ? 0 : it->second.committedCursor;
}

// A record that passes preparableRecord but snapshots no events gets no token. Otherwise the token
// binds the snapshot's size and start, and blocks other preparations on the channel until
// ConfirmRelease.
Result<PreparedRelease> EvidenceTail::PrepareRelease(uint64_t epochID) {
  auto [rec, err] = preparableRecord(*rep_, epochID);
  if (err) return {{}, err};
  int64_t start = 0;
  std::vector<ReleaseEvent> snapshot = takeSnapshot(*rep_, *rec, start);
  if (snapshot.empty()) return {{}, errNothingUnconfirmed(epochID)};
  std::string token = issueToken(*rep_, *rec, start, static_cast<int64_t>(snapshot.size()));
  return {ValueAccess::Make<PreparedRelease>({.token = std::move(token), .releaseEvents = std::move(snapshot)}), {}};
}

// Confirms how many of the prepared events were sent. For example, a snapshot of 3 starting at 5,
// confirmed with 2, commits entries 5 and 6, moves the record's start to 7 and leaves it live for
// another PrepareRelease. A confirmation of 0 commits nothing but still frees the channel's token.
Error EvidenceTail::ConfirmRelease(std::string_view token, ReleaseConfirmation confirmation) {
  if (token.empty()) return Error::New("tidelock: confirm release token is required");
  if (!token.starts_with(kTokenPrefix)) return Error::New("tidelock: confirm release invalid token format");
  // A token whose epoch part does not parse looks up id 0. The full token must match, so an
  // earlier token of the same epoch is refused.
  auto recIt = rep_->epochs.find(TokenEpoch(token));
  if (recIt == rep_->epochs.end() || !recIt->second.prepared || recIt->second.token != token) {
    return Error::New("tidelock: confirm release token not found");
  }
  EpochRecord& rec = recIt->second;
  const int64_t n = confirmation.ReleasedEvents;
  if (n < 0) return Error::New("tidelock: confirm release released events must be non-negative");
  if (n > rec.snapshotSize) {
    return Error::New(StrCat("tidelock: confirm release ", n, " exceeds prepared snapshot ", rec.snapshotSize));
  }
  auto stateIt = rep_->channelState.find(rec.channel);
  ChannelState* state = stateIt == rep_->channelState.end() ? nullptr : &stateIt->second;
  if (n > 0) {
    // On a mismatch nothing changes, and the token stays outstanding.
    if (!pendingStartsWithSnapshot(state, rec, n)) return errPreparedSnapshotMismatch();
    commitPending(*state, n, rec.snapStartSeq + n);
  }
  // Only a confirmation of the whole snapshot consumes the record.
  if (n >= rec.snapshotSize) rec.consumed = true;
  rec.snapStartSeq += n;
  rec.confirmedCount += n;
  rec.prepared = false;
  // The token strings and the filed map node are kept as spares, which issueToken and fileToken
  // reuse.
  rep_->spareToken.record = std::move(rec.token);
  rec.token.clear();
  rep_->spareToken.filed = rep_->preparedByChannel.extract(rec.channel);
  // This record, when consumed, and every older one the confirmation left
  // with nothing pending are finished.
  if (n > 0) retireEmptied(*rep_, rec.channel, *state);
  return {};
}

// Hands back clones of the stored events.
std::vector<NormalizedEvent> EvidenceTail::EffectiveLookBehind(std::string_view channel) const {
  std::vector<NormalizedEvent> out;
  auto it = rep_->channelState.find(channel);
  if (it == rep_->channelState.end()) return out;
  out.reserve(it->second.committedLookBehind.size());
  for (const NormalizedEvent& event : it->second.committedLookBehind) {
    out.push_back(internal::cloneNormalizedEvent(event));
  }
  return out;
}

// Clears per-stream state, including the route cache, whose pointers refer to the cleared maps.
// The plan, the epoch counter and the spare buffers are not reset here, so later epoch ids keep
// rising.
void EvidenceTail::ResetForReplace() {
  rep_->route = {};
  rep_->channelState = {};
  rep_->epochs = {};
  rep_->preparedByChannel = {};
  rep_->liveEpochs = {};
  rep_->recentFinished = {};
  rep_->finishedByChannel = {};
  rep_->finishedIds.clear();
  rep_->tokenNonce = 0;
}

// Both continuation and terminal discard run the same drop of pending entries on every channel.
void EvidenceTail::PrepareContinuation() { dropPending(*rep_); }

void EvidenceTail::DiscardPendingForTerminal() { dropPending(*rep_); }

// A snapshot handed back by the caller; takeSnapshot writes over its elements next time.
void EvidenceTail::keepSpareSnapshot(std::vector<ReleaseEvent>&& events) {
  rep_->spareSnapshot.Keep(std::move(events));
}

// The token string handed out last; issueToken clears and rewrites it for the next token.
void EvidenceTail::keepSpareToken(std::string&& token) { rep_->spareToken.handedOut = std::move(token); }

}  // namespace tidelock
