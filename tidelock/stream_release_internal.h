// The stream releaser's private state and the operation bodies that need its
// lock. Only stream_release.cc and the in-library suites (through TestPeer)
// include it; hosts see the class alone.
#ifndef TIDELOCK_STREAM_RELEASE_INTERNAL_H_
#define TIDELOCK_STREAM_RELEASE_INTERNAL_H_

#include <memory>
#include <string_view>
#include <utility>

#include "tidelock/commit_boundary.h"
#include "tidelock/context.h"
#include "tidelock/evidence_tail.h"
#include "tidelock/internal/mutex.h"
#include "tidelock/stream_release.h"
#include "tidelock/terminal.h"

namespace tidelock {

struct StreamReleaser::Rep {
  Rep(std::shared_ptr<EvidenceTail> t, std::shared_ptr<CommitBoundary> b, std::shared_ptr<AttemptCanceller> c)
      : tail(std::move(t)), boundary(std::move(b)), canceller(std::move(c)) {}

  // Held across each whole operation, the boundary's, the sink's and the
  // canceller's calls included, so one stream's operations run one after
  // another. Lock order: this lock first, then the boundary's own, which
  // the boundary takes inside its calls. (The order is not spelled as an
  // annotation: the boundary's lock is private to it, and clang checks
  // acquired_before only in its beta analysis.) A sink or canceller that
  // called back into the releaser would wait for itself.
  internal::Mutex mu;
  // The tail has no lock of its own; mu serialises the releaser's calls of
  // it, and the host serialises its own calls with these operations. The
  // pointers never change, but are read only under mu, so that every call
  // through them is made under it (clang 14 takes pt_guarded_by on plain
  // pointers only).
  const std::shared_ptr<EvidenceTail> tail TIDELOCK_GUARDED_BY(mu);
  // Locks for itself: the host calls it directly as well.
  const std::shared_ptr<CommitBoundary> boundary;
  // May be absent; called only under mu.
  const std::shared_ptr<AttemptCanceller> canceller TIDELOCK_GUARDED_BY(mu);

  // Hands a prepared snapshot to the boundary and confirms to the tail what
  // the sink accepted.
  Result<ReleaseProgress> ReleaseEpochLocked(const Context& ctx, std::string_view attemptID, PreparedRelease& prepared)
      TIDELOCK_REQUIRES(mu);
  // Discards the pending evidence, asks the canceller and commits the
  // terminal, with the cancel failure recorded in an error result.
  Result<ReleaseProgress> FailPendingLocked(const Context& ctx, std::string_view attemptID,
                                            const TerminalResult& result) TIDELOCK_REQUIRES(mu);
};

}  // namespace tidelock

#endif  // TIDELOCK_STREAM_RELEASE_INTERNAL_H_
