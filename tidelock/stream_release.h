// The stream releaser: joins one response's evidence tail to its commit
// boundary. It hands judged epochs to the sink, confirms to the tail exactly
// what the sink accepted, and ends the stream with one terminal.
#ifndef TIDELOCK_STREAM_RELEASE_H_
#define TIDELOCK_STREAM_RELEASE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "tidelock/commit_boundary.h"
#include "tidelock/context.h"
#include "tidelock/error.h"
#include "tidelock/evidence_tail.h"
#include "tidelock/internal/test_peer_fwd.h"
#include "tidelock/terminal.h"

namespace tidelock {

// Implemented by the host: stops a provider attempt. Called only while
// pending evidence is failed; its error never reaches the caller.
class AttemptCanceller {
 public:
  virtual ~AttemptCanceller() = default;
  virtual Error CancelAttempt(const Context& ctx, std::string_view attemptID) = 0;
};

// Every operation runs whole under the releaser's lock, sink and canceller
// calls included, so a sink or canceller must not call back into it. The
// host serialises its own tail calls with these operations.
class StreamReleaser {
 public:
  struct Rep {
    std::mutex mu;
    std::shared_ptr<EvidenceTail> tail;
    std::shared_ptr<CommitBoundary> boundary;
    std::shared_ptr<AttemptCanceller> canceller;
  };

  StreamReleaser(const StreamReleaser&) = delete;
  StreamReleaser& operator=(const StreamReleaser&) = delete;

  [[nodiscard]] Result<ReleaseProgress> ReleaseEpoch(const Context& ctx, std::string_view attemptID,
                                                     uint64_t epochID);
  // A success result releases the epoch first; any other result fails the
  // pending evidence.
  [[nodiscard]] Result<ReleaseProgress> ReleaseTerminalEpoch(const Context& ctx, std::string_view attemptID,
                                                             uint64_t epochID, const TerminalResult& result);
  [[nodiscard]] Error ReplaceUncommittedAttempt(const Context& ctx, std::string_view oldAttemptID,
                                                std::string_view newAttemptID);
  // Discards all pending evidence, cancels the attempt and commits result.
  [[nodiscard]] Result<ReleaseProgress> FailPending(const Context& ctx, std::string_view attemptID,
                                                    const TerminalResult& result);

 private:
  friend struct internal::TestPeer;
  friend Result<std::shared_ptr<StreamReleaser>> NewStreamReleaser(std::shared_ptr<EvidenceTail> tail,
                                                                   std::shared_ptr<CommitBoundary> boundary,
                                                                   std::shared_ptr<AttemptCanceller> canceller);
  StreamReleaser() = default;

  // The bodies, with the lock already held.
  Result<ReleaseProgress> releaseEpochLocked(const Context& ctx, std::string_view attemptID,
                                             PreparedRelease& prepared);
  Result<ReleaseProgress> failPendingLocked(const Context& ctx, std::string_view attemptID,
                                            const TerminalResult& result);

  Rep rep_;
};

// The canceller may be absent; tail and boundary are required.
[[nodiscard]] Result<std::shared_ptr<StreamReleaser>> NewStreamReleaser(std::shared_ptr<EvidenceTail> tail,
                                                                        std::shared_ptr<CommitBoundary> boundary,
                                                                        std::shared_ptr<AttemptCanceller> canceller);

}  // namespace tidelock

#endif  // TIDELOCK_STREAM_RELEASE_H_
