// The commit boundary: what reaches the client of one streamed response. It
// holds the response start back until the first released event, counts what
// the host's sink accepted, and commits exactly one terminal.
#ifndef TIDELOCK_COMMIT_BOUNDARY_H_
#define TIDELOCK_COMMIT_BOUNDARY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tidelock/context.h"
#include "tidelock/error.h"
#include "tidelock/event.h"
#include "tidelock/filter_contract.h"
#include "tidelock/internal/test_peer_fwd.h"
#include "tidelock/terminal.h"

namespace tidelock {

// Returned unwrapped, so callers compare them by identity.
inline const Error& ErrBoundaryUncommitted = Error::NewSentinel("tidelock: commit boundary not in uncommitted state");
inline const Error& ErrBoundaryAlreadyTerminal = Error::NewSentinel("tidelock: commit boundary already terminal");
inline const Error& ErrBoundaryDuplicateAttempt = Error::NewSentinel("tidelock: duplicate attempt id");
inline const Error& ErrBoundaryInvalidAttempt = Error::NewSentinel("tidelock: attempt id mismatch");
// BeginAttempt (with no attempt current) and ReplaceUncommittedAttempt while
// a release is at the sink: what it holds may already be on the wire.
inline const Error& ErrBoundaryAttemptChangeAtSink =
    Error::NewSentinel("tidelock: attempt change refused while a release is at the sink");

// Implemented by the host: delivers to the client. An error means the client
// did not receive that item: the boundary hands no further item in that
// call and reads nothing else of the answer, so a refusal may answer any
// state. A success answers the commit state as the sink sees it afterwards:
// "stream_open" from CommitResponseStart and Release while the client's
// stream goes on, "terminal_committed" from CommitTerminal, and also from
// the other two once the sink has ended the client's stream by itself. The
// boundary reads only a "terminal_committed" from CommitResponseStart ahead
// of a batch's events or from Release: it hands the sink no further event,
// takes that state and refuses every later release and terminal
// (ErrBoundaryAlreadyTerminal, also from the ReleaseSafe under way when it
// had events left). Every other answer is ignored: the stream opens with the
// first accepted event whatever Release answered, and a CommitTerminal that
// succeeds commits the terminal whatever it answered. `ctx` is the caller's,
// passed through unchanged.
//
// A sink that cannot take back what it wrote answers the error all the same
// (its server sent the status line as soon as it was told the head, then
// the first frame's write failed). The boundary takes the start for unsent:
// it stages it again, hands it to CommitResponseStart at the next release,
// and CommitAllowsStrategy still allows a replay. So such a sink goes by
// what it has written: it never writes a second head, and since a failed
// write leaves the connection unusable, it refuses every later call, the
// terminal too; the host ends the stream as for a client gone.
//
// The boundary makes one sink call at a time, so a sink must not wait for
// another thread's call into the same boundary (a Release that waits for an
// I/O thread which calls CommitTerminal, say): that call waits for the sink
// in turn. A call from inside the sink on the sink's own thread goes ahead.
// A waiting ReleaseSafe or CommitTerminal gives up when its context ends,
// with that context's error, having sent nothing; so bound such a call with
// a deadline and commit the terminal again once the sink has returned. The
// context bounds only that wait: the boundary never cuts a sink call short
// and goes on handing a batch's events to the sink after ctx has ended, so
// a sink whose write may block bounds it by the ctx it is handed
// (Deadline(), Done()) and refuses once that has ended.
//
// An exception from any of the three is that call's refusal: the boundary's
// call answers "tidelock: release sink Release threw an exception" (or
// CommitResponseStart, CommitTerminal in place of Release; the exception's
// own text is dropped, since it may hold content) and leaves the boundary as
// a refusal of that item does, its lock free and usable.
class ReleaseSink {
 public:
  virtual ~ReleaseSink() = default;
  virtual Result<CommitState> CommitResponseStart(const Context& ctx, const ResponseStart& start) = 0;
  virtual Result<CommitState> CommitTerminal(const Context& ctx, const TerminalResult& result) = 0;
  virtual Result<CommitState> Release(const Context& ctx, const ReleaseEvent& event) = 0;
};

// How many of the events handed to one call the sink accepted, counted from
// the first and stopping at the first refusal.
class ReleaseProgress {
 public:
  ReleaseProgress() = default;
  explicit ReleaseProgress(int64_t releasedEvents) : rep_{releasedEvents} {}

  int64_t ReleasedEvents() const { return rep_.releasedEvents; }

 private:
  struct Rep {
    int64_t releasedEvents = 0;
  };

  friend struct internal::TestPeer;
  Rep rep_;
};

// Guards what reaches the client of one streamed response: the current
// attempt, the staged response start and the commit state, which moves from
// "transport_uncommitted" through "stream_open" to "terminal_committed".
// The stream opens the moment the sink accepts its first event, not when the
// batch that sent it returns: from then on every call, from any thread or
// from inside the sink, answers for an open stream (no replay, no new
// attempt). An accepted start alone opens nothing.
//
// While a release is at the sink (from the moment ReleaseSafe hands it the
// start or the first event until that call has recorded what the sink
// accepted), what the sink holds may already be on the wire. So meanwhile
// no call says that a replay is possible, and no attempt is begun or
// dropped: CommitAllowsStrategy refuses exact replay and schema repair,
// ReplaceUncommittedAttempt answers ErrBoundaryAttemptChangeAtSink at once
// (after its other refusals), and so does BeginAttempt (after its own, in
// the order it gives). State() goes on answering what the sink has
// accepted so far.
// Nothing tells another thread when the release has returned, so a host
// decides a replay where it knows: on the thread its release returned to,
// or in its own serialization of the stream's releases, asking
// CommitAllowsStrategy and replacing in one hold of it.
//
// The boundary reads the channel of neither a start nor a terminal: on a
// stream of several channels either may name any of them (the main one).
//
// Threads: every operation may be called from any thread. The boundary locks
// for itself and drops its lock around each sink call, so State() and
// CurrentAttempt() answer while the sink works; its sink calls never overlap.
// A stream releaser that drives it takes its own lock first.
class CommitBoundary {
 public:
  CommitBoundary(const CommitBoundary&) = delete;
  CommitBoundary& operator=(const CommitBoundary&) = delete;
  ~CommitBoundary();

  // Makes attemptID the current attempt, dropping any staged start and the
  // record of accepted events. Refuses, in this order: an empty id; a stream
  // that is not uncommitted (ErrBoundaryUncommitted, also while a terminal
  // is on its way and once the sink has accepted an event, while that batch
  // still runs); a second attempt, whatever its id, one never used too
  // (ErrBoundaryDuplicateAttempt), so a replay replaces the current attempt
  // first; and, without waiting, a release at the sink
  // (ErrBoundaryAttemptChangeAtSink). A start the sink accepted under an
  // earlier attempt is the client's head for good: this attempt cannot stage
  // another (see StageResponseStart).
  [[nodiscard]] Error BeginAttempt(std::string_view attemptID);

  // Keeps a copy of start to send ahead of the next released event, or of a
  // success terminal. The id must not be empty but is not compared with the
  // current attempt. Refuses, in this order:
  // - a stream that is not uncommitted (the sink has accepted an event, also
  //   of a batch still at the sink), or whose terminal is on its way
  //   (ErrBoundaryUncommitted);
  // - "tidelock: response start already staged": a start is staged, or one
  //   is at the sink just now (it may still reach the client);
  // - "tidelock: response start already committed": the sink has accepted a
  //   start on this boundary, under this attempt or an earlier one. The
  //   client has its head, and what follows (a replay's events, the
  //   terminal) goes out after it without another. A replay whose head
  //   would differ (another status, other headers) goes on under that one
  //   or ends the stream with an error terminal;
  // - "tidelock: response start refused while a release is at the sink":
  //   another call is handing events to the sink with no head before them,
  //   and the sink has accepted none of them yet, so they may reach the
  //   client first. Once that call has returned with none accepted, the
  //   start may be staged again.
  // A start staged without error goes to the sink ahead of the next event or
  // terminal; only BeginAttempt, ReplaceUncommittedAttempt and an error
  // terminal drop it unsent, and a successful terminal drops what is left.
  [[nodiscard]] Error StageResponseStart(std::string_view attemptID, const ResponseStart& start);

  // Commits the staged start (if any), then hands the events to the sink in
  // order, stopping at the first refusal; the progress counts what the sink
  // accepted. Refuses an empty id or list, an id other than the current
  // attempt (ErrBoundaryInvalidAttempt; with none current any id goes) and a
  // stream whose terminal is committed or on its way
  // (ErrBoundaryAlreadyTerminal). The first event the sink accepts opens the
  // stream before the next one goes. A refused start: progress 0, the sink's
  // error, the start staged again unless an attempt change or an error
  // terminal dropped it meanwhile, or a call from inside the sink opened the
  // stream meanwhile (the start would follow the body). Waits while another
  // thread's call is at the sink, unless ctx ends first (progress 0, ctx's
  // error, nothing sent). A terminal that another thread commits meanwhile
  // stops the batch after the current event: ErrBoundaryAlreadyTerminal with
  // the true progress means a terminal was committed, or had the sink's next
  // turn, when the batch ended. A terminal that gave up waiting lets the
  // batch carry on.
  [[nodiscard]] Result<ReleaseProgress> ReleaseSafe(const Context& ctx, std::string_view attemptID,
                                                    const std::vector<ReleaseEvent>& events);

  // Commits the stream's one terminal: for a success result the staged start
  // first, for an error result never the start (it and the attempt are
  // dropped before the terminal goes to the sink, and stay dropped). Refuses
  // an empty id, a second terminal, also one that races this one
  // (ErrBoundaryAlreadyTerminal), and an id other than the current attempt
  // (ErrBoundaryInvalidAttempt; with none current any id goes). A sink
  // refusal is returned unchanged and leaves the state as it was, so the
  // terminal may be retried. Waits for a
  // sink call of another thread in progress, and none begins once this has
  // passed its checks; when ctx ends first it returns ctx's error, sends
  // nothing and leaves the boundary as it was before the call.
  //
  // After an error terminal the sink refused, no attempt is current, so
  // ReleaseSafe and CommitTerminal take any id, also a stale release of an
  // attempt replaced earlier, which then goes to the sink after the
  // replay's body, and a success terminal after it. So stop the stream's
  // other releases, or commit the terminal again: once one is committed,
  // every later release and terminal is refused (ErrBoundaryAlreadyTerminal).
  [[nodiscard]] Error CommitTerminal(const Context& ctx, std::string_view attemptID, const TerminalResult& result);

  // Drops the current attempt, its staged start and its accepted events so
  // that the host can begin another with BeginAttempt; the state and
  // newAttemptID are not kept. Refuses, in this order: an empty new id; a
  // terminal committed or on its way (ErrBoundaryAlreadyTerminal); a
  // non-empty old id that is not the current attempt
  // (ErrBoundaryInvalidAttempt); and, without waiting, a release at the sink
  // (ErrBoundaryAttemptChangeAtSink), also from inside the sink. A start
  // that the sink already accepted stays the client's head: the new attempt
  // cannot stage another, and its events go out after that head. An open
  // stream may drop its attempt once the release that opened it has
  // returned, but BeginAttempt then refuses the new one: no replay follows
  // body. The boundary knows no evidence tail: the old attempt's pending
  // events and prepared releases stay there. With no release outstanding on
  // a channel, its old pending events go out with the replay's next epoch
  // there, ahead of the replay's own. With one outstanding (the sink
  // accepted none of its events), every release on that channel, a success
  // terminal's too, is refused ("already has prepared token") until the
  // releaser's replace, the tail's PrepareContinuation or an error terminal
  // clears it, and each drops the channel's pending events unsent. A host
  // with a stream releaser replaces through the releaser's
  // ReplaceUncommittedAttempt, which also resets the tail.
  [[nodiscard]] Error ReplaceUncommittedAttempt(std::string_view oldAttemptID, std::string_view newAttemptID);

  // Whether the current state still allows the strategy: exact replay and
  // schema repair before the sink has accepted any event and while no
  // release is at the sink; continuation repair once the sink has accepted
  // an event (also while that batch is still at the sink); nothing once a
  // terminal is committed or on its way, or for an unknown strategy. Never
  // waits for the sink.
  bool CommitAllowsStrategy(const RecoveryStrategy& strategy) const;

  // Read under the lock, never waiting for the sink. While a release is at
  // the sink, this is what the sink has accepted so far:
  // "transport_uncommitted" until it accepts an event, though the one it
  // holds may be on the wire already. Decide a replay by
  // CommitAllowsStrategy, not by this.
  CommitState State() const;
  // The current attempt's id; empty when none is current.
  std::string CurrentAttempt() const;

 private:
  struct Rep;  // tidelock/commit_boundary_internal.h
  friend struct internal::TestPeer;
  friend std::shared_ptr<CommitBoundary> NewCommitBoundary(std::shared_ptr<ReleaseSink> sink);
  explicit CommitBoundary(std::shared_ptr<ReleaseSink> sink);

  std::unique_ptr<Rep> rep_;
};

// One boundary per streamed response, over the host's sink. Never fails; a
// boundary without a sink refuses every sink call with an error.
std::shared_ptr<CommitBoundary> NewCommitBoundary(std::shared_ptr<ReleaseSink> sink);

}  // namespace tidelock

#endif  // TIDELOCK_COMMIT_BOUNDARY_H_
