// What the model remembers of a stream: the events each channel holds and
// what of them reached the client, the epochs the tail made ready, and the
// prepared releases the host holds tokens for.
#ifndef TIDELOCK_FUZZ_STREAM_MODEL_MODEL_H_
#define TIDELOCK_FUZZ_STREAM_MODEL_MODEL_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "tidelock/event.h"
#include "tidelock/evidence_tail.h"
#include "tidelock/instant.h"

namespace tidelock::fuzzing {

// A held event as the model remembers it.
struct Held {
  int64_t seq = 0;
  Instant ts{};
  EventKind kind;
  std::string text;  // text, reasoning or tool-call arguments
  std::string toolCallID;
  std::string toolCallName;
  bool delivered = false;
};

struct ChannelModel {
  std::string name;
  bool blocking = false;
  FilterHoldMode mode;
  int64_t evidenceRunes = 0;
  int64_t maxBuffer = 0;
  int64_t effectiveRunes = 0;
  // Worked out from the bindings alone: every kind of a blocking binding,
  // and the ones the tail holds, those of the binding that last raised the
  // channel's mode. The other blocking kinds pass unheld.
  int holdStrength = 0;
  std::vector<EventKind> blockingKinds;
  std::vector<EventKind> heldKinds;
  // The plan's ObserveKinds: a held kind there is one that another binding,
  // or a demotion, also names.
  std::vector<EventKind> observeKinds;

  std::deque<Held> pending;
  int64_t nextSeq = 0;
  int64_t accepted = 0;      // since the tail last started afresh
  std::string acceptedText;  // of those events, in order
  uint64_t remainderEpoch = 0;
  uint64_t newestReady = 0;
  std::vector<Held> heldEver;  // every event held since the stream began
};

struct EpochModel {
  size_t channel = 0;
  int64_t start = 0;
  int64_t end = 0;
  std::string reason;
  bool invalid = false;
};

struct HostToken {
  size_t channel = 0;
  uint64_t epoch = 0;
  std::vector<Instant> snapshot;
  bool live = true;
};

}  // namespace tidelock::fuzzing

#endif  // TIDELOCK_FUZZ_STREAM_MODEL_MODEL_H_
