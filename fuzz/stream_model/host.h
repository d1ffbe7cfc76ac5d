// The model host: it drives one evidence tail, commit boundary and stream
// releaser through an operation sequence decoded from bytes (format.h),
// plays the release sink and the attempt canceller, keeps a model of what
// the client must see (model.h), and checks each operation's outcome and
// then the invariants (invariants.h) after every operation. The stream
// fuzzer feeds it arbitrary bytes; the property test feeds it seeded ones
// and streams written with StreamWriter.
#ifndef TIDELOCK_FUZZ_STREAM_MODEL_HOST_H_
#define TIDELOCK_FUZZ_STREAM_MODEL_HOST_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/byte_reader.h"
#include "fuzz/stream_model/format.h"
#include "fuzz/stream_model/invariants.h"
#include "fuzz/stream_model/model.h"
#include "tidelock/commit_boundary.h"
#include "tidelock/evidence_tail.h"
#include "tidelock/stream_release.h"
#include "tidelock/terminal.h"

namespace tidelock::fuzzing {

class ModelSink;
class ModelCanceller;

class StreamHarness {
 public:
  StreamHarness(const uint8_t* data, size_t size);

  // Runs operations until the input ends, maxOps have run or a check fails.
  void Run(size_t maxOps = 400);

  // The first check that failed, with the operation; empty when none did.
  const std::string& Failure() const { return failure_; }
  // The operations that ran, one a line.
  std::string Trace() const;
  // How often a success terminal was checked for a complete channel.
  int64_t CompletenessChecks() const { return completenessChecks_; }
  // How many held events were of a kind the plan's ObserveKinds also holds.
  int64_t SharedKindHolds() const { return sharedKindHolds_; }
  // Held events of blocking channels that never reached the client.
  int64_t Undelivered() const;
  int64_t SinkReleases() const { return sinkReleases_; }
  int64_t SinkTerminals() const { return sinkTerminals_; }

 private:
  friend class ModelSink;
  friend class ModelCanceller;

  // Failure switches of the sink and the canceller.
  enum class Fault : uint8_t { kNone, kError, kThrow };

  // Everything the tail holds for a channel, read before an operation.
  struct TailView {
    bool exists = false;
    size_t pending = 0;
    int64_t nextSeq = 0;
    int64_t pendingRunes = 0;
  };

  void Fail(const std::string& what);
  void Trace(const std::string& line);
  Instant Now();

  // Set-up and the choices that depend on what the stream has seen.
  void Setup();
  void ModelHeldKinds(const std::vector<FilterHoldBinding>& bindings);
  size_t ChannelIndex(uint8_t b) const { return b % kChannelCount; }
  uint64_t DecodeEpoch();
  std::string DecodeAttempt();

  // The operations, each checking its own outcome.
  void Step(uint8_t op);
  void DoAppend();
  void DoCompleteFragment();
  void DoHostPrepare();
  void DoHostConfirm();
  void DoReleaseEpoch();
  void DoTerminalEpoch();
  void DoFailPending();
  void DoReplace();
  void DoBeginAttempt(const std::string& id);
  void DoStage(const std::string& attempt);
  void DoFaults();

  // The model's bookkeeping around them.
  TailView View(size_t c) const;
  void RecordEpoch(size_t c, uint64_t id, const std::string& reason);
  void InvalidateChannel(size_t c);
  std::vector<const Held*> InRange(const EpochModel& e) const;
  bool Same(const Held& h, const ReleaseEvent& ev) const;
  void Deliver(ChannelModel& ch, const Held& h);
  void BeginCall(uint64_t epoch);
  void AdoptReleaserTokens();
  void AfterFail(const Result<ReleaseProgress>& r, const TerminalResult& result, const std::string& attempt);
  void AfterDrop();
  void AfterReset();
  void CheckAll();

  // A library call that throws fails the run.
  template <class Fn>
  Result<ReleaseProgress> Guard(Fn&& fn);
  template <class Fn>
  Error GuardError(Fn&& fn);

  // The sink's and the canceller's side.
  Result<CommitState> Refuse(Fault f, const char* what);
  Result<CommitState> OnStart(const ResponseStart& start);
  Result<CommitState> OnTerminal(const TerminalResult& result);
  Result<CommitState> OnRelease(const ReleaseEvent& event);
  Error OnCancel(std::string_view attemptID);

  ByteReader in_;      // the current operation's record
  ByteReader stream_;  // what follows it
  std::string args_;
  EvidencePlan plan_;
  std::shared_ptr<EvidenceTail> tail_;
  std::shared_ptr<ModelSink> sink_;
  std::shared_ptr<ModelCanceller> canceller_;
  std::shared_ptr<CommitBoundary> boundary_;
  std::shared_ptr<StreamReleaser> releaser_;

  ChannelModel channels_[kChannelCount];
  std::map<uint64_t, EpochModel> epochs_;
  std::vector<uint64_t> ready_;
  std::map<std::string, HostToken> hostTokens_;
  std::string lastToken_;
  std::string attempt_;
  int64_t attempts_ = 0;

  // What the sink has seen.
  bool terminalSeen_ = false;
  TerminalResult lastTerminal_;
  // Response starts accepted on the stream, whatever the attempt: the
  // client takes one head.
  int64_t sinkStarts_ = 0;
  int64_t sinkReleases_ = 0;
  int64_t sinkTerminals_ = 0;
  StreamInvariants invariants_;
  // No held event was dropped or delivered around the sink.
  bool noDrops_ = true;
  int64_t completenessChecks_ = 0;
  int64_t sharedKindHolds_ = 0;

  // The current releaser call.
  uint64_t callEpoch_ = 0;
  int64_t callReleases_ = 0;
  int64_t callStarts_ = 0;
  int64_t callTerminals_ = 0;
  int64_t callCancels_ = 0;
  bool cancelFailed_ = false;

  Fault releaseFault_ = Fault::kNone;
  int64_t releaseBudget_ = 0;
  Fault startFault_ = Fault::kNone;
  Fault terminalFault_ = Fault::kNone;
  Fault cancelFault_ = Fault::kNone;
  bool claimTerminalOnRelease_ = false;
  bool oddTerminalAnswer_ = false;

  std::string failure_;
  std::string opName_;
  std::deque<std::string> trace_;
  size_t ops_ = 0;
  int64_t clock_ = 0;
};

}  // namespace tidelock::fuzzing

#endif  // TIDELOCK_FUZZ_STREAM_MODEL_HOST_H_
