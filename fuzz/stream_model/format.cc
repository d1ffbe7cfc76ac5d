/*
 * Turns fuzzer bytes into stream-model values and writes byte sequences in a matching layout. Each
 * decoder pulls fields from a shared ByteReader in a fixed order, so what one call consumes moves
 * where the next call starts reading. OpOf maps a byte to an opcode, DecodeBinding builds a hold
 * binding, and DecodeEvent and DecodeResult build events and terminal results. When an event
 * constructor rejects its input, DecodeEvent builds the event through the test peer instead.
 * StreamWriter's Rolling writes fields in DecodeBinding's read order, and Start and Op pad their
 * output to fixed widths.
 */
#include "fuzz/stream_model/format.h"

#include <algorithm>
#include <utility>

#include "tidelock/internal/strings.h"
#include "tidelock/test_peer_test.h"

namespace tidelock::fuzzing {

using internal::StrCat;

// Returns the first kOrder entry that b is at least, so the list order decides which threshold
// wins. A byte below every entry falls back to kOpAppend.
OpCode OpOf(uint8_t b) {
  static constexpr OpCode kOrder[] = {kOpTerminalEpoch,    kOpFailPending,  kOpReset,        kOpDiscard,
                                      kOpContinuation,     kOpReplace,      kOpBeginAttempt, kOpStageStart,
                                      kOpFaults,           kOpReleaseEpoch, kOpHostConfirm,  kOpHostPrepare,
                                      kOpCompleteFragment, kOpAppend};
  for (OpCode op : kOrder) {
    if (b >= op) return op;
  }
  return kOpAppend;
}

std::optional<FilterHoldBinding> DecodeBinding(ByteReader& in, const char* channel) {
  const size_t mode = in.Pick(4);
  const uint8_t mask = in.Byte();
  std::vector<EventKind> kinds;
  // Bits 0 to 5 of the mask each select one kKinds entry, so higher bits are ignored.
  for (size_t i = 0; i < 6; ++i) {
    if ((mask >> i) & 1) kinds.push_back(*kKinds[i]);
  }
  // An all-zero mask still yields one kind, text delta.
  if (kinds.empty()) kinds.push_back(EventKind::kTextDelta);
  const int64_t evidence = 1 + static_cast<int64_t>(in.Pick(24));
  // Buffer is clamped to at least evidence: evidence 21 with 10 + 5 = 15 gives a buffer of 21.
  const int64_t buffer = std::max<int64_t>(evidence, 10 + static_cast<int64_t>(in.Pick(40)));
  const bool provider = in.Bit();
  const bool blocks = in.Pick(4) != 0;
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
    // Every mode above 2 takes the terminal gate, and the provider bit picks the gating kind.
    default:
      req = NewFilterHoldRequirementTerminalGateWithMaxBuffer(
          channel, kinds, provider ? EventKind::kProviderError : EventKind::kTerminal, buffer);
      break;
  }
  // A rejected requirement or binding yields nullopt rather than an error.
  if (req.error) return std::nullopt;
  // The name includes channel and mode, for example "filter-<channel>-1".
  auto [binding, err] = NewFilterHoldBinding(StrCat("filter-", channel, "-", mode), req.value, blocks);
  if (err) return std::nullopt;
  return binding;
}

std::string DecodeText(ByteReader& in) {
  const uint8_t t = in.Byte();
  switch (t % 8) {
    case kTextEmpty:
      return "";
    case kTextChar:
      // The bits above the low three choose the letter: t / 8 = 27 gives 27 % 26 = 1, which is
      // 'b'.
      return std::string(1, static_cast<char>('a' + (t / 8) % 26));
    case kTextHello:
      return "hello";
    case kTextAscii:
      return std::string(1 + in.Pick(12), 'x');
    case kTextHangul: {
      std::string out;
      const size_t n = 1 + in.Pick(8);
      for (size_t i = 0; i < n; ++i) out += "\xEA\xB0\x80";  // U+AC00
      return out;
    }
    case kTextRaw:
      // Copies raw input bytes, which need not be valid UTF-8.
      return in.Bytes(1 + in.Pick(6));
    case kTextMixed:
      return "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // e-acute, euro sign, an emoji
    default:
      return std::string(1 + in.Pick(48), 'y');
  }
}

NormalizedEvent DecodeEvent(ByteReader& in, size_t channel, Instant ts) {
  // The kind byte, text and tool ID are read for every kind, including kinds that never use them.
  const uint8_t k = in.Byte();
  const std::string ch = kChannels[channel];
  const std::string text = DecodeText(in);
  const std::string toolID = kToolIDs[in.Pick(4)];
  // rep mirrors the fields each constructor is given, so a failed constructor can still yield an
  // equivalent forged event.
  internal::TestPeer::RepOf<NormalizedEvent> rep{.kind = EventKind::kTextDelta,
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
      // These kinds return the constructor's value directly, without checking its error.
      return NewTerminalEvent(ch, ts).value;
    case kKindProviderError: {
      ExternalDescriptor desc = NewExternalDescriptor("upstream_error", "", "provider_failed", "").value;
      return NewProviderErrorEvent(ch, desc, FailureCauseChain(), ts).value;
    }
    case kKindResponseStart:
      return NewResponseStartEvent(ch, 200, HeaderMap{{"x-a", "1"}}, ts).value;
    case kKindForged: {
      // A text delta with one field out of place.
      rep.textDelta = text.empty() ? "z" : text;
      // Bits above the low three pick which field is made inconsistent: a hold disposition, empty
      // headers, an unknown kind, or a default timestamp.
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
  if (!built.error) return built.value;
  return internal::TestPeer::Forge<NormalizedEvent>(std::move(rep));
}

TerminalResult DecodeResult(ByteReader& in, bool success, Instant ts) {
  const std::string ch = kChannels[in.Pick(kChannelCount)];
  // A success result returns before the cause count is read, so it consumes fewer bytes than a
  // failure.
  if (success) return NewSuccessTerminalResult(ch, ts).value;
  std::vector<FailureCause> causes;
  const size_t n = in.Pick(5);
  // Causes are numbered in order: n = 3 gives code0, code1 and code2.
  for (size_t i = 0; i < n; ++i) causes.push_back(NewFailureCause("stage", StrCat("code", i), "", "", "").value);
  FailureCauseChain chain = NewFailureCauseChain(causes).value;
  ExternalDescriptor desc = NewExternalDescriptor("server_error", "", "stream_failed", "").value;
  return NewErrorTerminalResult(ch, desc, chain, ts).value;
}

// Writes mode 1 and subtracts the 1 and 10 that DecodeBinding adds back, then a zero provider bit
// and a nonzero blocks byte. An evidence below 1 or a buffer below 10 wraps under the uint8_t
// cast.
StreamWriter& StreamWriter::Rolling(uint8_t kindMask, uint8_t evidence, uint8_t buffer) {
  return Put(1)
      .Put(kindMask)
      .Put(static_cast<uint8_t>(evidence - 1))
      .Put(static_cast<uint8_t>(buffer - 10))
      .Put(0)
      .Put(1);
}

StreamWriter& StreamWriter::Start(bool canceller, bool attempt, bool staged) {
  Put(canceller).Put(attempt).Put(staged);
  while (bytes_.size() < kSetupBytes) Put(0);
  return *this;
}

StreamWriter& StreamWriter::Op(uint8_t code, std::initializer_list<uint8_t> args) {
  Put(code);
  for (uint8_t b : args) Put(b);
  // Zero-fills each op to 1 + kOpArgBytes bytes. More args than kOpArgBytes are all written
  // unpadded, which shifts every later op.
  for (size_t i = args.size(); i < kOpArgBytes; ++i) Put(0);
  return *this;
}

}  // namespace tidelock::fuzzing
