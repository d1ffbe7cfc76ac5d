// The commit boundary's private state and the helpers that need its lock.
// Only commit_boundary.cc and the in-library suites (through TestPeer)
// include it; hosts see the class alone.
#ifndef TIDELOCK_COMMIT_BOUNDARY_INTERNAL_H_
#define TIDELOCK_COMMIT_BOUNDARY_INTERNAL_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tidelock/commit_boundary.h"
#include "tidelock/event.h"
#include "tidelock/internal/mutex.h"
#include "tidelock/terminal.h"

namespace tidelock {

namespace internal {

// How many of the most recent accepted events a boundary keeps.
inline constexpr size_t kConfirmedWindow = 64;

}  // namespace internal

// The response head's life on one boundary. Every call that stages, sends
// or drops a start looks here, under mu, so that it sees what the client has
// even while another call's sink call is in progress:
//
//   kNone     no start staged and none sent; no events at the sink.
//   kStaged   stagedStart waits for the next batch or success terminal.
//   kAtSink   a batch or success terminal is sending the start.
//   kSent     the sink accepted a start: the client's head, for good.
//   kHeadless a batch is handing events to the sink, or the client has
//             events, with no head before them: no head may follow.
//
//   kNone     -> kStaged    StageResponseStart
//   kStaged   -> kNone      dropped: BeginAttempt, ReplaceUncommittedAttempt,
//                           an error terminal, a committed success terminal
//   kStaged   -> kAtSink    ReleaseSafe or a success CommitTerminal takes it
//                           with the sink
//   kAtSink   -> kAtSink    dropped by an error terminal from inside the
//                           sink: the start may still reach the client, so
//                           only the copy for a retry goes
//   kAtSink   -> kSent      the sink accepts it
//   kAtSink   -> kStaged    the sink refuses it: staged again for a retry,
//             or kNone      unless it was dropped while at the sink or the
//                           stream opened meanwhile
//   kNone     -> kHeadless  a batch with no start hands its events on
//   kHeadless -> kNone      that batch ends with none accepted and the
//                           stream still uncommitted
//
// StageResponseStart succeeds only in kNone, so a start is never staged
// while a head or a body may be at the sink: it is refused in kStaged and
// kAtSink ("already staged"), kSent ("already committed") and kHeadless
// ("refused while a release is at the sink"). A start that staging accepted
// therefore goes ahead of whatever the sink gets next, unless one of the
// drops above takes it.
enum class HeadState { kNone, kStaged, kAtSink, kSent, kHeadless };

struct CommitBoundary::Rep {
  explicit Rep(std::shared_ptr<ReleaseSink> hostSink) : sink(std::move(hostSink)) {}

  // Guards every field below. It is dropped around each sink call (see the
  // rules above ReleaseSafe in commit_boundary.cc), and taken inside the
  // stream releaser's lock when the releaser drives the boundary.
  mutable internal::Mutex mu;
  std::shared_ptr<ReleaseSink> sink TIDELOCK_GUARDED_BY(mu);
  std::string attemptID TIDELOCK_GUARDED_BY(mu);
  // The start to send, in kStaged; in kAtSink the copy to stage again if
  // the sink refuses the one there, unless something dropped it meanwhile.
  std::optional<ResponseStart> stagedStart TIDELOCK_GUARDED_BY(mu);
  HeadState head TIDELOCK_GUARDED_BY(mu) = HeadState::kNone;
  CommitState state TIDELOCK_GUARDED_BY(mu) = CommitState::kTransportUncommitted;
  // The most recent events the sink accepted in this attempt, as a ring
  // that starts at confirmedOldest once full; older ones are dropped so
  // that memory does not grow with the stream's length.
  std::vector<ReleaseEvent> confirmed TIDELOCK_GUARDED_BY(mu);
  size_t confirmedOldest TIDELOCK_GUARDED_BY(mu) = 0;
  // Every event the sink accepted in this attempt.
  int64_t confirmedCount TIDELOCK_GUARDED_BY(mu) = 0;
  // Set from the moment a CommitTerminal passes its checks until it
  // returns, so that a second terminal (or a release) cannot slip in while
  // the lock is dropped.
  bool terminalInFlight TIDELOCK_GUARDED_BY(mu) = false;
  // A copy of TerminalLocked() that a batch at the sink reads before each
  // event without taking mu; written under mu wherever either input changes.
  // It saves a lock per released event (about a tenth of the release's time
  // in the guarded-stream benchmark). Missing a terminal by one event is
  // harmless: the terminal waits for the sink call in progress.
  std::atomic<bool> terminalNow{false};
  // The thread whose ReleaseSafe or CommitTerminal is using the sink; none
  // when the sink is idle.
  std::thread::id sinkCaller TIDELOCK_GUARDED_BY(mu);
  // Signalled, under mu, when sinkCaller goes back to none while a call
  // waits for it; sinkWaiters counts those calls, so that handing back an
  // idle sink, as every batch does, signals nothing.
  std::condition_variable sinkFree;
  int64_t sinkWaiters TIDELOCK_GUARDED_BY(mu) = 0;
  // Tests only, set before the boundary is shared: runs on a batch's thread
  // when it has seen a terminal in flight and stopped, so that a test can
  // end that terminal at this very point.
  std::function<void()> terminalSeenHook;

  // Terminal committed, or on its way to the sink.
  bool TerminalLocked() const TIDELOCK_REQUIRES(mu) {
    return state == CommitState::kTerminalCommitted || terminalInFlight;
  }
  void NoteTerminalLocked() TIDELOCK_REQUIRES(mu) { terminalNow.store(TerminalLocked(), std::memory_order_release); }

  // The sink is idle, or this thread is the one inside it (a call from
  // inside the sink, which waiting for itself would never end).
  bool SinkFreeLocked() const TIDELOCK_REQUIRES(mu) {
    return sinkCaller == std::thread::id() || sinkCaller == std::this_thread::get_id();
  }
  // A batch or a terminal has the sink. A terminal there is in flight, and
  // its refusals come first; after them this means a release is at the
  // sink, from before its first item goes until it has recorded what the
  // sink accepted.
  bool SinkInUseLocked() const TIDELOCK_REQUIRES(mu) { return sinkCaller != std::thread::id(); }
  // Takes the sink for this thread; true when the caller must hand it back
  // with EndSinkUseLocked (false for a call from inside the sink).
  bool TakeSinkLocked() TIDELOCK_REQUIRES(mu) {
    if (sinkCaller != std::thread::id()) return false;
    sinkCaller = std::this_thread::get_id();
    return true;
  }
  void EndSinkUseLocked(bool taken) TIDELOCK_REQUIRES(mu) {
    if (!taken) return;
    sinkCaller = std::thread::id();
    if (sinkWaiters > 0) sinkFree.notify_all();
  }
  // Waits until the sink is free for this thread or ctx ends, whichever
  // comes first; ctx's error in the second case, and then a terminal in
  // flight for the caller is no longer in flight. Takes mu itself, so the
  // caller checks the fields again afterwards.
  Error WaitForSink(const Context& ctx, bool terminalInFlightIsOurs) TIDELOCK_EXCLUDES(mu);

  // BeginAttempt, ReplaceUncommittedAttempt and the terminal drop the
  // staged start. Only an error terminal from inside the sink finds one at
  // the sink (attempt changes are refused then); it may still reach the
  // client, so only its copy for a retry goes.
  void DropStartLocked() TIDELOCK_REQUIRES(mu) {
    stagedStart.reset();
    if (head == HeadState::kStaged) head = HeadState::kNone;
  }
  // The staged start, to send now; none when nothing is staged.
  std::optional<ResponseStart> TakeStartToSinkLocked() TIDELOCK_REQUIRES(mu);
  // The sink's answer to the start taken above.
  void StartAnsweredLocked(bool accepted) TIDELOCK_REQUIRES(mu);
  // A batch is about to hand its events to the sink; true when they go
  // without a head, and then EndBodyLocked must follow with what it sent.
  bool BeginBodyLocked() TIDELOCK_REQUIRES(mu) {
    if (head != HeadState::kNone) return false;
    head = HeadState::kHeadless;
    return true;
  }
  void EndBodyLocked(bool headless, int64_t accepted) TIDELOCK_REQUIRES(mu) {
    // Nothing reached the client (a nested batch that sent something has
    // opened the stream): a start may be staged again.
    if (headless && accepted == 0 && state == CommitState::kTransportUncommitted) head = HeadState::kNone;
  }

  // The sink has accepted an event: the client has body, so no replay may
  // follow. Only an uncommitted stream moves; a terminal stays.
  void OpenStreamLocked() TIDELOCK_REQUIRES(mu) {
    if (state == CommitState::kTransportUncommitted) state = CommitState::kStreamOpen;
  }

  // A terminal that passed its checks but was not committed: other
  // terminals and sink calls may go ahead again. Returns err.
  Error AbandonTerminalLocked(bool tookSink, Error err) TIDELOCK_REQUIRES(mu);

  void RememberConfirmedLocked(const std::vector<ReleaseEvent>& events, int64_t accepted) TIDELOCK_REQUIRES(mu);
  void ForgetConfirmedLocked() TIDELOCK_REQUIRES(mu);
};

}  // namespace tidelock

#endif  // TIDELOCK_COMMIT_BOUNDARY_INTERNAL_H_
