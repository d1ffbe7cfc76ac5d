/*
 * Drives the library's evidence tail, commit boundary and stream releaser from fuzz input, keeping
 * a model of what each channel holds and checking every result against it. The constructor reads
 * the set-up record, and Setup builds the plan, the tail, a boundary over a model sink, an
 * optional canceller and the releaser. Run then reads one code byte and a fixed-size record per
 * operation, and Step dispatches it. ModelSink and ModelCanceller pass the library's callbacks
 * back into the harness, which checks them against the model and injects the faults DoFaults
 * chose. The first failure is kept with the operation's name and stops Run, and CheckAll runs the
 * shared invariants after most operations.
 */
#include "fuzz/stream_model/host.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <utility>

#include "fuzz/stream_model/text.h"
#include "tidelock/context.h"
#include "tidelock/event.h"
#include "tidelock/instant.h"
#include "tidelock/internal/strings.h"
#include "tidelock/test_peer_test.h"

namespace tidelock::fuzzing {

using internal::StrCat;

namespace {

// Fixed base of the harness clock. Each call to Now() returns one microsecond more than the last,
// so timestamps are distinct and increasing, and Deliver and host confirmation use them to
// identify events.
constexpr Instant kBase = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};

// Error text for traces, or "ok" when the error is empty.
std::string Show(const Error& err) { return err ? err.Message() : "ok"; }

bool Has(const std::vector<EventKind>& kinds, const EventKind& kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// The stronger hold mode of a channel's blocking bindings wins.
int Strength(const FilterHoldMode& mode) {
  // Any other mode ranks 0. ModelHeldKinds replaces the held kinds only on a strictly higher rank,
  // so of two bindings with the same mode the first keeps them.
  if (mode == FilterHoldMode::kRollingWindow) return 1;
  if (mode == FilterHoldMode::kFragmentGate) return 2;
  if (mode == FilterHoldMode::kTerminalGate) return 3;
  return 0;
}

// The same kinds, in any order.
bool SameKinds(std::vector<EventKind> a, std::vector<EventKind> b) {
  // Sorting both vectors by text puts them in the same order, so equality ignores order.
  // Duplicates still count: {text, text} differs from {text}.
  const auto byText = [](const EventKind& x, const EventKind& y) { return x.String() < y.String(); };
  std::sort(a.begin(), a.end(), byText);
  std::sort(b.begin(), b.end(), byText);
  return a == b;
}

// The only kinds with a ReleaseEvent form, so the only ones a channel can hold and later deliver.
// Same compares exactly these three.
bool HasReleaseForm(const EventKind& kind) {
  return kind == EventKind::kTextDelta || kind == EventKind::kReasoningDelta || kind == EventKind::kToolCallFragment;
}

}  // namespace

// Records what reaches the client, and checks each item as it arrives.
class ModelSink : public ReleaseSink {
 public:
  // Keeps a raw pointer back to the harness, so the harness must outlive any commit the boundary
  // makes through this sink.
  explicit ModelSink(StreamHarness* h) : h_(h) {}
  // Each commit goes to the harness, which checks it against the model and may refuse or throw
  // according to the faults DoFaults set.
  Result<CommitState> CommitResponseStart(const Context&, const ResponseStart& start) override {
    return h_->OnStart(start);
  }
  Result<CommitState> CommitTerminal(const Context&, const TerminalResult& result) override {
    return h_->OnTerminal(result);
  }
  Result<CommitState> Release(const Context&, const ReleaseEvent& event) override { return h_->OnRelease(event); }

 private:
  StreamHarness* h_;
};

// Passes attempt cancellation to OnCancel, which counts the calls and applies cancelFault_.
class ModelCanceller : public AttemptCanceller {
 public:
  explicit ModelCanceller(StreamHarness* h) : h_(h) {}
  Error CancelAttempt(const Context&, std::string_view attemptID) override { return h_->OnCancel(attemptID); }

 private:
  StreamHarness* h_;
};

// in_ is first built over the whole input and then rebuilt over the set-up record alone. Setup
// therefore reads only those kSetupBytes, and args_ keeps the bytes alive while in_ points into
// them.
StreamHarness::StreamHarness(const uint8_t* data, size_t size) : in_(data, size), stream_(data, size) {
  args_ = stream_.Bytes(kSetupBytes);
  in_ = ByteReader(reinterpret_cast<const uint8_t*>(args_.data()), args_.size());
  Setup();
}

// Stops at the first failure, at the end of the input, or after maxOps operations, whichever comes
// first.
void StreamHarness::Run(size_t maxOps) {
  while (failure_.empty() && !stream_.Empty() && ops_ < maxOps) {
    // Each operation reads a record of its own, so that a change to one
    // leaves the others as they were.
    const uint8_t op = stream_.Byte();
    // The whole record is taken even by operations that read fewer bytes, so every operation
    // starts at a fixed offset.
    args_ = stream_.Bytes(kOpArgBytes);
    in_ = ByteReader(reinterpret_cast<const uint8_t*>(args_.data()), args_.size());
    Step(op);
    ++ops_;
  }
}

// Joins the trace lines still kept, at most 80 with the oldest dropped, one line each.
std::string StreamHarness::Trace() const {
  std::string out;
  for (const std::string& line : trace_) out += line + "\n";
  return out;
}

// Counts the held events on every channel that never reached the client, either through the sink
// or by host confirmation. heldEver survives resets, so events lost to a reset count too.
int64_t StreamHarness::Undelivered() const {
  int64_t n = 0;
  for (const ChannelModel& ch : channels_) {
    for (const Held& held : ch.heldEver) n += held.delivered ? 0 : 1;
  }
  return n;
}

// Only the first failure is kept. It carries the operation count and the name the current
// operation set in opName_.
void StreamHarness::Fail(const std::string& what) {
  if (failure_.empty()) failure_ = StrCat("op ", ops_, " (", opName_, "): ", what);
}

// The increment comes first, so the first call returns the base plus 1µs.
Instant StreamHarness::Now() { return kBase + std::chrono::microseconds(++clock_); }

template <class Fn>
Result<ReleaseProgress> StreamHarness::Guard(Fn&& fn) {
  // An exception escaping the releaser becomes a failure. The default Result returned lets the
  // caller's checks finish before Run stops at the failed state.
  try {
    return fn();
  } catch (...) {
    Fail("an exception left the library");
    return {};
  }
}
template <class Fn>
Error StreamHarness::GuardError(Fn&& fn) {
  try {
    // Same as Guard, but returns a non-empty error, so callers treat the call as refused;
    // DoReplace, for example, then skips its reset.
    return fn();
  } catch (...) {
    Fail("an exception left the library");
    return Error::New("threw");
  }
}

// ---- set-up ----

void StreamHarness::Setup() {
  // A binding that does not merge with the ones before it is left out.
  std::vector<FilterHoldBinding> bindings;
  // Starts as the plan of no bindings, so plan_ is that plan when the library refuses every
  // binding.
  Result<EvidencePlan> plan = NewEvidencePlan(bindings);
  // Only channels a, b and c read bindings; d never gets a requirement.
  for (size_t c = 0; c + 1 < kChannelCount; ++c) {
    // Zero to two bindings per channel.
    const size_t n = in_.Pick(3);
    for (size_t i = 0; i < n; ++i) {
      std::optional<FilterHoldBinding> b = DecodeBinding(in_, kChannels[c]);
      if (!b) continue;
      bindings.push_back(*b);
      // Rebuilds the plan from all the bindings kept so far. On an error the new binding is popped
      // and the previous plan stays, so bindings always matches the plan kept.
      Result<EvidencePlan> next = NewEvidencePlan(bindings);
      if (next.error) {
        bindings.pop_back();
      } else {
        plan = next;
      }
    }
  }
  plan_ = plan.value;
  auto [tail, tailErr] = NewEvidenceTail(plan_);
  if (tailErr) {
    Fail("NewEvidenceTail: " + tailErr.Message());
    return;
  }
  tail_ = tail;
  sink_ = std::make_shared<ModelSink>(this);
  boundary_ = NewCommitBoundary(sink_);
  // Read after all the binding bytes. Without it canceller_ stays null, the releaser gets no
  // canceller, and AfterFail does not count cancels.
  const bool withCanceller = in_.Bit();
  if (withCanceller) canceller_ = std::make_shared<ModelCanceller>(this);
  auto [releaser, relErr] = NewStreamReleaser(tail_, boundary_, canceller_);
  if (relErr) {
    Fail("NewStreamReleaser: " + relErr.Message());
    return;
  }
  releaser_ = releaser;
  // Models each of the four channels from the plan's blocking requirement. A channel without one
  // keeps blocking false and its default fields.
  for (size_t c = 0; c < kChannelCount; ++c) {
    ChannelModel& ch = channels_[c];
    ch.name = kChannels[c];
    BlockingRequirementLookup found = plan_.BlockingRequirementFor(ch.name);
    ch.blocking = found.found;
    if (found.found) {
      ch.mode = found.requirement.Mode();
      ch.evidenceRunes = found.requirement.EvidenceRunes();
      ch.maxBuffer = found.requirement.MaxBufferRunes();
      // Evidence runes when positive, otherwise the buffer limit; for example, evidence 0 with
      // buffer 16 gives 16.
      ch.effectiveRunes = ch.evidenceRunes > 0 ? ch.evidenceRunes : ch.maxBuffer;
    }
  }
  // Runs after every channel has its name, since it matches bindings by channel name.
  ModelHeldKinds(bindings);
  std::string modes = "plan";
  for (const ChannelModel& ch : channels_) {
    modes += StrCat(" ", ch.name, "=", ch.blocking ? ch.mode.String() : "-", "/", ch.evidenceRunes, "/", ch.maxBuffer);
  }
  Trace(modes);
  // Named before the optional attempt and stage, so any failure in them is reported under set-up.
  opName_ = "setup";
  if (in_.Bit()) DoBeginAttempt("att-1");
  // Staging is tried even when no attempt was begun, which exercises the boundary's refusal.
  if (in_.Bit()) DoStage("att-1");
}

// Which kinds each channel holds, from the bindings the plan took: a binding
// that does not block, or holds nothing, names kinds without holding them;
// of the blocking ones, the first and each strictly stronger one set the
// held kinds.
void StreamHarness::ModelHeldKinds(const std::vector<FilterHoldBinding>& bindings) {
  // Every kind any binding names on the channel, blocking or not, without duplicates; compared
  // with the plan's subscribed kinds below.
  std::vector<EventKind> named[kChannelCount];  // by any binding
  for (const FilterHoldBinding& b : bindings) {
    const FilterHoldRequirement req = b.Requirement();
    for (size_t c = 0; c < kChannelCount; ++c) {
      ChannelModel& ch = channels_[c];
      if (ch.name != req.Channel()) continue;
      for (const EventKind& k : req.SubscribedKinds()) {
        if (!Has(named[c], k)) named[c].push_back(k);
      }
      // A non-blocking binding adds only to named and never changes what the channel holds.
      if (!b.BlocksRelease() || !req.IsBlocking()) continue;
      for (const EventKind& k : req.SubscribedKinds()) {
        if (!Has(ch.blockingKinds, k)) ch.blockingKinds.push_back(k);
      }
      // Example: a rolling-window binding for text (rank 1) and then a fragment-gate binding for
      // tool fragments (rank 2). The held kinds become just the tool fragment, while text stays a
      // blocking kind, so DoAppend expects text to pass as "observe_only_pass_through".
      if (Strength(req.Mode()) > ch.holdStrength) {
        ch.holdStrength = Strength(req.Mode());
        ch.heldKinds = req.SubscribedKinds();
      }
    }
  }
  for (size_t c = 0; c < kChannelCount; ++c) {
    ChannelModel& ch = channels_[c];
    if (!SameKinds(plan_.BlockingKinds(ch.name), ch.blockingKinds)) {
      Fail("the plan's blocking kinds of " + ch.name + " differ");
    }
    if (!SameKinds(plan_.SubscribeKinds(ch.name), named[c])) {
      Fail("the plan's subscribed kinds of " + ch.name + " differ");
    }
    // Kept so DoAppend can count holds of kinds the channel also observes.
    ch.observeKinds = plan_.ObserveKinds(ch.name);
  }
}

// ---- the choices that depend on what the stream has seen ----

// A ready epoch seen, the newest of a channel, or an id of none.
uint64_t StreamHarness::DecodeEpoch() {
  const uint8_t b = in_.Byte();
  // Below 160 the byte counts back from the newest ready id. With ready_ = [4, 7, 9], b = 0 gives
  // 9, b = 1 gives 7, and b = 4 gives 7, since 4 % 3 = 1. With none ready it gives 0.
  if (b < 160) {
    if (ready_.empty()) return 0;
    return ready_[ready_.size() - 1 - (b % ready_.size())];
  }
  // That channel's newest ready id, which AfterReset sets back to 0.
  if (b < 224) return channels_[ChannelIndex(b)].newestReady;
  // Above 223 the byte names an id chosen to be no ready epoch: 0, one past the tail's counter,
  // the largest id, or one in 1..counter. For example, with counter 5, b = 227 gives 227 % 4 = 3
  // and so 1 + 227 % 5 = 3.
  const uint64_t counter = internal::TestPeer::State(*tail_).epochCounter;
  switch (b % 4) {
    case 0:
      return 0;
    case 1:
      return counter + 1;
    case 2:
      return UINT64_MAX;
    default:
      return counter > 0 ? 1 + b % counter : 1;  // an observation epoch, most often
  }
}

std::string StreamHarness::DecodeAttempt() {
  // Values 0 to 4 all pick the current attempt. With none begun, "att-1" is used, the id Setup
  // begins with.
  switch (in_.Pick(8)) {
    case kAttemptOther:
      return "att-other";
    case kAttemptEmpty:
      return "";
    case kAttemptNotToken:
      return "Not A Token";
    default:
      return attempt_.empty() ? "att-1" : attempt_;
  }
}

// ---- operations ----

void StreamHarness::Step(uint8_t op) {
  // Cases that log themselves here set opName_ first so that Fail names them; the Do functions set
  // their own.
  switch (OpOf(op)) {
    case kOpAppend:
      return DoAppend();
    case kOpCompleteFragment:
      return DoCompleteFragment();
    case kOpHostPrepare:
      return DoHostPrepare();
    case kOpHostConfirm:
      return DoHostConfirm();
    case kOpReleaseEpoch:
      return DoReleaseEpoch();
    case kOpTerminalEpoch:
      return DoTerminalEpoch();
    case kOpFailPending:
      return DoFailPending();
    case kOpContinuation:
      opName_ = "PrepareContinuation";
      Trace(opName_);
      tail_->PrepareContinuation();
      // The model treats these calls as dropping every channel's pending entries. AfterDrop clears
      // them all and voids their epochs and tokens, then CheckAll compares the model with the
      // tail.
      return AfterDrop();
    case kOpDiscard:
      opName_ = "DiscardPendingForTerminal";
      Trace(opName_);
      tail_->DiscardPendingForTerminal();
      return AfterDrop();
    case kOpReset:
      opName_ = "ResetForReplace";
      Trace(opName_);
      tail_->ResetForReplace();
      // A reset also restarts sequences and forgets epochs, so it goes through AfterReset instead
      // of AfterDrop.
      AfterReset();
      return CheckAll();
    case kOpReplace:
      return DoReplace();
    case kOpBeginAttempt:
      opName_ = "BeginAttempt";
      // With the bit set, a fresh id: attempts_ is incremented first and then one is added, so if
      // attempts_ was 1 the id is "att-3". Otherwise a decoded choice is used, which may be the
      // current attempt, another, an empty id, or an id that is not a token.
      DoBeginAttempt(in_.Bit() ? StrCat("att-", ++attempts_ + 1) : DecodeAttempt());
      return CheckAll();
    case kOpStageStart:
      opName_ = "StageResponseStart";
      DoStage(DecodeAttempt());
      return CheckAll();
    case kOpFaults:
      return DoFaults();
  }
}

void StreamHarness::Trace(const std::string& line) {
  // Each line is prefixed with the operation count. Only the last 80 lines are kept.
  trace_.push_back(StrCat(ops_, ": ", line));
  if (trace_.size() > 80) trace_.pop_front();
}

StreamHarness::TailView StreamHarness::View(size_t c) const {
  // Reads the tail's private channel state through the test peer. A channel the tail has no entry
  // for gives the default view.
  const auto& state = internal::TestPeer::State(*tail_).channelState;
  auto it = state.find(kChannels[c]);
  if (it == state.end()) return {};
  return {true, it->second.pendingEntries.size(), it->second.nextSequence, it->second.pendingRunes};
}

void StreamHarness::RecordEpoch(size_t c, uint64_t id, const std::string& reason) {
  // Checks a triggered epoch against the tail's own record and the model's pending range, then
  // makes it choosable by DecodeEpoch.
  const auto& epochs = internal::TestPeer::State(*tail_).epochs;
  auto it = epochs.find(id);
  if (it == epochs.end()) {
    Fail(StrCat("ready epoch ", id, " has no record"));
    return;
  }
  ChannelModel& ch = channels_[c];
  EpochModel e{
      .channel = c, .start = it->second.snapStartSeq, .end = it->second.snapEndSeq, .reason = reason, .invalid = false};
  if (it->second.channel != ch.name) Fail(StrCat("ready epoch ", id, " is on channel ", it->second.channel));
  // The oldest pending sequence, or nextSeq when nothing is pending.
  const int64_t first = ch.pending.empty() ? ch.nextSeq : ch.pending.front().seq;
  // A safe-prefix epoch must start at the oldest pending entry and end within the stored ones.
  // With pending 3, 4, 5 and nextSeq 6, [3,5) passes but [4,6) fails.
  if (reason == "fragment_completion_safe_prefix") {
    if (e.start != first || e.end <= e.start || e.end > ch.nextSeq) {
      Fail(StrCat("safe-prefix epoch range [", e.start, ",", e.end, ") with first pending ", first, ", next ",
                  ch.nextSeq));
    }
  } else if (e.start > first || e.end != ch.nextSeq) {
    // Rolling thresholds, gate triggers and stream ends cover every pending entry.
    Fail(StrCat(reason, " epoch range [", e.start, ",", e.end, ") misses pending [", first, ",", ch.nextSeq, ")"));
  }
  // Recorded even after a range failure; Run stops at that failure anyway.
  epochs_[id] = e;
  ready_.push_back(id);
  // Keeps only the 64 newest ids, so DecodeEpoch picks among recent ones.
  if (ready_.size() > 64) ready_.erase(ready_.begin());
  ch.newestReady = id;
}

void StreamHarness::DoAppend() {
  // The first record byte picks the channel, and the rest of the record describes the event.
  const size_t c = ChannelIndex(in_.Byte());
  const Instant ts = Now();
  NormalizedEvent event = DecodeEvent(in_, c, ts);
  ChannelModel& ch = channels_[c];
  opName_ = StrCat("Append ", ch.name, " ", event.Kind().String());
  // The tail's view and epoch counter are read on both sides of the append, so the effect of
  // exactly this one append can be checked.
  const TailView before = View(c);
  const uint64_t counterBefore = internal::TestPeer::State(*tail_).epochCounter;
  AppendResult r = tail_->Append(event);
  const TailView after = View(c);
  const uint64_t counterAfter = internal::TestPeer::State(*tail_).epochCounter;
  Trace(StrCat(opName_, " -> ", r.signal.String(), " epoch ", r.epoch.ID(), " ", r.epoch.Reason(), " ", Show(r.error)));

  std::string payload;
  const EventKind kind = event.Kind();
  // The payload comes from the event's internal representation for the three release kinds and
  // stays empty for the others.
  if (kind == EventKind::kTextDelta) payload = internal::TestPeer::Rep(event).textDelta;
  if (kind == EventKind::kReasoningDelta) payload = internal::TestPeer::Rep(event).reasoningDelta;
  if (kind == EventKind::kToolCallFragment) payload = internal::TestPeer::Rep(event).toolCallArgs;
  // Valid means the event validates and its payload is valid UTF-8 by the model's own check. The
  // tail must accept exactly these events.
  const bool valid = !event.Validate() && ModelValidUTF8(payload);

  if (r.error) {
    if (valid) Fail("valid event refused: " + r.error.Message());
    // A refused append must leave the counter, the pending count and the next sequence as they
    // were.
    if (counterAfter != counterBefore || after.pending != before.pending || after.nextSeq != before.nextSeq) {
      Fail("refused event changed the tail");
    }
    return CheckAll();
  }
  if (!valid) Fail("invalid event accepted");
  // An append may leave the counter alone or raise it by exactly one.
  if (counterAfter != counterBefore && counterAfter != counterBefore + 1) Fail("one append issued two epochs");
  if (r.epoch.ID() != 0 && r.epoch.ID() != counterAfter) Fail("epoch id is not the counter's");

  // Held means the tail stored exactly one entry: the next sequence moved by one.
  const bool held = after.nextSeq == before.nextSeq + 1;
  if (!held && after.nextSeq != before.nextSeq) Fail("sequence moved without a stored entry");
  // A blocking channel holds the kinds of its holding binding, whatever else
  // names them, and lets the other blocking kinds pass.
  if (ch.blocking && HasReleaseForm(kind)) {
    const bool subscribed = Has(ch.blockingKinds, kind);
    const bool holdsKind = subscribed && Has(ch.heldKinds, kind);
    if (held && !holdsKind) Fail("held a kind the holding binding does not subscribe");
    // An overflow is the one case in which a kind the channel holds may pass without being stored.
    if (!held && holdsKind && r.signal != EvidenceTailSignal::kOverflow) {
      Fail("a kind the holding binding subscribes passed: " + r.epoch.Reason());
    }
    if (!subscribed && r.epoch.Reason() != "event_not_subscribed") {
      Fail("an unsubscribed kind gave " + r.epoch.Reason());
    }
    if (subscribed && !holdsKind && r.epoch.Reason() != "observe_only_pass_through") {
      Fail("a demoted kind gave " + r.epoch.Reason());
    }
    // Counts holds of kinds the channel also observes.
    if (held && Has(ch.observeKinds, kind)) ++sharedKindHolds_;
  }
  if (held) {
    if (!ch.blocking) Fail("event held on a channel without a requirement");
    if (!(kind == EventKind::kTextDelta || kind == EventKind::kReasoningDelta ||
          kind == EventKind::kToolCallFragment)) {
      Fail("held an event without a release form");
    }
    if (after.pending != before.pending + 1) Fail("stored entry not pending");
    Held h{.seq = before.nextSeq,
           .ts = ts,
           .kind = kind,
           .text = payload,
           .toolCallID = internal::TestPeer::Rep(event).toolCallID,
           .toolCallName = internal::TestPeer::Rep(event).toolCallName,
           .delivered = false};
    ch.pending.push_back(h);
    ch.heldEver.push_back(h);
    ch.nextSeq = before.nextSeq + 1;
    // A new held entry means any earlier stream-end epoch no longer covers all pending events, so
    // the completeness check must not use it.
    ch.remainderEpoch = 0;
    // A threshold is expected exactly when a rolling window's pending runes reach its evidence
    // runes. With evidence 10, 9 runes must give no threshold and 10 runes must give one.
    const bool reached = ch.mode == FilterHoldMode::kRollingWindow && after.pendingRunes >= ch.evidenceRunes;
    if (reached != (r.signal == EvidenceTailSignal::kThreshold)) {
      Fail(StrCat("stored event at ", after.pendingRunes, " of ", ch.evidenceRunes, " runes gave ", r.signal.String()));
    }
  } else {
    if (after.pending != before.pending) Fail("pending changed without a stored entry");
    if (r.signal == EvidenceTailSignal::kThreshold) Fail("threshold without a stored entry");
    // Overflow without storing is accepted only when the event could not fit. For example, 14
    // pending runes plus 3 new ones against a buffer of 16 gives 17 > 16. Tool fragments are
    // exempt.
    if (r.signal == EvidenceTailSignal::kOverflow && kind != EventKind::kToolCallFragment &&
        before.pendingRunes + ModelRunes(payload) <= ch.maxBuffer) {
      Fail("overflow with room in the buffer");
    }
  }
  if (r.epoch.Triggered()) {
    RecordEpoch(c, r.epoch.ID(), r.epoch.Reason());
    if (r.epoch.Reason() == "stream_end_remainder") {
      if (!(ch.mode == FilterHoldMode::kRollingWindow) || !(kind == EventKind::kTerminal)) {
        Fail("stream-end epoch outside a rolling window's terminal");
      }
      // Remembered so a later successful terminal on this epoch can check that every held event
      // reached the client.
      ch.remainderEpoch = r.epoch.ID();
    }
  } else if (r.epoch.ID() != 0 && r.signal != EvidenceTailSignal::kNone && r.signal != EvidenceTailSignal::kReady &&
             r.signal != EvidenceTailSignal::kOverflow) {
    Fail("observation epoch with signal " + r.signal.String());
  }
  // A terminal on a rolling window's channel ends its stream.
  if (ch.blocking && ch.mode == FilterHoldMode::kRollingWindow && kind == EventKind::kTerminal &&
      r.epoch.Reason() != "stream_end_remainder") {
    Fail("terminal on a rolling window gave " + r.epoch.Reason());
  }
  CheckAll();
}

void StreamHarness::InvalidateChannel(size_t c) {
  // Epochs stay in epochs_ with invalid set, so a later preparation of one is caught as a failure
  // rather than as an unknown id.
  for (auto& [id, e] : epochs_) {
    if (e.channel == c) e.invalid = true;
  }
  for (auto& [token, t] : hostTokens_) {
    if (t.channel == c) t.live = false;
  }
}

void StreamHarness::DoCompleteFragment() {
  const size_t c = ChannelIndex(in_.Byte());
  // One choice of four is the empty tool id.
  const std::string id = kToolIDs[in_.Pick(4)];
  opName_ = StrCat("CompleteFragment ", kChannels[c], " ", id);
  const TailView before = View(c);
  CompleteFragmentResult r = tail_->CompleteFragment(kChannels[c], id);
  Trace(StrCat(opName_, " -> ", r.signal.String(), " epoch ", r.epoch.ID(), " ", Show(r.error)));
  const TailView after = View(c);
  // A completion must neither store nor drop entries.
  if (after.pending != before.pending || after.nextSeq != before.nextSeq) Fail("completion changed pending");
  if (r.epoch.Triggered()) {
    // Voiding the channel's epochs and tokens first leaves only the new epoch valid.
    InvalidateChannel(c);
    RecordEpoch(c, r.epoch.ID(), r.epoch.Reason());
  }
  CheckAll();
}

// The model's pending events of an epoch's range, oldest first.
std::vector<const Held*> StreamHarness::InRange(const EpochModel& e) const {
  std::vector<const Held*> out;
  for (const Held& h : channels_[e.channel].pending) {
    // Ranges are half open: start is included and end is not.
    if (h.seq >= e.start && h.seq < e.end) out.push_back(&h);
  }
  return out;
}

bool StreamHarness::Same(const Held& h, const ReleaseEvent& ev) const {
  // Kind and timestamp must match first. Any kind other than text or reasoning is compared as a
  // tool call fragment: its id, its name and its arguments.
  if (!(ev.Kind() == h.kind) || ev.Timestamp() != h.ts) return false;
  if (h.kind == EventKind::kTextDelta) return ev.AsTextDelta().value == h.text;
  if (h.kind == EventKind::kReasoningDelta) return ev.AsReasoningDelta().value == h.text;
  ToolCall call = ev.AsToolCallFragment().value;
  return call.ID == h.toolCallID && call.Name == h.toolCallName && call.Arguments == h.text;
}

void StreamHarness::DoHostPrepare() {
  const uint64_t epoch = DecodeEpoch();
  opName_ = StrCat("PrepareRelease ", epoch);
  Result<PreparedRelease> r = tail_->PrepareRelease(epoch);
  Trace(StrCat(opName_, " -> ", r.value.Token(), " ", Show(r.error)));
  // A refusal is checked only by the invariants.
  if (r.error) return CheckAll();
  auto it = epochs_.find(epoch);
  // Success is a failure unless the model recorded the epoch and has not voided it.
  if (it == epochs_.end() || it->second.invalid) {
    Fail("prepared an epoch that is unknown or invalidated");
    return;
  }
  const std::vector<const Held*> expected = InRange(it->second);
  const std::vector<ReleaseEvent> got = r.value.ReleaseEvents();
  bool same = got.size() == expected.size();
  // The snapshot must hold the model's pending events in range, in the same order and matching one
  // for one.
  for (size_t i = 0; same && i < got.size(); ++i) same = Same(*expected[i], got[i]);
  if (!same) Fail(StrCat("snapshot of ", got.size(), " events is not the ", expected.size(), " pending in range"));
  // For example, epoch 7 with 2 events needs a token that starts "prepared-7-2-".
  if (!r.value.Token().starts_with(StrCat("prepared-", epoch, "-", got.size(), "-"))) {
    Fail("token " + r.value.Token() + " does not name its epoch and count");
  }
  HostToken t{.channel = it->second.channel, .epoch = epoch, .snapshot = {}, .live = true};
  // Timestamps identify the snapshot's events when the token is confirmed.
  for (const ReleaseEvent& ev : got) t.snapshot.push_back(ev.Timestamp());
  hostTokens_[r.value.Token()] = std::move(t);
  lastToken_ = r.value.Token();
  CheckAll();
}

// One event reached the client outside the sink or through it.
void StreamHarness::Deliver(ChannelModel& ch, const Held& h) {
  // Finds the event by timestamp in heldEver, since heldEver keeps the history that pending loses.
  for (Held& e : ch.heldEver) {
    if (e.ts == h.ts) {
      if (e.delivered) Fail(StrCat("event at ", h.seq, " of ", ch.name, " delivered twice"));
      e.delivered = true;
    }
  }
  ++ch.accepted;
  ch.acceptedText += h.text;
  // Callers pass ch.pending.front(), and h refers to it, so the pop must come after h is read.
  ch.pending.pop_front();
}

void StreamHarness::DoHostConfirm() {
  std::string token;
  // Choices 0 to 2 are tokens the host never got, 3 is the last one prepared, and 4 and 5 pick a
  // known token by index when there is one.
  switch (in_.Pick(6)) {
    case 0:
      token = "";
      break;
    case 1:
      token = "prepared-1-1-1";
      break;
    case 2:
      token = "nope";
      break;
    case 3:
      token = lastToken_;
      break;
    default:
      if (!hostTokens_.empty()) {
        auto it = hostTokens_.begin();
        std::advance(it, static_cast<long>(in_.Pick(hostTokens_.size())));
        token = it->first;
      }
      break;
  }
  auto known = hostTokens_.find(token);
  // The snapshot size of a known token, or 1 for any other.
  const int64_t size = known == hostTokens_.end() ? 1 : static_cast<int64_t>(known->second.snapshot.size());
  // Counts around the size: a size of 3 gives -1, 0, 1, 2, 3, 4, 2 and the largest value.
  const int64_t counts[] = {-1, 0, 1, 2, size, size + 1, size - 1, INT64_MAX};
  const int64_t n = counts[in_.Pick(8)];
  opName_ = StrCat("ConfirmRelease ", token, " ", n);
  Error err = tail_->ConfirmRelease(token, ReleaseConfirmation{n});
  Trace(StrCat(opName_, " -> ", Show(err)));
  const bool live = known != hostTokens_.end() && known->second.live;
  if (err) {
    // A refusal is wrong only for a live token with a count from 0 to its size.
    if (live && n >= 0 && n <= size) Fail("a valid confirmation was refused: " + err.Message());
    return CheckAll();
  }
  if (!live) {
    Fail("confirmed a token that is not outstanding");
    return;
  }
  if (n < 0 || n > size) {
    Fail("confirmed a count outside the snapshot");
    return;
  }
  ChannelModel& ch = channels_[known->second.channel];
  // The n events confirmed must be the channel's oldest pending ones, in snapshot order.
  for (int64_t i = 0; i < n; ++i) {
    if (ch.pending.empty() || ch.pending.front().ts != known->second.snapshot[static_cast<size_t>(i)]) {
      Fail("confirmation moved events other than the snapshot's");
      return;
    }
    Deliver(ch, ch.pending.front());
  }
  if (n > 0) noDrops_ = false;  // delivered by the host, not through the sink
  // A confirmed token is spent, so a second confirmation must be refused.
  known->second.live = false;
  CheckAll();
}

// Releaser operations share their per-call bookkeeping.
void StreamHarness::BeginCall(uint64_t epoch) {
  // OnRelease checks each event against this epoch's range. FailPending passes 0 because it
  // releases nothing.
  callEpoch_ = epoch;
  callReleases_ = 0;
  callStarts_ = 0;
  callTerminals_ = 0;
  callCancels_ = 0;
  cancelFailed_ = false;
}

// A token the releaser left outstanding after a refused release is the
// host's to confirm or drop, like one it prepared itself.
void StreamHarness::AdoptReleaserTokens() {
  const auto& tail = internal::TestPeer::State(*tail_);
  // Each token the tail keeps per channel that the host does not yet know is adopted with its
  // epoch record.
  for (const auto& [channel, token] : tail.preparedByChannel) {
    if (hostTokens_.count(token) != 0) continue;
    for (const auto& [id, rec] : tail.epochs) {
      if (rec.token != token) continue;
      // The channel stays 0 when no model channel has that name.
      HostToken t{.channel = 0, .epoch = id, .snapshot = {}, .live = true};
      for (size_t c = 0; c < kChannelCount; ++c) {
        if (channels_[c].name == channel) t.channel = c;
      }
      // The snapshot is rebuilt from the pending timestamps in the record's range, capped at its
      // snapshot size.
      for (const Held& h : channels_[t.channel].pending) {
        if (h.seq >= rec.snapStartSeq && h.seq < rec.snapEndSeq &&
            static_cast<int64_t>(t.snapshot.size()) < rec.snapshotSize) {
          t.snapshot.push_back(h.ts);
        }
      }
      hostTokens_[token] = std::move(t);
    }
  }
}

void StreamHarness::DoReleaseEpoch() {
  const std::string attempt = DecodeAttempt();
  const uint64_t epoch = DecodeEpoch();
  opName_ = StrCat("ReleaseEpoch ", attempt, " ", epoch);
  BeginCall(epoch);
  Result<ReleaseProgress> r = Guard([&] { return releaser_->ReleaseEpoch(Context::Background(), attempt, epoch); });
  Trace(StrCat(opName_, " -> ", r.value.ReleasedEvents(), " ", Show(r.error)));
  // The reported progress must equal what the sink accepted during this call.
  if (r.value.ReleasedEvents() != callReleases_) {
    Fail(StrCat("progress ", r.value.ReleasedEvents(), " but the sink accepted ", callReleases_));
  }
  // Success must release at least one event.
  if (!r.error && callReleases_ == 0) Fail("release reported success with nothing released");
  AdoptReleaserTokens();
  CheckAll();
}

void StreamHarness::DoTerminalEpoch() {
  // Two of the three values mean success.
  const bool success = in_.Pick(3) != 0;
  const std::string attempt = DecodeAttempt();
  const uint64_t epoch = DecodeEpoch();
  // Decoded after the attempt and epoch, so its timestamp is later than every stored event.
  TerminalResult result = DecodeResult(in_, success, Now());
  opName_ = StrCat("ReleaseTerminalEpoch ", success ? "success " : "error ", attempt, " ", epoch);
  BeginCall(epoch);
  Result<ReleaseProgress> r =
      Guard([&] { return releaser_->ReleaseTerminalEpoch(Context::Background(), attempt, epoch, result); });
  Trace(StrCat(opName_, " -> ", r.value.ReleasedEvents(), " ", Show(r.error)));
  // An error terminal must release nothing, so AfterFail checks it.
  if (!success) return AfterFail(r, result, attempt);
  if (r.value.ReleasedEvents() != callReleases_) {
    Fail(StrCat("progress ", r.value.ReleasedEvents(), " but the sink accepted ", callReleases_));
  }
  if (!r.error && callTerminals_ != 1) Fail("terminal reported committed but the sink did not get it");
  if (r.error && callTerminals_ != 0) Fail("terminal reached the sink but an error was returned");
  if (callTerminals_ == 1) {
    auto it = epochs_.find(epoch);
    // A committed success terminal is a failure while the model still holds events in its epoch's
    // valid range.
    if (it != epochs_.end() && !it->second.invalid && !InRange(it->second).empty()) {
      Fail("success terminal committed over unreleased events of its epoch");
    }
    for (ChannelModel& ch : channels_) {
      // Only for a channel whose stream-end epoch is this one, and only when no event was ever
      // dropped or delivered by the host.
      if (ch.remainderEpoch == 0 || ch.remainderEpoch != epoch || !noDrops_) continue;
      ++completenessChecks_;
      for (const Held& h : ch.heldEver) {
        if (!h.delivered) {
          Fail(StrCat("success terminal but event at ", h.seq, " of ", ch.name, " never reached the client"));
        }
      }
    }
  }
  AdoptReleaserTokens();
  CheckAll();
}

void StreamHarness::DoFailPending() {
  const std::string attempt = DecodeAttempt();
  // One result in four is a success.
  TerminalResult result = DecodeResult(in_, in_.Pick(4) == 0, Now());
  opName_ = StrCat("FailPending ", attempt, result.Success() ? " success" : " error");
  BeginCall(0);
  Result<ReleaseProgress> r = Guard([&] { return releaser_->FailPending(Context::Background(), attempt, result); });
  Trace(StrCat(opName_, " -> ", Show(r.error)));
  AfterFail(r, result, attempt);
}

// After an error terminal or FailPending: nothing released, all dropped.
void StreamHarness::AfterFail(const Result<ReleaseProgress>& r, const TerminalResult& result,
                              const std::string& attempt) {
  if (r.value.ReleasedEvents() != 0 || callReleases_ != 0) Fail("failing pending evidence released events");
  if (result.Error() && callStarts_ != 0) Fail("an error terminal sent the response start");
  // With a canceller, each failing call must ask it exactly once.
  if (canceller_ != nullptr && callCancels_ != 1) Fail(StrCat("canceller asked ", callCancels_, " times"));
  if (!r.error && callTerminals_ != 1) Fail("terminal reported committed but the sink did not get it");
  // When cancelling failed on an error terminal and the attempt is a valid stable token, the last
  // cause must be "attempt_cancel_failed" with the attempt as its rule id.
  if (callTerminals_ == 1 && result.Error() && cancelFailed_ && canceller_ != nullptr &&
      !NewStableTokenOptional("ruleID", attempt).error) {
    FailureCauseChain causes = lastTerminal_.FailureCauses();
    auto [last, err] = causes.At(causes.Len() - 1);
    if (err || last.Code() != "attempt_cancel_failed" || last.RuleID() != attempt) {
      Fail("cancel failure missing from the terminal's causes");
    }
  }
  AfterDrop();
}

void StreamHarness::AfterDrop() {
  for (size_t c = 0; c < kChannelCount; ++c) {
    // Dropping any pending event means not every held event can reach the client, so the
    // completeness check stops applying.
    if (!channels_[c].pending.empty()) noDrops_ = false;
    channels_[c].pending.clear();
    channels_[c].remainderEpoch = 0;
    InvalidateChannel(c);
  }
  CheckAll();
}

void StreamHarness::AfterReset() {
  // A reset restarts each channel's sequences from 0 and forgets its counts, epochs, ready ids and
  // live tokens. heldEver stays, so Undelivered still counts what the reset lost.
  for (ChannelModel& ch : channels_) {
    if (!ch.pending.empty()) noDrops_ = false;
    ch.pending.clear();
    ch.nextSeq = 0;
    ch.accepted = 0;
    ch.acceptedText.clear();
    ch.remainderEpoch = 0;
    ch.newestReady = 0;
  }
  epochs_.clear();
  ready_.clear();
  for (auto& [token, t] : hostTokens_) t.live = false;
}

void StreamHarness::DoReplace() {
  const std::string old = DecodeAttempt();
  // The new id is made before the call, so a refused replace still uses up a number.
  const std::string next = StrCat("att-", ++attempts_ + 1);
  opName_ = StrCat("ReplaceUncommittedAttempt ", old, " ", next);
  Error err = GuardError([&] { return releaser_->ReplaceUncommittedAttempt(Context::Background(), old, next); });
  Trace(StrCat(opName_, " -> ", Show(err)));
  if (!err) {
    AfterReset();
    attempt_.clear();
    // After a successful replace the boundary must have no current attempt.
    if (!boundary_->CurrentAttempt().empty()) Fail("replaced attempt still current");
    // Begins the new attempt at once when the bit is set.
    if (in_.Bit()) DoBeginAttempt(next);
  }
  CheckAll();
}

void StreamHarness::DoBeginAttempt(const std::string& id) {
  Error err = boundary_->BeginAttempt(id);
  Trace(StrCat("BeginAttempt ", id, " -> ", Show(err)));
  if (!err) {
    // attempt_ changes only on success; DecodeAttempt picks it as the current attempt.
    attempt_ = id;
  }
}

void StreamHarness::DoStage(const std::string& attempt) {
  // Picks one of the four channels, a status from 200 to 499 taken from the operation count (305
  // operations give 205), a header naming that count, and a new timestamp.
  auto [start, startErr] = NewResponseStart(kChannels[in_.Pick(kChannelCount)], 200 + static_cast<int64_t>(ops_ % 300),
                                            HeaderMap{{"x-op", StrCat(ops_)}}, Now());
  if (startErr) {
    Fail("NewResponseStart: " + startErr.Message());
    return;
  }
  Error err = boundary_->StageResponseStart(attempt, start);
  // The staging result is only traced, since staging a bad or stale attempt may rightly be
  // refused.
  Trace(StrCat("StageResponseStart ", attempt, " -> ", Show(err)));
}

void StreamHarness::DoFaults() {
  opName_ = "faults";
  const uint8_t b = in_.Byte();
  // A byte value of 1 mod 4 means an error, 2 means a throw, and 0 or 3 mean no fault.
  const auto fault = [](uint8_t v) { return v % 4 == 1 ? Fault::kError : v % 4 == 2 ? Fault::kThrow : Fault::kNone; };
  switch (b % 6) {
    case 0:
      releaseFault_ = fault(in_.Byte());
      // The number of events, 0 to 3, the sink accepts before the release fault takes effect.
      releaseBudget_ = static_cast<int64_t>(in_.Pick(4));
      break;
    case 1:
      startFault_ = fault(in_.Byte());
      break;
    case 2:
      terminalFault_ = fault(in_.Byte());
      break;
    case 3:
      cancelFault_ = fault(in_.Byte());
      break;
    case 4:
      // One value in four makes the sink claim the terminal on its next release.
      claimTerminalOnRelease_ = in_.Pick(4) == 0;
      break;
    default:
      oddTerminalAnswer_ = in_.Bit();
      break;
  }
  Trace(StrCat("faults release=", static_cast<int>(releaseFault_), "/", releaseBudget_,
               " start=", static_cast<int>(startFault_), " terminal=", static_cast<int>(terminalFault_),
               " cancel=", static_cast<int>(cancelFault_), " claim=", claimTerminalOnRelease_ ? 1 : 0,
               " odd=", oddTerminalAnswer_ ? 1 : 0));
}

// ---- the sink's and the canceller's side ----

Result<CommitState> StreamHarness::Refuse(Fault f, const char* what) {
  // A throwing fault raises an exception; any other fault returns an error result.
  if (f == Fault::kThrow) throw std::runtime_error(what);
  return {CommitState(), Error::New(StrCat("model sink refused ", what))};
}

Result<CommitState> StreamHarness::OnStart(const ResponseStart& /*start*/) {
  // A start after the terminal is a failure, even when a fault then refuses it.
  if (terminalSeen_) Fail("response start after the terminal");
  if (startFault_ != Fault::kNone) return Refuse(startFault_, "start");
  ++callStarts_;
  // Counted only when accepted, so a refused start does not count as the stream's first.
  if (++sinkStarts_ > 1) Fail("second response start on the stream");
  return {CommitState::kStreamOpen, {}};
}

Result<CommitState> StreamHarness::OnTerminal(const TerminalResult& result) {
  if (terminalSeen_) Fail("second terminal reached the sink");
  if (terminalFault_ != Fault::kNone) return Refuse(terminalFault_, "terminal");
  ++callTerminals_;
  ++sinkTerminals_;
  terminalSeen_ = true;
  lastTerminal_ = result;
  // With the odd answer set, the sink reports the stream still open even though it recorded the
  // terminal.
  return {oddTerminalAnswer_ ? CommitState::kStreamOpen : CommitState::kTerminalCommitted, {}};
}

Result<CommitState> StreamHarness::OnRelease(const ReleaseEvent& event) {
  if (terminalSeen_) Fail("event after the terminal");
  // kChannelCount marks a channel that has no model.
  size_t c = kChannelCount;
  for (size_t i = 0; i < kChannelCount; ++i) {
    if (event.Channel() == kChannels[i]) c = i;
  }
  if (c == kChannelCount) {
    Fail("event of an unknown channel " + event.Channel());
    return {CommitState::kStreamOpen, {}};
  }
  if (releaseFault_ != Fault::kNone) {
    // With a budget of 2 and an error fault, the first two events are accepted and the third is
    // refused.
    if (releaseBudget_ == 0) return Refuse(releaseFault_, "event");
    --releaseBudget_;
  }
  ChannelModel& ch = channels_[c];
  // The sink must receive each channel's oldest pending event, one at a time and in order.
  if (ch.pending.empty() || !Same(ch.pending.front(), event)) {
    Fail(StrCat("sink got an event of ", ch.name, " that is not its oldest pending one"));
    return {CommitState::kStreamOpen, {}};
  }
  auto it = epochs_.find(callEpoch_);
  const int64_t seq = ch.pending.front().seq;
  // It must also lie within the range of the epoch this call released.
  if (it == epochs_.end() || it->second.channel != c || seq < it->second.start || seq >= it->second.end) {
    Fail(StrCat("sink got event ", seq, " of ", ch.name, " outside the released epoch ", callEpoch_));
  }
  ++callReleases_;
  ++sinkReleases_;
  Deliver(ch, ch.pending.front());
  if (claimTerminalOnRelease_) {
    terminalSeen_ = true;  // the sink ended the stream on its own
    return {CommitState::kTerminalCommitted, {}};
  }
  return {CommitState::kStreamOpen, {}};
}

Error StreamHarness::OnCancel(std::string_view /*attemptID*/) {
  ++callCancels_;
  // Set before any throw, so AfterFail sees the failed cancel even when the canceller threw.
  cancelFailed_ = cancelFault_ != Fault::kNone;
  if (cancelFault_ == Fault::kThrow) throw std::runtime_error("cancel");
  if (cancelFault_ == Fault::kError) return Error::New("model canceller refused");
  return {};
}

// ---- the invariants after every operation ----

void StreamHarness::CheckAll() {
  // Skipped after the first failure, since the model may no longer match the tail.
  if (!failure_.empty()) return;
  // The shared invariants compare the tail, the boundary, the channel models and whether a
  // terminal was seen.
  const std::string broken = invariants_.Check(*tail_, *boundary_, channels_, terminalSeen_);
  if (!broken.empty()) Fail(broken);
}

}  // namespace tidelock::fuzzing
