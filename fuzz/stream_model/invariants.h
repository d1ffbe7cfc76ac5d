// The checks that hold after every operation, whatever it was: the commit
// state never goes back and agrees with the sink, and for every channel the
// tail's cursor, pending entries, runes and look-behind are what the model
// says the client has and the tail still holds.
#ifndef TIDELOCK_FUZZ_STREAM_MODEL_INVARIANTS_H_
#define TIDELOCK_FUZZ_STREAM_MODEL_INVARIANTS_H_

#include <span>
#include <string>

#include "fuzz/stream_model/model.h"
#include "tidelock/commit_boundary.h"
#include "tidelock/evidence_tail.h"

namespace tidelock::fuzzing {

class StreamInvariants {
 public:
  // The first invariant broken, or an empty text. terminalSeen: the sink
  // has accepted the terminal.
  std::string Check(const EvidenceTail& tail, const CommitBoundary& boundary, std::span<const ChannelModel> channels,
                    bool terminalSeen);

 private:
  int stateRank_ = 0;  // the furthest commit state seen so far
};

}  // namespace tidelock::fuzzing

#endif  // TIDELOCK_FUZZ_STREAM_MODEL_INVARIANTS_H_
