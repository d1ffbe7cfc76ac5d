// The stream releaser: joins one response's evidence tail to its commit
// boundary. It hands judged epochs to the sink, confirms to the tail exactly
// what the sink accepted, and ends the stream with one terminal.
#ifndef TIDELOCK_STREAM_RELEASE_H_
#define TIDELOCK_STREAM_RELEASE_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "tidelock/commit_boundary.h"
#include "tidelock/context.h"
#include "tidelock/error.h"
#include "tidelock/evidence_tail.h"
#include "tidelock/internal/test_peer_fwd.h"
#include "tidelock/terminal.h"

namespace tidelock {

// Implemented by the host: stops a provider attempt. Called only while
// pending evidence is failed; its error never reaches the caller. An
// exception from CancelAttempt counts as a failed cancellation ("tidelock:
// attempt canceller CancelAttempt threw an exception", never returned
// either): an error terminal gets the "attempt_cancel_failed" cause, the
// terminal is committed as usual, and the releaser's lock is free again.
class AttemptCanceller {
 public:
  virtual ~AttemptCanceller() = default;
  virtual Error CancelAttempt(const Context& ctx, std::string_view attemptID) = 0;
};

// Joins one response's evidence tail to its commit boundary. Every operation
// runs whole under the releaser's lock, sink and canceller calls included:
// concurrent calls for one stream run one after another, and a sink or
// canceller must not call back into the releaser. A call waits for that
// lock however long it takes, whatever its ctx, so never call the releaser
// from a thread the sink waits for. The releaser takes its lock before the
// boundary's. The tail has no lock: the host must not call
// it (Append, CompleteFragment, its own recovery transitions) while a
// releaser operation runs. The boundary answers during an operation, on any
// thread and from inside the sink, while the releaser's other operations
// still wait for its lock: once the operation hands the sink a start or an
// event, CommitAllowsStrategy refuses a replay and the boundary's own
// ReplaceUncommittedAttempt refuses at once with
// ErrBoundaryAttemptChangeAtSink until the operation's release has
// returned; once the sink has accepted an event of it, State() is
// "stream_open".
class StreamReleaser {
 public:
  StreamReleaser(const StreamReleaser&) = delete;
  StreamReleaser& operator=(const StreamReleaser&) = delete;
  ~StreamReleaser();

  // Prepares the epoch's snapshot, hands its events to the boundary (which
  // sends the staged start first) and confirms what the sink accepted. The
  // tail's refusal to prepare (a consumed or invalidated epoch, a channel
  // with a release outstanding) comes back unwrapped with progress 0, as do
  // the boundary's refusals. When the sink refuses an event, the progress
  // and the sink's error come back; the events before it are confirmed, the
  // refused and later ones stay pending. When the sink accepted no event (it
  // refused the start or the first event, or the boundary refused the call,
  // also when ctx ended while it waited for another thread's sink call),
  // the prepared release also stays outstanding, and the channel
  // prepares no other ("already has prepared token") until this releaser's
  // ReplaceUncommittedAttempt, the tail's PrepareContinuation or an error
  // terminal clears it, each dropping the channel's pending events.
  [[nodiscard]] Result<ReleaseProgress> ReleaseEpoch(const Context& ctx, std::string_view attemptID, uint64_t epochID);

  // Ends the stream with result. A success result releases the epoch first,
  // as ReleaseEpoch does, and then commits the terminal with that progress.
  // It releases that one epoch: with several held channels, release the
  // other channels' last epochs (each channel's "stream_end_remainder") with
  // ReleaseEpoch first, since an epoch not released is never sent. An epoch
  // with nothing left to release (unknown, an observation, consumed or
  // invalidated) is no obstacle: the terminal is committed with progress 0,
  // also when the epoch's events are still pending, as after a later
  // fragment completion invalidated it; they are not sent. So a stream with
  // nothing to release at its end (no blocking channel, say) passes the end
  // event's observation epoch, or 0. Any other failure of the release (a
  // token outstanding on the channel, a refusal by the boundary or the sink,
  // a failed confirmation) is returned with its progress and the terminal is
  // not committed, so a success never follows a refusal of this epoch's
  // events. Nothing else pending is looked at. Any other result takes the
  // path of FailPending.
  [[nodiscard]] Result<ReleaseProgress> ReleaseTerminalEpoch(const Context& ctx, std::string_view attemptID,
                                                             uint64_t epochID, const TerminalResult& result);

  // Drops the boundary's current attempt (its refusal comes back unwrapped
  // and leaves the tail alone, also the one while another thread's
  // ReleaseSafe on the boundary is at the sink) and then resets the tail's
  // channels, epochs and prepared releases. The host begins the new attempt
  // on the boundary, which only an uncommitted stream allows: once the sink
  // has accepted an event, this still succeeds and resets the tail, so what
  // the tail held never reaches the client, but BeginAttempt answers
  // ErrBoundaryUncommitted and the stream is left to end with an error
  // terminal. So ask CommitAllowsStrategy and replace in one hold of the
  // host's own serialization of the stream's releases: a release between
  // the two may open the stream.
  [[nodiscard]] Error ReplaceUncommittedAttempt(const Context& ctx, std::string_view oldAttemptID,
                                                std::string_view newAttemptID);

  // Discards all pending evidence, asks the canceller (if any) to stop the
  // attempt and commits result with progress 0, releasing nothing. The
  // canceller's error is never returned; when it fails and result is an
  // error, the committed result carries the failure as its newest cause.
  // The boundary's refusal (a terminal already committed) and the sink's
  // (the client went away) come back after the evidence was discarded and
  // the canceller asked. A terminal the sink refused leaves no attempt
  // current: see the boundary's CommitTerminal for what follows.
  [[nodiscard]] Result<ReleaseProgress> FailPending(const Context& ctx, std::string_view attemptID,
                                                    const TerminalResult& result);

 private:
  struct Rep;  // tidelock/stream_release_internal.h
  friend struct internal::TestPeer;
  friend Result<std::shared_ptr<StreamReleaser>> NewStreamReleaser(std::shared_ptr<EvidenceTail> tail,
                                                                   std::shared_ptr<CommitBoundary> boundary,
                                                                   std::shared_ptr<AttemptCanceller> canceller);
  explicit StreamReleaser(std::unique_ptr<Rep> rep);

  std::unique_ptr<Rep> rep_;
};

// Refuses a missing tail, then a missing boundary; the canceller may be
// absent. Shares the three with the host and copies none; no releaser on
// error.
[[nodiscard]] Result<std::shared_ptr<StreamReleaser>> NewStreamReleaser(std::shared_ptr<EvidenceTail> tail,
                                                                        std::shared_ptr<CommitBoundary> boundary,
                                                                        std::shared_ptr<AttemptCanceller> canceller);

}  // namespace tidelock

#endif  // TIDELOCK_STREAM_RELEASE_H_
