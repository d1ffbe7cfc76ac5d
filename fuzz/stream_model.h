// A host that drives one evidence tail, boundary and releaser through an
// operation sequence decoded from bytes, with a model of what the client
// must see, checked after every operation. The stream fuzzer feeds it
// arbitrary bytes; the property test feeds it seeded ones and streams
// written with StreamWriter.
#ifndef TIDELOCK_FUZZ_STREAM_MODEL_H_
#define TIDELOCK_FUZZ_STREAM_MODEL_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/byte_reader.h"
#include "tidelock/commit_boundary.h"
#include "tidelock/context.h"
#include "tidelock/event.h"
#include "tidelock/evidence_tail.h"
#include "tidelock/instant.h"
#include "tidelock/internal/strings.h"
#include "tidelock/stream_release.h"
#include "tidelock/terminal.h"
#include "tidelock/test_peer_test.h"

namespace tidelock::fuzzing {

using internal::StrCat;

// ---- the model's own text rules, independent of the library's ----

inline bool ModelValidUTF8(std::string_view s) {
  // Walks s one sequence at a time. An ASCII byte advances by one. A lead byte of the forms
  // 110xxxxx, 1110xxxx or 11110xxx sets how many continuation bytes follow, its payload bits, and
  // the smallest code point that length may encode. Any other byte fails at once. Example:
  // "\xC3\xA9" gives n=1 and cp=0x03; the continuation 0xA9 makes cp=(0x03<<6)|0x29=0xE9, which is
  // at least 0x80, so i moves on by 2.
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // The sequence needs n+1 bytes from i, so n or fewer remaining means it is cut short. Example:
    // "\xE2\x82" at the end has n=2 with 2 bytes left, and is refused before any continuation byte
    // is read.
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, such as C0 80 decoding to 0 below its minimum of 0x80, values past
    // the Unicode maximum, and the UTF-16 surrogate range.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Code points of valid UTF-8.
inline int64_t ModelRunes(std::string_view s) {
  // Counts every byte that is not a continuation byte (10xxxxxx), so each code point of valid
  // UTF-8 counts once: e-acute plus the euro sign is 5 bytes and counts 2. On invalid input it
  // counts lead and ASCII bytes, not code points.
  int64_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The last n code points of valid UTF-8.
inline std::string ModelLastRunes(std::string_view s, int64_t n) {
  // Walks back from the end and counts a code point at each non-continuation byte, so the cut
  // always falls on a lead byte. Example: for "a\xC3\xA9" with n=1, i passes 0xA9 and then stops
  // at 0xC3, returning the last two bytes. When n is 0 or less the result is empty; when n exceeds
  // the count, all of s is returned.
  size_t i = s.size();
  while (i > 0 && n > 0) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) --n;
  }
  return std::string(s.substr(i));
}

inline const char* const kChannels[] = {"a", "b", "c", "d"};  // "d" never has a requirement
// Must equal the size of kChannels; ChannelIndex and DecodeEpoch reduce bytes modulo it, and Setup
// decodes bindings only for indexes below it minus one.
inline constexpr size_t kChannelCount = 4;
// Picked with Pick(4). The last id is empty, so some tool-call fragments carry no id; if the
// constructor refuses such a fragment, DecodeEvent forges it.
inline const char* const kToolIDs[] = {"t1", "t2", "t3", ""};
// Indexed by bit position in a binding's kind mask: bit 0 is a response start, bit 1 a text delta,
// and so on up to bit 5, a provider error.
inline const EventKind* const kKinds[] = {&EventKind::kResponseStart,  &EventKind::kTextDelta,
                                          &EventKind::kReasoningDelta, &EventKind::kToolCallFragment,
                                          &EventKind::kTerminal,       &EventKind::kProviderError};

// Origin of the harness clock. Now() adds one more microsecond on each call, so every timestamp is
// unique and increasing, and Deliver, Same and host snapshots use timestamps to tell held events
// apart.
inline constexpr Instant kBase = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};

// Operation codes: the first byte of an operation picks it by range, so
// that random bytes end a stream only now and then. Each code is the first
// byte of its range.
enum OpCode : uint8_t {
  // Each range runs up to the next code, which makes the ranges 100 values wide for append, 50 for
  // release epoch, 12 for host prepare, host confirm and faults, 10 for complete fragment and
  // stage start, 8 each for begin attempt, replace, continuation, discard and reset, and 5 each
  // for fail pending and terminal epoch.
  kOpAppend = 0,
  kOpCompleteFragment = 100,
  kOpHostPrepare = 110,
  kOpHostConfirm = 122,
  kOpReleaseEpoch = 134,
  kOpFaults = 184,
  kOpStageStart = 196,
  kOpBeginAttempt = 206,
  kOpReplace = 214,
  kOpContinuation = 222,
  kOpDiscard = 230,
  kOpReset = 238,
  kOpFailPending = 246,
  kOpTerminalEpoch = 251,
};

// Bytes of the set-up record that starts the input.
inline constexpr size_t kSetupBytes = 48;
// Bytes of every operation's record after its first byte.
inline constexpr size_t kOpArgBytes = 12;

// The operation a first byte picks.
inline OpCode OpOf(uint8_t b) {
  // Must stay in descending order. The scan returns the first code whose start is at or below b,
  // which is the range that holds b. Example: for b=140 every code from 251 down to 184 is larger,
  // and 134 is not, so the result is kOpReleaseEpoch. Because kOpAppend is 0, the loop always
  // returns before the last line.
  static constexpr OpCode kOrder[] = {kOpTerminalEpoch,    kOpFailPending,  kOpReset,        kOpDiscard,
                                      kOpContinuation,     kOpReplace,      kOpBeginAttempt, kOpStageStart,
                                      kOpFaults,           kOpReleaseEpoch, kOpHostConfirm,  kOpHostPrepare,
                                      kOpCompleteFragment, kOpAppend};
  for (OpCode op : kOrder) {
    if (b >= op) return op;
  }
  return kOpAppend;
}

// Event kind bytes of an append, modulo 8.
enum KindByte : uint8_t {
  // Byte 1 has no name here and, like 0, falls to the default case of DecodeEvent, so text deltas
  // take two of every eight values.
  kKindText = 0,
  kKindReasoning = 2,
  kKindTool = 3,
  kKindTerminal = 4,
  kKindProviderError = 5,
  kKindResponseStart = 6,
  kKindForged = 7,
};

// Text bytes of an append, modulo 8; most take a length byte after them.
enum TextByte : uint8_t {
  // kTextChar also uses t/8 to choose the letter; kTextMixed and kTextHello take no further byte.
  kTextEmpty = 0,
  kTextChar = 1,
  kTextHello = 2,
  kTextAscii = 3,   // + length byte: 1 to 12 letters
  kTextHangul = 4,  // + length byte: 1 to 8 syllables
  kTextRaw = 5,     // + length byte and raw bytes: may be invalid UTF-8
  kTextMixed = 6,
  kTextLong = 7,  // + length byte: 1 to 48 letters
};

// Epoch choice bytes: below 160 a ready epoch seen, counted from the newest;
// 160 to 223 the newest ready epoch of channel (b % 4); above that an id of
// no ready epoch.
inline constexpr uint8_t kEpochNewest = 0;
// 160 is a multiple of 4, so DecodeEpoch's b % 4 gives back the channel: EpochOfChannel(2) is 162,
// which selects channel "c". kEpochNewest, being below 160 and with b % size equal to 0, selects
// the newest ready epoch.
inline constexpr uint8_t EpochOfChannel(size_t channel) { return static_cast<uint8_t>(160 + channel); }

// Attempt choice bytes, modulo 8: below 5 the current attempt.
enum AttemptByte : uint8_t { kAttemptCurrent = 0, kAttemptOther = 5, kAttemptEmpty = 6, kAttemptNotToken = 7 };

// Failure switches of the sink and the canceller.
enum class Fault : uint8_t { kNone, kError, kThrow };

// A held event as the model remembers it.
struct Held {
  // The sequence number the tail gave the entry, taken from its next sequence before the append.
  int64_t seq = 0;
  // Unique for each event because it comes from Now(); Deliver finds events in heldEver by
  // timestamp.
  Instant ts{};
  EventKind kind;
  std::string text;  // text, reasoning or tool-call arguments
  std::string toolCallID;
  std::string toolCallName;
  // Set once by Deliver. A second delivery fails, and Undelivered counts the events where it is
  // still false.
  bool delivered = false;
};

struct ChannelModel {
  std::string name;
  // True only when the plan has a blocking requirement for the channel. CheckAll fails if the tail
  // keeps state for any other channel, and DoAppend fails if such a channel holds an event.
  bool blocking = false;
  FilterHoldMode mode;
  int64_t evidenceRunes = 0;
  int64_t maxBuffer = 0;
  // Length of the look-behind window: the evidence runes when positive, otherwise the buffer size.
  // CheckAll compares the tail's look-behind with the last effectiveRunes code points of
  // acceptedText.
  int64_t effectiveRunes = 0;

  // Held events not yet delivered, oldest first. It mirrors the tail's pending entries by sequence
  // and timestamp.
  std::deque<Held> pending;
  // Goes back to 0 only in AfterReset; drops keep it, so sequences go on after a drop.
  int64_t nextSeq = 0;
  int64_t accepted = 0;      // since the tail last started afresh
  std::string acceptedText;  // of those events, in order
  // Id of the channel's stream_end_remainder epoch. A new hold or any drop clears it, and a
  // success terminal released on this epoch triggers the completeness check.
  uint64_t remainderEpoch = 0;
  // Newest ready epoch recorded for the channel, or 0. DecodeEpoch serves it for bytes 160 to 223.
  uint64_t newestReady = 0;
  std::vector<Held> heldEver;  // every event held since the stream began
};

struct EpochModel {
  size_t channel = 0;
  // start and end form a half-open range [start, end) of sequences, taken from the tail's snapshot
  // record.
  int64_t start = 0;
  int64_t end = 0;
  std::string reason;
  // Set when the channel's pending events are dropped or a fragment completion issues a newer
  // epoch. Preparing an invalid epoch is a failure.
  bool invalid = false;
};

struct HostToken {
  size_t channel = 0;
  uint64_t epoch = 0;
  // Timestamps of the snapshot's events in order; a confirmation of n must find the first n of
  // them at the front of pending.
  std::vector<Instant> snapshot;
  // Cleared when the token is confirmed, when its channel is invalidated or on reset; confirming a
  // token that is not live is a failure.
  bool live = true;
};

class StreamHarness;

// Records what reaches the client, and checks each item as it arrives.
class ModelSink : public ReleaseSink {
 public:
  // Each commit goes straight to the harness's On* method, which does the checking and
  // bookkeeping.
  explicit ModelSink(StreamHarness* h) : h_(h) {}
  Result<CommitState> CommitResponseStart(const Context& ctx, const ResponseStart& start) override;
  Result<CommitState> CommitTerminal(const Context& ctx, const TerminalResult& result) override;
  Result<CommitState> Release(const Context& ctx, const ReleaseEvent& event) override;

 private:
  StreamHarness* h_;
};

class ModelCanceller : public AttemptCanceller {
 public:
  // Cancellations go to OnCancel, which counts them and applies cancelFault_.
  explicit ModelCanceller(StreamHarness* h) : h_(h) {}
  Error CancelAttempt(const Context& ctx, std::string_view attemptID) override;

 private:
  StreamHarness* h_;
};

class StreamHarness {
 public:
  // Both readers start on the whole input, then the first kSetupBytes are copied into args_ and
  // in_ is pointed at that copy, so set-up reads cannot run into the operation stream. stream_
  // carries on after the set-up record.
  StreamHarness(const uint8_t* data, size_t size) : in_(data, size), stream_(data, size) {
    args_ = stream_.Bytes(kSetupBytes);
    in_ = ByteReader(reinterpret_cast<const uint8_t*>(args_.data()), args_.size());
    Setup();
  }

  // Runs operations until the input ends, maxOps have run or a check fails.
  void Run(size_t maxOps = 400) {
    // Stops at the first failure so that failure_ and the trace end at the operation that broke a
    // check. If Setup failed, the loop never runs, so no operation touches members left null.
    while (failure_.empty() && !stream_.Empty() && ops_ < maxOps) {
      // Each operation reads a record of its own, so that a change to one
      // leaves the others as they were.
      const uint8_t op = stream_.Byte();
      // args_ must be assigned before in_ is rebuilt, because in_ reads from args_'s buffer. A
      // record cut short by the end of the input reads zeros past what is there.
      args_ = stream_.Bytes(kOpArgBytes);
      in_ = ByteReader(reinterpret_cast<const uint8_t*>(args_.data()), args_.size());
      Step(op);
      ++ops_;
    }
  }

  // Empty when every check has passed.
  const std::string& Failure() const { return failure_; }
  // The operations that ran, one a line.
  std::string Trace() const {
    std::string out;
    // Holds only the last 80 lines, since Trace drops older ones.
    for (const std::string& line : trace_) out += line + "\n";
    return out;
  }
  // How often a success terminal was checked for a complete channel.
  int64_t CompletenessChecks() const { return completenessChecks_; }
  // Held events of blocking channels that never reached the client.
  int64_t Undelivered() const {
    // heldEver is never cleared, so events lost to resets, drops and failures count here as well
    // as ones still pending.
    int64_t n = 0;
    for (const ChannelModel& ch : channels_) {
      for (const Held& held : ch.heldEver) n += held.delivered ? 0 : 1;
    }
    return n;
  }
  int64_t SinkReleases() const { return sinkReleases_; }
  int64_t SinkTerminals() const { return sinkTerminals_; }

 private:
  friend class ModelSink;
  friend class ModelCanceller;

  // Keeps only the first failure, prefixed with the operation index and opName_, so later checks
  // cannot overwrite the cause.
  void Fail(const std::string& what) {
    if (failure_.empty()) failure_ = StrCat("op ", ops_, " (", opName_, "): ", what);
  }

  // Pre-increments, so the first call gives kBase plus one microsecond and no two calls return the
  // same instant.
  Instant Now() { return kBase + std::chrono::microseconds(++clock_); }

  // ---- set-up ----

  std::optional<FilterHoldBinding> DecodeBinding(const char* channel) {
    // Reads six bytes in a fixed order: mode, kind mask, evidence, buffer, provider bit and
    // blocking. Evidence is 1 to 24. Buffer is 10 to 49, raised to at least the evidence: evidence
    // 24 with a buffer pick of 3 gives max(24, 13) = 24. Mode 0 holds nothing, 1 is a rolling
    // window, 2 gates on tool-call fragments and 3 gates on a terminal or provider error.
    const size_t mode = in_.Pick(4);
    const uint8_t mask = in_.Byte();
    std::vector<EventKind> kinds;
    for (size_t i = 0; i < 6; ++i) {
      if ((mask >> i) & 1) kinds.push_back(*kKinds[i]);
    }
    // An empty mask still yields a binding, on text deltas only.
    if (kinds.empty()) kinds.push_back(EventKind::kTextDelta);
    const int64_t evidence = 1 + static_cast<int64_t>(in_.Pick(24));
    const int64_t buffer = std::max<int64_t>(evidence, 10 + static_cast<int64_t>(in_.Pick(40)));
    const bool provider = in_.Bit();
    // Blocking for three picks in four.
    const bool blocks = in_.Pick(4) != 0;
    Result<FilterHoldRequirement> req;
    switch (mode) {
      case 0:
        req = NewFilterHoldRequirementNone(channel, kinds);
        break;
      case 1:
        req = NewFilterHoldRequirementRollingWithMaxBuffer(channel, kinds, evidence, buffer);
        break;
      case 2:
        req = NewFilterHoldRequirementFragmentGateWithMaxBuffer(channel, kinds, EventKind::kToolCallFragment, buffer);
        break;
      default:
        req = NewFilterHoldRequirementTerminalGateWithMaxBuffer(
            channel, kinds, provider ? EventKind::kProviderError : EventKind::kTerminal, buffer);
        break;
    }
    // A refused requirement or binding yields no binding, and Setup skips it.
    if (req.error) return std::nullopt;
    auto [binding, err] = NewFilterHoldBinding(StrCat("filter-", channel, "-", mode), req.value, blocks);
    if (err) return std::nullopt;
    return binding;
  }

  void Setup() {
    // A binding that does not merge with the ones before it is left out.
    std::vector<FilterHoldBinding> bindings;
    // The plan of no bindings stays as the result if every later binding is refused.
    Result<EvidencePlan> plan = NewEvidencePlan(bindings);
    // Only channels a, b and c receive bindings, each up to two.
    for (size_t c = 0; c + 1 < kChannelCount; ++c) {
      const size_t n = in_.Pick(3);
      for (size_t i = 0; i < n; ++i) {
        std::optional<FilterHoldBinding> b = DecodeBinding(kChannels[c]);
        if (!b) continue;
        bindings.push_back(*b);
        // The plan is rebuilt after every addition. A refused combination pops only the newest
        // binding, so the ones accepted before it stay.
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
    // On a failure here the tail, boundary and releaser stay null; Run checks failure_ first and
    // never steps.
    if (tailErr) {
      Fail("NewEvidenceTail: " + tailErr.Message());
      return;
    }
    tail_ = tail;
    sink_ = std::make_shared<ModelSink>(this);
    boundary_ = NewCommitBoundary(sink_);
    // Without a canceller the releaser gets a null one, and AfterFail checks cancellation counts
    // only when one exists.
    const bool withCanceller = in_.Bit();
    if (withCanceller) canceller_ = std::make_shared<ModelCanceller>(this);
    auto [releaser, relErr] = NewStreamReleaser(tail_, boundary_, canceller_);
    if (relErr) {
      Fail("NewStreamReleaser: " + relErr.Message());
      return;
    }
    releaser_ = releaser;
    // Fills the model from the plan. Channel d gets no binding, so it is never blocking.
    for (size_t c = 0; c < kChannelCount; ++c) {
      ChannelModel& ch = channels_[c];
      ch.name = kChannels[c];
      BlockingRequirementLookup found = plan_.BlockingRequirementFor(ch.name);
      ch.blocking = found.found;
      if (found.found) {
        ch.mode = found.requirement.Mode();
        ch.evidenceRunes = found.requirement.EvidenceRunes();
        ch.maxBuffer = found.requirement.MaxBufferRunes();
        ch.effectiveRunes = ch.evidenceRunes > 0 ? ch.evidenceRunes : ch.maxBuffer;
      }
    }
    // The first trace line records each channel's mode, evidence and buffer, or "-" for a channel
    // that does not block.
    std::string modes = "plan";
    for (const ChannelModel& ch : channels_) {
      modes += StrCat(" ", ch.name, "=", ch.blocking ? ch.mode.String() : "-", "/", ch.evidenceRunes, "/", ch.maxBuffer);
    }
    Trace(modes);
    // Names the set-up phase so that failures during the initial attempt and stage are labelled.
    opName_ = "setup";
    // "att-1" matches DecodeAttempt's fallback when no attempt has begun.
    if (in_.Bit()) DoBeginAttempt("att-1");
    if (in_.Bit()) DoStage("att-1");
  }

  // ---- decoding ----

  size_t ChannelIndex(uint8_t b) const { return b % kChannelCount; }

  // The low three bits pick the form; t/8 picks the letter of a single-character text. Example:
  // t=17 gives 17 % 8 = 1, a single character, and (17/8) % 26 = 2, so "c". For raw text, Bytes
  // may return fewer bytes than asked for at the end of the record.
  std::string DecodeText() {
    const uint8_t t = in_.Byte();
    switch (t % 8) {
      case kTextEmpty:
        return "";
      case kTextChar:
        return std::string(1, static_cast<char>('a' + (t / 8) % 26));
      case kTextHello:
        return "hello";
      case kTextAscii:
        return std::string(1 + in_.Pick(12), 'x');
      case kTextHangul: {
        std::string out;
        const size_t n = 1 + in_.Pick(8);
        for (size_t i = 0; i < n; ++i) out += "\xEA\xB0\x80";  // U+AC00
        return out;
      }
      case kTextRaw:
        return in_.Bytes(1 + in_.Pick(6));
      case kTextMixed:
        return "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // e-acute, euro sign, an emoji
      default:
        return std::string(1 + in_.Pick(48), 'y');
    }
  }

  // The event of an append: built by its constructor, or assembled by hand
  // when the constructor refuses it, so the tail sees invalid events too.
  NormalizedEvent DecodeEvent(size_t channel, Instant ts) {
    // Kind byte, text and tool id are read for every kind, so the bytes that follow fall in the
    // same place whatever the kind.
    const uint8_t k = in_.Byte();
    const std::string ch = kChannels[channel];
    const std::string text = DecodeText();
    const std::string toolID = kToolIDs[in_.Pick(4)];
    // Starts as a valid-looking text delta on the channel; each path below changes it to match the
    // event it builds, so a forged copy has the same fields.
    NormalizedEvent::Rep rep{.kind = EventKind::kTextDelta,
                             .channel = ch,
                             .timestamp = ts,
                             .disposition = BaseEventDisposition::kReleaseCandidate};
    Result<NormalizedEvent> built;
    switch (k % 8) {
      case kKindReasoning:
        built = NewReasoningDeltaEvent(ch, text, ts);
        rep.kind = EventKind::kReasoningDelta;
        rep.reasoningDelta = text;
        break;
      case kKindTool:
        built = NewToolCallFragmentEvent(ch, toolID, "fn", text, ts);
        rep.kind = EventKind::kToolCallFragment;
        rep.toolCallID = toolID;
        rep.toolCallName = "fn";
        rep.toolCallArgs = text;
        break;
      case kKindTerminal:
        // These kinds carry no text and are returned as built, without the forging fallback.
        return NewTerminalEvent(ch, ts).value;
      case kKindProviderError: {
        ExternalDescriptor desc = NewExternalDescriptor("upstream_error", "", "provider_failed", "").value;
        return NewProviderErrorEvent(ch, desc, FailureCauseChain(), ts).value;
      }
      case kKindResponseStart:
        return NewResponseStartEvent(ch, 200, HeaderMap{{"x-a", "1"}}, ts).value;
      // k/8 % 4 picks the one field put out of place: a hold disposition, headers on a text delta,
      // an unknown kind or a zero timestamp. Example: k=15 gives kind 7 and 15/8 % 4 = 1, headers.
      case kKindForged: {
        // A text delta with one field out of place.
        rep.textDelta = text.empty() ? "z" : text;
        switch (k / 8 % 4) {
          case 0:
            rep.disposition = BaseEventDisposition::kHold;
            break;
          case 1:
            rep.headers = HeaderMap{};
            break;
          case 2:
            rep.kind = EventKind("unknown_kind");
            break;
          default:
            rep.timestamp = Instant{};
            break;
        }
        return internal::TestPeer::Forge<NormalizedEvent>(std::move(rep));
      }
      default:
        built = NewTextDeltaEvent(ch, text, ts);
        rep.textDelta = text;
        break;
    }
    // When a constructor refuses the event, for example raw text that is not valid UTF-8, the same
    // fields are forged so that the tail must refuse it too.
    if (!built.error) return built.value;
    return internal::TestPeer::Forge<NormalizedEvent>(std::move(rep));
  }

  // A ready epoch seen, the newest of a channel, or an id of none.
  uint64_t DecodeEpoch() {
    // Bytes below 160 index ready_ from its newest end: with three ready ids and b=4, 4 % 3 = 1
    // picks the second newest. With nothing ready the result is 0.
    const uint8_t b = in_.Byte();
    if (b < 160) {
      if (ready_.empty()) return 0;
      return ready_[ready_.size() - 1 - (b % ready_.size())];
    }
    // The newest ready epoch of channel b % 4, or 0 if that channel has none.
    if (b < 224) return channels_[ChannelIndex(b)].newestReady;
    // Read from the tail's internal state, so ids counter+1 and up have not been issued yet.
    const uint64_t counter = internal::TestPeer::State(*tail_).epochCounter;
    switch (b % 4) {
      case 0:
        return 0;
      case 1:
        return counter + 1;
      case 2:
        return UINT64_MAX;
      default:
        // Example: b=227 falls to this case; with a counter of 5 it gives 1 + 227 % 5 = 3.
        return counter > 0 ? 1 + b % counter : 1;  // an observation epoch, most often
    }
  }

  std::string DecodeAttempt() {
    // Picks 0 to 4 give the current attempt, five chances in eight; the rest give a foreign id, an
    // empty id, or an id with spaces.
    switch (in_.Pick(8)) {
      case kAttemptOther:
        return "att-other";
      case kAttemptEmpty:
        return "";
      case kAttemptNotToken:
        return "Not A Token";
      default:
        // Before any attempt has begun, "att-1" stands for the current one.
        return attempt_.empty() ? "att-1" : attempt_;
    }
  }

  // The channel is random, so a terminal may name a channel other than the epoch's. An error
  // result carries 0 to 4 causes with codes code0, code1 and so on.
  TerminalResult DecodeResult(bool success) {
    const std::string ch = kChannels[in_.Pick(kChannelCount)];
    if (success) return NewSuccessTerminalResult(ch, Now()).value;
    std::vector<FailureCause> causes;
    const size_t n = in_.Pick(5);
    for (size_t i = 0; i < n; ++i) causes.push_back(NewFailureCause("stage", StrCat("code", i), "", "", "").value);
    FailureCauseChain chain = NewFailureCauseChain(causes).value;
    ExternalDescriptor desc = NewExternalDescriptor("server_error", "", "stream_failed", "").value;
    return NewErrorTerminalResult(ch, desc, chain, Now()).value;
  }

  // ---- operations ----

  void Step(uint8_t op) {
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
        // The tail drops all pending evidence; AfterDrop mirrors that in the model.
        opName_ = "PrepareContinuation";
        Trace(opName_);
        tail_->PrepareContinuation();
        return AfterDrop();
      case kOpDiscard:
        opName_ = "DiscardPendingForTerminal";
        Trace(opName_);
        tail_->DiscardPendingForTerminal();
        return AfterDrop();
      case kOpReset:
        opName_ = "ResetForReplace";
        Trace(opName_);
        // AfterReset does not run the checks itself, so CheckAll follows it here.
        tail_->ResetForReplace();
        AfterReset();
        return CheckAll();
      case kOpReplace:
        return DoReplace();
      case kOpBeginAttempt:
        opName_ = "BeginAttempt";
        // A set bit gives a fresh id: the first one makes attempts_ 1 and the id "att-2".
        // Otherwise the decoded id may repeat the current attempt or be one the boundary refuses.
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

  // Each line starts with the operation index; only the last 80 lines are kept.
  void Trace(const std::string& line) {
    trace_.push_back(StrCat(ops_, ": ", line));
    if (trace_.size() > 80) trace_.pop_front();
  }

  static std::string Show(const Error& err) { return err ? err.Message() : "ok"; }

  // Everything the tail holds for a channel, read before an operation.
  struct TailView {
    bool exists = false;
    size_t pending = 0;
    int64_t nextSeq = 0;
    int64_t pendingRunes = 0;
  };
  TailView View(size_t c) const {
    const auto& state = internal::TestPeer::State(*tail_).channelState;
    auto it = state.find(kChannels[c]);
    if (it == state.end()) return {};
    return {true, it->second.pendingEntries.size(), it->second.nextSequence, it->second.pendingRunes};
  }

  // Checks the tail's record of a triggered epoch against the model and then files it. A
  // safe-prefix epoch must start at the oldest pending sequence, be nonempty and end no later than
  // the next sequence. Every other reason must start at or before the oldest pending and end at
  // the next sequence. Example: pending 3, 4, 5 with next 6 allows [3,6) for a threshold and [3,5)
  // for a safe prefix, but not [4,6).
  void RecordEpoch(size_t c, uint64_t id, const std::string& reason) {
    const auto& epochs = internal::TestPeer::State(*tail_).epochs;
    auto it = epochs.find(id);
    if (it == epochs.end()) {
      Fail(StrCat("ready epoch ", id, " has no record"));
      return;
    }
    ChannelModel& ch = channels_[c];
    EpochModel e{.channel = c,
                 .start = it->second.snapStartSeq,
                 .end = it->second.snapEndSeq,
                 .reason = reason,
                 .invalid = false};
    if (it->second.channel != ch.name) Fail(StrCat("ready epoch ", id, " is on channel ", it->second.channel));
    // With nothing pending, first is the next sequence.
    const int64_t first = ch.pending.empty() ? ch.nextSeq : ch.pending.front().seq;
    if (reason == "fragment_completion_safe_prefix") {
      if (e.start != first || e.end <= e.start || e.end > ch.nextSeq) {
        Fail(StrCat("safe-prefix epoch range [", e.start, ",", e.end, ") with first pending ", first, ", next ",
                    ch.nextSeq));
      }
    } else if (e.start > first || e.end != ch.nextSeq) {
      // Rolling thresholds, gate triggers and stream ends cover every pending entry.
      Fail(StrCat(reason, " epoch range [", e.start, ",", e.end, ") misses pending [", first, ",", ch.nextSeq, ")"));
    }
    epochs_[id] = e;
    ready_.push_back(id);
    // Keeps the 64 newest ready ids, dropping the oldest.
    if (ready_.size() > 64) ready_.erase(ready_.begin());
    ch.newestReady = id;
  }

  // Reads the tail before and after Append so that every change the append made can be checked.
  // The model's own rules decide validity: no Validate error and a payload that is valid UTF-8. A
  // refused event must change nothing; an accepted one may issue at most one epoch, whose id must
  // be the counter afterwards.
  void DoAppend() {
    const size_t c = ChannelIndex(in_.Byte());
    const Instant ts = Now();
    NormalizedEvent event = DecodeEvent(c, ts);
    ChannelModel& ch = channels_[c];
    opName_ = StrCat("Append ", ch.name, " ", event.Kind().String());
    const TailView before = View(c);
    const uint64_t counterBefore = internal::TestPeer::State(*tail_).epochCounter;
    AppendResult r = tail_->Append(event);
    const TailView after = View(c);
    const uint64_t counterAfter = internal::TestPeer::State(*tail_).epochCounter;
    Trace(
        StrCat(opName_, " -> ", r.signal.String(), " epoch ", r.epoch.ID(), " ", r.epoch.Reason(), " ", Show(r.error)));

    std::string payload;
    const EventKind kind = event.Kind();
    if (kind == EventKind::kTextDelta) payload = internal::TestPeer::Rep(event).textDelta;
    if (kind == EventKind::kReasoningDelta) payload = internal::TestPeer::Rep(event).reasoningDelta;
    if (kind == EventKind::kToolCallFragment) payload = internal::TestPeer::Rep(event).toolCallArgs;
    const bool valid = !event.Validate() && ModelValidUTF8(payload);

    if (r.error) {
      if (valid) Fail("valid event refused: " + r.error.Message());
      if (counterAfter != counterBefore || after.pending != before.pending || after.nextSeq != before.nextSeq) {
        Fail("refused event changed the tail");
      }
      return CheckAll();
    }
    if (!valid) Fail("invalid event accepted");
    if (counterAfter != counterBefore && counterAfter != counterBefore + 1) Fail("one append issued two epochs");
    if (r.epoch.ID() != 0 && r.epoch.ID() != counterAfter) Fail("epoch id is not the counter's");

    // An entry was stored exactly when the next sequence moved by one.
    const bool held = after.nextSeq == before.nextSeq + 1;
    if (!held && after.nextSeq != before.nextSeq) Fail("sequence moved without a stored entry");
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
      // A new hold means a remainder epoch no longer covers everything pending.
      ch.remainderEpoch = 0;
      // A threshold signal is expected exactly when a rolling window's pending runes reach its
      // evidence size. Example: evidence 5 with 3 runes pending, appending "hello" makes 8, so the
      // signal must be kThreshold.
      const bool reached = ch.mode == FilterHoldMode::kRollingWindow && after.pendingRunes >= ch.evidenceRunes;
      if (reached != (r.signal == EvidenceTailSignal::kThreshold)) {
        Fail(StrCat("stored event at ", after.pendingRunes, " of ", ch.evidenceRunes, " runes gave ",
                    r.signal.String()));
      }
    } else {
      if (after.pending != before.pending) Fail("pending changed without a stored entry");
      if (r.signal == EvidenceTailSignal::kThreshold) Fail("threshold without a stored entry");
      // Overflow without storing needs the payload not to fit, except for tool-call fragments.
      // Example: 8 pending, a buffer of 10 and a 3-rune payload makes 11, which passes.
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

  // Called when a channel's pending events are dropped or a newer safe-prefix epoch replaces the
  // old ones: all of its epochs become invalid and its host tokens die.
  void InvalidateChannel(size_t c) {
    for (auto& [id, e] : epochs_) {
      if (e.channel == c) e.invalid = true;
    }
    for (auto& [token, t] : hostTokens_) {
      if (t.channel == c) t.live = false;
    }
  }

  // A completion must leave pending entries and sequences as they were. Invalidating before
  // recording matters: the new epoch is filed afterwards and so stays valid while every older one
  // on the channel does not.
  void DoCompleteFragment() {
    const size_t c = ChannelIndex(in_.Byte());
    const std::string id = kToolIDs[in_.Pick(4)];
    opName_ = StrCat("CompleteFragment ", kChannels[c], " ", id);
    const TailView before = View(c);
    CompleteFragmentResult r = tail_->CompleteFragment(kChannels[c], id);
    Trace(StrCat(opName_, " -> ", r.signal.String(), " epoch ", r.epoch.ID(), " ", Show(r.error)));
    const TailView after = View(c);
    if (after.pending != before.pending || after.nextSeq != before.nextSeq) Fail("completion changed pending");
    if (r.epoch.Triggered()) {
      InvalidateChannel(c);
      RecordEpoch(c, r.epoch.ID(), r.epoch.Reason());
    }
    CheckAll();
  }

  // The model's pending events of an epoch's range, oldest first.
  std::vector<const Held*> InRange(const EpochModel& e) const {
    std::vector<const Held*> out;
    for (const Held& h : channels_[e.channel].pending) {
      if (h.seq >= e.start && h.seq < e.end) out.push_back(&h);
    }
    return out;
  }

  // Compares kind and timestamp first, then the payload of the form. Every other kind is read as a
  // tool call, since only the three payload kinds are ever held.
  bool Same(const Held& h, const ReleaseEvent& ev) const {
    if (!(ev.Kind() == h.kind) || ev.Timestamp() != h.ts) return false;
    if (h.kind == EventKind::kTextDelta) return ev.AsTextDelta().value == h.text;
    if (h.kind == EventKind::kReasoningDelta) return ev.AsReasoningDelta().value == h.text;
    ToolCall call = ev.AsToolCallFragment().value;
    return call.ID == h.toolCallID && call.Name == h.toolCallName && call.Arguments == h.text;
  }

  // A refused prepare is allowed. An accepted one must name a known, valid epoch, return exactly
  // the pending events in its range, and carry a token starting "prepared-<epoch>-<count>-": epoch
  // 7 with two events gives "prepared-7-2-". The snapshot's timestamps are kept for DoHostConfirm.
  void DoHostPrepare() {
    const uint64_t epoch = DecodeEpoch();
    opName_ = StrCat("PrepareRelease ", epoch);
    Result<PreparedRelease> r = tail_->PrepareRelease(epoch);
    Trace(StrCat(opName_, " -> ", r.value.Token(), " ", Show(r.error)));
    if (r.error) return CheckAll();
    auto it = epochs_.find(epoch);
    if (it == epochs_.end() || it->second.invalid) {
      Fail("prepared an epoch that is unknown or invalidated");
      return;
    }
    const std::vector<const Held*> expected = InRange(it->second);
    const std::vector<ReleaseEvent> got = r.value.ReleaseEvents();
    bool same = got.size() == expected.size();
    for (size_t i = 0; same && i < got.size(); ++i) same = Same(*expected[i], got[i]);
    if (!same) Fail(StrCat("snapshot of ", got.size(), " events is not the ", expected.size(), " pending in range"));
    if (!r.value.Token().starts_with(StrCat("prepared-", epoch, "-", got.size(), "-"))) {
      Fail("token " + r.value.Token() + " does not name its epoch and count");
    }
    HostToken t{.channel = it->second.channel, .epoch = epoch, .snapshot = {}, .live = true};
    for (const ReleaseEvent& ev : got) t.snapshot.push_back(ev.Timestamp());
    hostTokens_[r.value.Token()] = std::move(t);
    lastToken_ = r.value.Token();
    CheckAll();
  }

  // One event reached the client outside the sink or through it.
  void Deliver(ChannelModel& ch, const Held& h) {
    for (Held& e : ch.heldEver) {
      if (e.ts == h.ts) {
        if (e.delivered) Fail(StrCat("event at ", h.seq, " of ", ch.name, " delivered twice"));
        e.delivered = true;
      }
    }
    ++ch.accepted;
    ch.acceptedText += h.text;
    ch.pending.pop_front();
  }

  // The token is empty, a made-up one, "nope", the last prepared, or one of the known tokens
  // chosen in map order. The count is chosen around the snapshot size: with size 3 the choices are
  // -1, 0, 1, 2, 3, 4, 2 and INT64_MAX. An unknown token counts as size 1.
  void DoHostConfirm() {
    std::string token;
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
    const int64_t size = known == hostTokens_.end() ? 1 : static_cast<int64_t>(known->second.snapshot.size());
    const int64_t counts[] = {-1, 0, 1, 2, size, size + 1, size - 1, INT64_MAX};
    const int64_t n = counts[in_.Pick(8)];
    opName_ = StrCat("ConfirmRelease ", token, " ", n);
    Error err = tail_->ConfirmRelease(token, ReleaseConfirmation{n});
    Trace(StrCat(opName_, " -> ", Show(err)));
    const bool live = known != hostTokens_.end() && known->second.live;
    if (err) {
      // A live token with a count from 0 to its snapshot size must be accepted.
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
    // Confirming n delivers the snapshot's first n events, which must be at the front of pending
    // in the same order.
    for (int64_t i = 0; i < n; ++i) {
      if (ch.pending.empty() || ch.pending.front().ts != known->second.snapshot[static_cast<size_t>(i)]) {
        Fail("confirmation moved events other than the snapshot's");
        return;
      }
      Deliver(ch, ch.pending.front());
    }
    if (n > 0) noDrops_ = false;  // delivered by the host, not through the sink
    // A token confirms once.
    known->second.live = false;
    CheckAll();
  }

  // Releaser operations share their per-call bookkeeping.
  void BeginCall(uint64_t epoch) {
    callEpoch_ = epoch;
    callReleases_ = 0;
    callStarts_ = 0;
    callTerminals_ = 0;
    callCancels_ = 0;
    cancelFailed_ = false;
  }

  // A token the releaser left outstanding after a refused release is the
  // host's to confirm or drop, like one it prepared itself.
  void AdoptReleaserTokens() {
    const auto& tail = internal::TestPeer::State(*tail_);
    for (const auto& [channel, token] : tail.preparedByChannel) {
      if (hostTokens_.count(token) != 0) continue;
      for (const auto& [id, rec] : tail.epochs) {
        if (rec.token != token) continue;
        HostToken t{.channel = 0, .epoch = id, .snapshot = {}, .live = true};
        for (size_t c = 0; c < kChannelCount; ++c) {
          if (channels_[c].name == channel) t.channel = c;
        }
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

  // The reported progress must equal the events the sink accepted in this call, and a success must
  // have released at least one. Guard turns an exception out of the library into a failure.
  void DoReleaseEpoch() {
    const std::string attempt = DecodeAttempt();
    const uint64_t epoch = DecodeEpoch();
    opName_ = StrCat("ReleaseEpoch ", attempt, " ", epoch);
    BeginCall(epoch);
    Result<ReleaseProgress> r = Guard([&] { return releaser_->ReleaseEpoch(Context::Background(), attempt, epoch); });
    Trace(StrCat(opName_, " -> ", r.value.ReleasedEvents(), " ", Show(r.error)));
    if (r.value.ReleasedEvents() != callReleases_) {
      Fail(StrCat("progress ", r.value.ReleasedEvents(), " but the sink accepted ", callReleases_));
    }
    if (!r.error && callReleases_ == 0) Fail("release reported success with nothing released");
    AdoptReleaserTokens();
    CheckAll();
  }

  // Success for two picks in three; an error result goes to AfterFail. A committed success
  // terminal must not leave unreleased events in the range of a valid epoch.
  void DoTerminalEpoch() {
    const bool success = in_.Pick(3) != 0;
    const std::string attempt = DecodeAttempt();
    const uint64_t epoch = DecodeEpoch();
    TerminalResult result = DecodeResult(success);
    opName_ = StrCat("ReleaseTerminalEpoch ", success ? "success " : "error ", attempt, " ", epoch);
    BeginCall(epoch);
    Result<ReleaseProgress> r =
        Guard([&] { return releaser_->ReleaseTerminalEpoch(Context::Background(), attempt, epoch, result); });
    Trace(StrCat(opName_, " -> ", r.value.ReleasedEvents(), " ", Show(r.error)));
    if (!success) return AfterFail(r, result, attempt);
    if (r.value.ReleasedEvents() != callReleases_) {
      Fail(StrCat("progress ", r.value.ReleasedEvents(), " but the sink accepted ", callReleases_));
    }
    if (!r.error && callTerminals_ != 1) Fail("terminal reported committed but the sink did not get it");
    if (r.error && callTerminals_ != 0) Fail("terminal reached the sink but an error was returned");
    if (callTerminals_ == 1) {
      auto it = epochs_.find(epoch);
      if (it != epochs_.end() && !it->second.invalid && !InRange(it->second).empty()) {
        Fail("success terminal committed over unreleased events of its epoch");
      }
      for (ChannelModel& ch : channels_) {
        // The completeness check runs only when the released epoch is a channel's remainder epoch
        // and nothing has been dropped or delivered around the sink since the stream began; then
        // every event the channel ever held must have reached the client.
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

  // A success result one pick in four. BeginCall(0) leaves no epoch, so any event reaching the
  // sink in this call fails the range check.
  void DoFailPending() {
    const std::string attempt = DecodeAttempt();
    TerminalResult result = DecodeResult(in_.Pick(4) == 0);
    opName_ = StrCat("FailPending ", attempt, result.Success() ? " success" : " error");
    BeginCall(0);
    Result<ReleaseProgress> r = Guard([&] { return releaser_->FailPending(Context::Background(), attempt, result); });
    Trace(StrCat(opName_, " -> ", Show(r.error)));
    AfterFail(r, result, attempt);
  }

  // After an error terminal or FailPending: nothing released, all dropped.
  void AfterFail(const Result<ReleaseProgress>& r, const TerminalResult& result, const std::string& attempt) {
    if (r.value.ReleasedEvents() != 0 || callReleases_ != 0) Fail("failing pending evidence released events");
    if (result.Error() && callStarts_ != 0) Fail("an error terminal sent the response start");
    if (canceller_ != nullptr && callCancels_ != 1) Fail(StrCat("canceller asked ", callCancels_, " times"));
    if (!r.error && callTerminals_ != 1) Fail("terminal reported committed but the sink did not get it");
    // Only when the cancel call failed, the attempt id passes NewStableTokenOptional and an error
    // terminal reached the sink, its last cause must record the cancel failure with the attempt as
    // its rule id.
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

  // All pending events of every channel are dropped and their epochs and tokens invalidated;
  // sequences, cursors and look-behind are kept. Any pending event lost here ends the completeness
  // check for the rest of the run.
  void AfterDrop() {
    for (size_t c = 0; c < kChannelCount; ++c) {
      if (!channels_[c].pending.empty()) noDrops_ = false;
      channels_[c].pending.clear();
      channels_[c].remainderEpoch = 0;
      InvalidateChannel(c);
    }
    CheckAll();
  }

  // Puts every channel back to an empty start: sequences, cursors and accepted text go to zero and
  // every epoch and token is forgotten or killed. heldEver is kept, so the lost events still count
  // in Undelivered.
  void AfterReset() {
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

  // The new id is always fresh. On success the model resets as the tail does, no attempt may
  // remain current, and a set bit begins the new id at once.
  void DoReplace() {
    const std::string old = DecodeAttempt();
    const std::string next = StrCat("att-", ++attempts_ + 1);
    opName_ = StrCat("ReplaceUncommittedAttempt ", old, " ", next);
    Error err = GuardError([&] { return releaser_->ReplaceUncommittedAttempt(Context::Background(), old, next); });
    Trace(StrCat(opName_, " -> ", Show(err)));
    if (!err) {
      AfterReset();
      attempt_.clear();
      ++attemptEpoch_;
      startsThisAttempt_ = 0;
      if (!boundary_->CurrentAttempt().empty()) Fail("replaced attempt still current");
      if (in_.Bit()) DoBeginAttempt(next);
    }
    CheckAll();
  }

  // Only a successful begin opens a new attempt period and allows one more response start.
  void DoBeginAttempt(const std::string& id) {
    Error err = boundary_->BeginAttempt(id);
    Trace(StrCat("BeginAttempt ", id, " -> ", Show(err)));
    if (!err) {
      attempt_ = id;
      ++attemptEpoch_;
      startsThisAttempt_ = 0;
    }
  }

  // The status comes out between 200 and 499, from the operation count. A refused stage is only
  // traced.
  void DoStage(const std::string& attempt) {
    auto [start, startErr] =
        NewResponseStart(kChannels[in_.Pick(kChannelCount)], 200 + static_cast<int64_t>(ops_ % 300),
                         HeaderMap{{"x-op", StrCat(ops_)}}, Now());
    if (startErr) {
      Fail("NewResponseStart: " + startErr.Message());
      return;
    }
    Error err = boundary_->StageResponseStart(attempt, start);
    Trace(StrCat("StageResponseStart ", attempt, " -> ", Show(err)));
  }

  // b % 6 picks the one switch to change. Fault bytes map v % 4 of 1 to an error and 2 to a throw,
  // and 0 or 3 to none. The release budget of 0 to 3 is how many events the sink still accepts
  // before refusing.
  void DoFaults() {
    opName_ = "faults";
    const uint8_t b = in_.Byte();
    const auto fault = [](uint8_t v) { return v % 4 == 1 ? Fault::kError : v % 4 == 2 ? Fault::kThrow : Fault::kNone; };
    switch (b % 6) {
      case 0:
        releaseFault_ = fault(in_.Byte());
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

  // The sink and canceller throw on kThrow faults inside these calls, so this fails whenever such
  // an exception reaches the harness. The empty result reads as no progress and no error.
  template <class Fn>
  Result<ReleaseProgress> Guard(Fn&& fn) {
    try {
      return fn();
    } catch (...) {
      Fail("an exception left the library");
      return {};
    }
  }
  template <class Fn>
  Error GuardError(Fn&& fn) {
    try {
      return fn();
    } catch (...) {
      Fail("an exception left the library");
      return Error::New("threw");
    }
  }

  // ---- the sink's and the canceller's side ----

  Result<CommitState> Refuse(Fault f, const char* what) {
    // Refusals are not counted as commits.
    if (f == Fault::kThrow) throw std::runtime_error(what);
    return {CommitState(), Error::New(StrCat("model sink refused ", what))};
  }

  // A start after the terminal fails. A refused start is not counted; an accepted one must be the
  // first in its attempt period.
  Result<CommitState> OnStart(const ResponseStart& /*start*/) {
    if (terminalSeen_) Fail("response start after the terminal");
    if (startFault_ != Fault::kNone) return Refuse(startFault_, "start");
    ++callStarts_;
    if (++startsThisAttempt_ > 1) Fail(StrCat("second response start in attempt ", attemptEpoch_));
    return {CommitState::kStreamOpen, {}};
  }

  // A refused terminal does not mark the stream ended. With oddTerminalAnswer_ the sink answers
  // stream-open instead of terminal-committed.
  Result<CommitState> OnTerminal(const TerminalResult& result) {
    if (terminalSeen_) Fail("second terminal reached the sink");
    if (terminalFault_ != Fault::kNone) return Refuse(terminalFault_, "terminal");
    ++callTerminals_;
    ++sinkTerminals_;
    terminalSeen_ = true;
    lastTerminal_ = result;
    return {oddTerminalAnswer_ ? CommitState::kStreamOpen : CommitState::kTerminalCommitted, {}};
  }

  // The fault is checked before the model changes, so a refused event stays pending. After the
  // budget runs out every event is refused. An accepted event must be its channel's oldest pending
  // one and lie in the range of the epoch the current call released.
  Result<CommitState> OnRelease(const ReleaseEvent& event) {
    if (terminalSeen_) Fail("event after the terminal");
    size_t c = kChannelCount;
    for (size_t i = 0; i < kChannelCount; ++i) {
      if (event.Channel() == kChannels[i]) c = i;
    }
    if (c == kChannelCount) {
      Fail("event of an unknown channel " + event.Channel());
      return {CommitState::kStreamOpen, {}};
    }
    if (releaseFault_ != Fault::kNone) {
      if (releaseBudget_ == 0) return Refuse(releaseFault_, "event");
      --releaseBudget_;
    }
    ChannelModel& ch = channels_[c];
    if (ch.pending.empty() || !Same(ch.pending.front(), event)) {
      Fail(StrCat("sink got an event of ", ch.name, " that is not its oldest pending one"));
      return {CommitState::kStreamOpen, {}};
    }
    auto it = epochs_.find(callEpoch_);
    const int64_t seq = ch.pending.front().seq;
    if (it == epochs_.end() || it->second.channel != c || seq < it->second.start || seq >= it->second.end) {
      Fail(StrCat("sink got event ", seq, " of ", ch.name, " outside the released epoch ", callEpoch_));
    }
    ++callReleases_;
    ++sinkReleases_;
    Deliver(ch, ch.pending.front());
    if (claimTerminalOnRelease_) {
      // From here on the boundary must report a committed terminal, and any later start or event
      // fails.
      terminalSeen_ = true;  // the sink ended the stream on its own
      return {CommitState::kTerminalCommitted, {}};
    }
    return {CommitState::kStreamOpen, {}};
  }

  Error OnCancel(std::string_view /*attemptID*/) {
    ++callCancels_;
    // Remembered for AfterFail's check of the terminal's causes; both an error and a throw count
    // as a failed cancel.
    cancelFailed_ = cancelFault_ != Fault::kNone;
    if (cancelFault_ == Fault::kThrow) throw std::runtime_error("cancel");
    if (cancelFault_ == Fault::kError) return Error::New("model canceller refused");
    return {};
  }

  // ---- the invariants after every operation ----

  static int Rank(const CommitState& s) {
    if (s == CommitState::kTransportUncommitted) return 0;
    if (s == CommitState::kStreamOpen) return 1;
    return 2;
  }

  // Runs after every operation unless a failure is already recorded. The boundary's state must not
  // move back, and must be terminal-committed once the sink has a terminal. For each channel, the
  // tail's cursor, next sequence, pending entries and runes must match the model, pending runes
  // must fit the buffer, and the look-behind must hold the last effectiveRunes code points
  // delivered: with 4 and delivered "hello" then e-acute, it holds "llo" and the e-acute.
  void CheckAll() {
    if (!failure_.empty()) return;
    const CommitState state = boundary_->State();
    if (Rank(state) < stateRank_) Fail("commit state went back to " + state.String());
    stateRank_ = std::max(stateRank_, Rank(state));
    if (terminalSeen_ && !(state == CommitState::kTerminalCommitted)) {
      Fail("the sink has the terminal but the boundary is " + state.String());
    }
    const auto& tail = internal::TestPeer::State(*tail_);
    for (size_t c = 0; c < kChannelCount; ++c) {
      const ChannelModel& ch = channels_[c];
      if (tail_->CommittedCursor(ch.name) != ch.accepted) {
        Fail(StrCat("cursor of ", ch.name, " is ", tail_->CommittedCursor(ch.name), ", the client has ", ch.accepted));
      }
      auto it = tail.channelState.find(ch.name);
      if (it == tail.channelState.end()) {
        if (!ch.pending.empty() || ch.accepted != 0) Fail("channel " + ch.name + " lost its state");
        continue;
      }
      const internal::ChannelState& s = it->second;
      if (!ch.blocking) Fail("state for channel " + ch.name + " without a requirement");
      if (s.nextSequence != ch.nextSeq) Fail(StrCat("next sequence of ", ch.name, " is ", s.nextSequence));
      int64_t runes = 0;
      bool same = s.pendingEntries.size() == ch.pending.size();
      for (size_t i = 0; same && i < ch.pending.size(); ++i) {
        same = s.pendingEntries[i].sequence == ch.pending[i].seq &&
               s.pendingEntries[i].event.Timestamp() == ch.pending[i].ts;
        // Runes are summed only while entries match, and compared only when all of them did.
        runes += ModelRunes(ch.pending[i].text);
      }
      if (!same) {
        Fail(StrCat("pending of ", ch.name, " holds ", s.pendingEntries.size(), " entries, the model ",
                    ch.pending.size()));
      } else if (s.pendingRunes != runes) {
        Fail(StrCat("pending runes of ", ch.name, " read ", s.pendingRunes, ", held ", runes));
      }
      if (s.pendingRunes > s.maxBufferRunes) Fail(StrCat("pending runes of ", ch.name, " exceed the buffer"));
      std::string behind;
      for (const NormalizedEvent& e : tail_->EffectiveLookBehind(ch.name)) {
        const auto& rep = internal::TestPeer::Rep(e);
        behind += rep.textDelta + rep.reasoningDelta + rep.toolCallArgs;
      }
      const std::string want = ModelLastRunes(ch.acceptedText, ch.effectiveRunes);
      if (behind != want) {
        Fail(StrCat("look-behind of ", ch.name, " holds ", ModelRunes(behind), " runes, want the last ",
                    ModelRunes(want)));
      }
      // The counts the tail keeps for trimming match what it holds.
      bool counted = s.lookBehindEventRunes.size() == s.committedLookBehind.size();
      int64_t behindRunes = 0;
      for (size_t i = 0; counted && i < s.committedLookBehind.size(); ++i) {
        // Each stored count must equal the tail's own rune count for its event, and the counts
        // must sum to the channel's look-behind total.
        counted = s.lookBehindEventRunes[i] == internal::runeCountForEvent(s.committedLookBehind[i]);
        behindRunes += s.lookBehindEventRunes[i];
      }
      if (!counted || behindRunes != s.lookBehindRunes) {
        Fail(StrCat("look-behind counts of ", ch.name, " do not match its ", s.committedLookBehind.size(), " events"));
      }
    }
  }

  ByteReader in_;      // the current operation's record
  ByteReader stream_;  // what follows it
  // Owns the bytes of the current record that in_ reads, so it must outlive in_'s use of them.
  std::string args_;
  EvidencePlan plan_;
  std::shared_ptr<EvidenceTail> tail_;
  std::shared_ptr<ModelSink> sink_;
  std::shared_ptr<ModelCanceller> canceller_;
  std::shared_ptr<CommitBoundary> boundary_;
  std::shared_ptr<StreamReleaser> releaser_;

  ChannelModel channels_[kChannelCount];
  // The model's copy of each ready epoch by id; a reset clears it.
  std::map<uint64_t, EpochModel> epochs_;
  // Ready ids in the order recorded, at most 64, indexed by DecodeEpoch.
  std::vector<uint64_t> ready_;
  // Ordered by token, so choosing by index is the same on every run of the same input.
  std::map<std::string, HostToken> hostTokens_;
  std::string lastToken_;
  // Empty until an attempt begins and again after a replacement.
  std::string attempt_;
  // Fresh ids are "att-" followed by this count plus one, so they start at "att-2" and never reach
  // "att-1".
  int64_t attempts_ = 0;

  // What the sink has seen.
  bool terminalSeen_ = false;
  // Read by AfterFail to find the cancel failure among the causes.
  TerminalResult lastTerminal_;
  // Rises on every successful begin and replacement; named in the second-start failure.
  int64_t attemptEpoch_ = 0;
  int64_t startsThisAttempt_ = 0;
  int64_t sinkReleases_ = 0;
  int64_t sinkTerminals_ = 0;
  // Highest commit state rank seen so far.
  int stateRank_ = 0;
  // No held event was dropped or delivered around the sink.
  bool noDrops_ = true;
  // Reported through CompletenessChecks.
  int64_t completenessChecks_ = 0;

  // The current releaser call.
  uint64_t callEpoch_ = 0;
  // Events the sink accepted during the current call; compared with the reported progress.
  int64_t callReleases_ = 0;
  int64_t callStarts_ = 0;
  int64_t callTerminals_ = 0;
  int64_t callCancels_ = 0;
  bool cancelFailed_ = false;

  Fault releaseFault_ = Fault::kNone;
  // Counts down on each accepted event while releaseFault_ is set.
  int64_t releaseBudget_ = 0;
  Fault startFault_ = Fault::kNone;
  Fault terminalFault_ = Fault::kNone;
  Fault cancelFault_ = Fault::kNone;
  // Makes the sink end the stream itself on the next accepted event.
  bool claimTerminalOnRelease_ = false;
  bool oddTerminalAnswer_ = false;

  std::string failure_;
  std::string opName_;
  std::deque<std::string> trace_;
  // Number of operations run; DoStage also derives the status and the header value from it.
  size_t ops_ = 0;
  // Microseconds since kBase, raised by every Now() call.
  int64_t clock_ = 0;
};

// The sink's and canceller's calls go straight to the harness, which does all the checking.
inline Result<CommitState> ModelSink::CommitResponseStart(const Context&, const ResponseStart& start) {
  return h_->OnStart(start);
}
inline Result<CommitState> ModelSink::CommitTerminal(const Context&, const TerminalResult& result) {
  return h_->OnTerminal(result);
}
inline Result<CommitState> ModelSink::Release(const Context&, const ReleaseEvent& event) {
  return h_->OnRelease(event);
}
inline Error ModelCanceller::CancelAttempt(const Context&, std::string_view attemptID) {
  return h_->OnCancel(attemptID);
}

// Writes operations in the decoder's format, for streams a test wants.
class StreamWriter {
 public:
  // Channel set-up: per channel a, b, c the number of bindings, then each
  // binding; Rolling() writes one rolling window binding.
  StreamWriter& Bindings(uint8_t n) { return Put(n); }
  // Writes the six bytes DecodeBinding reads, so it follows a Bindings count. The first 1 is the
  // mode byte, picking a rolling window; then the mask, evidence-1 and buffer-10, which undo the
  // decoder's offsets; 0 for the provider bit and 1 for blocking. Example: Rolling(2, 5, 20)
  // writes 1, 2, 4, 10, 0, 1, a text-delta window with evidence 5 and buffer 20.
  StreamWriter& Rolling(uint8_t kindMask, uint8_t evidence, uint8_t buffer) {
    return Put(1)
        .Put(kindMask)
        .Put(static_cast<uint8_t>(evidence - 1))
        .Put(static_cast<uint8_t>(buffer - 10))
        .Put(0)
        .Put(1);
  }
  // Canceller, initial attempt, initial staged start; ends the set-up record.
  StreamWriter& Start(bool canceller, bool attempt, bool staged) {
    // The zero padding also reaches DoStage's channel pick, so an initial staged start names
    // channel a.
    Put(canceller).Put(attempt).Put(staged);
    while (bytes_.size() < kSetupBytes) Put(0);
    return *this;
  }

  // One operation: its code and the start of its record, padded with 0.
  StreamWriter& Op(uint8_t code, std::initializer_list<uint8_t> args) {
    // Pads each record to kOpArgBytes so the next code lands where Run reads it. More than that
    // many arguments would spill into the next operation.
    Put(code);
    for (uint8_t b : args) Put(b);
    for (size_t i = args.size(); i < kOpArgBytes; ++i) Put(0);
    return *this;
  }
  StreamWriter& AppendAscii(uint8_t channel, uint8_t kind, uint8_t letters) {
    // The length byte is letters-1 because the decoder adds one: letters must be 1 to 12. The
    // padding zero that follows picks tool id t1.
    return Op(kOpAppend, {channel, kind, kTextAscii, static_cast<uint8_t>(letters - 1)});
  }
  StreamWriter& AppendHangul(uint8_t channel, uint8_t syllables) {
    return Op(kOpAppend, {channel, kKindText, kTextHangul, static_cast<uint8_t>(syllables - 1)});
  }
  // With a zero text byte the terminal's text is empty.
  StreamWriter& AppendTerminal(uint8_t channel) { return Op(kOpAppend, {channel, kKindTerminal, kTextEmpty}); }
  // The attempt byte picks the current attempt; epochByte is read as DecodeEpoch describes.
  StreamWriter& ReleaseEpoch(uint8_t epochByte) { return Op(kOpReleaseEpoch, {kAttemptCurrent, epochByte}); }
  // The first byte, 1, gives Pick(3) equal to 1 and so a success; the padding zero then names
  // channel a for the result.
  StreamWriter& TerminalSuccess(uint8_t epochByte) { return Op(kOpTerminalEpoch, {1, kAttemptCurrent, epochByte}); }

  StreamWriter& Put(uint8_t b) {
    bytes_.push_back(b);
    return *this;
  }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace tidelock::fuzzing

#endif  // TIDELOCK_FUZZ_STREAM_MODEL_H_
