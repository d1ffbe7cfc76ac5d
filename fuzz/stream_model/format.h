// The byte format of a model stream: what each byte of an input means, the
// decoders that read set-up and events from it, and StreamWriter, which
// writes it for the streams a test wants.
//
// An input is a set-up record of kSetupBytes, then operations: each a code
// byte and a record of kOpArgBytes. Past the end of a record every byte
// reads 0, so any input is a stream, and a change to one operation's record
// leaves the others as they were.
//
// The set-up record: for channels a, b and c in turn a count (modulo 3) and
// that many bindings of six bytes (hold mode, kind mask, evidence runes,
// buffer runes, trigger kind, blocking); then three switches: a canceller,
// a first attempt, a staged response start.
#ifndef TIDELOCK_FUZZ_STREAM_MODEL_FORMAT_H_
#define TIDELOCK_FUZZ_STREAM_MODEL_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/byte_reader.h"
#include "tidelock/event.h"
#include "tidelock/evidence_tail.h"
#include "tidelock/instant.h"
#include "tidelock/terminal.h"

namespace tidelock::fuzzing {

inline const char* const kChannels[] = {"a", "b", "c", "d"};  // "d" never has a requirement
inline constexpr size_t kChannelCount = 4;
inline const char* const kToolIDs[] = {"t1", "t2", "t3", ""};
inline const EventKind* const kKinds[] = {&EventKind::kResponseStart,  &EventKind::kTextDelta,
                                          &EventKind::kReasoningDelta, &EventKind::kToolCallFragment,
                                          &EventKind::kTerminal,       &EventKind::kProviderError};

// Operation codes: the first byte of an operation picks it by range, so
// that random bytes end a stream only now and then. Each code is the first
// byte of its range.
enum OpCode : uint8_t {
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
OpCode OpOf(uint8_t b);

// Event kind bytes of an append, modulo 8.
enum KindByte : uint8_t {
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
// no ready epoch. The host decodes them, since they name what it has seen.
inline constexpr uint8_t kEpochNewest = 0;
inline constexpr uint8_t EpochOfChannel(size_t channel) { return static_cast<uint8_t>(160 + channel); }

// Attempt choice bytes, modulo 8: below 5 the current attempt.
enum AttemptByte : uint8_t { kAttemptCurrent = 0, kAttemptOther = 5, kAttemptEmpty = 6, kAttemptNotToken = 7 };

// ---- decoders of the choices that depend on nothing seen before ----

// One binding of the set-up record, or none when the library refuses it.
std::optional<FilterHoldBinding> DecodeBinding(ByteReader& in, const char* channel);

// The text of an append: a text byte and what it takes.
std::string DecodeText(ByteReader& in);

// The event of an append on a channel: built by its constructor, or
// assembled by hand when the constructor refuses it, so the tail sees
// invalid events too.
NormalizedEvent DecodeEvent(ByteReader& in, size_t channel, Instant ts);

// A terminal result of a channel the input picks: a success, or an error
// with up to four causes.
TerminalResult DecodeResult(ByteReader& in, bool success, Instant ts);

// Writes operations in the decoder's format, for streams a test wants.
class StreamWriter {
 public:
  // Channel set-up: per channel a, b, c the number of bindings, then each
  // binding; Rolling() writes one rolling window binding.
  StreamWriter& Bindings(uint8_t n) { return Put(n); }
  StreamWriter& Rolling(uint8_t kindMask, uint8_t evidence, uint8_t buffer);
  // Canceller, initial attempt, initial staged start; ends the set-up record.
  StreamWriter& Start(bool canceller, bool attempt, bool staged);

  // One operation: its code and the start of its record, padded with 0.
  StreamWriter& Op(uint8_t code, std::initializer_list<uint8_t> args);
  StreamWriter& AppendAscii(uint8_t channel, uint8_t kind, uint8_t letters) {
    return Op(kOpAppend, {channel, kind, kTextAscii, static_cast<uint8_t>(letters - 1)});
  }
  StreamWriter& AppendHangul(uint8_t channel, uint8_t syllables) {
    return Op(kOpAppend, {channel, kKindText, kTextHangul, static_cast<uint8_t>(syllables - 1)});
  }
  StreamWriter& AppendTerminal(uint8_t channel) { return Op(kOpAppend, {channel, kKindTerminal, kTextEmpty}); }
  StreamWriter& ReleaseEpoch(uint8_t epochByte) { return Op(kOpReleaseEpoch, {kAttemptCurrent, epochByte}); }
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

#endif  // TIDELOCK_FUZZ_STREAM_MODEL_FORMAT_H_
