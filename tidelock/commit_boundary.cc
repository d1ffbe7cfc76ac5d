#include "tidelock/commit_boundary.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "tidelock/commit_boundary_internal.h"
#include "tidelock/context_internal.h"
#include "tidelock/internal/host_call.h"
#include "tidelock/internal/mutex.h"
#include "tidelock/internal/strings.h"
#include "tidelock/internal/value_access.h"

namespace tidelock {

namespace {

using internal::MutexLock;

// Calls one sink operation; a missing sink or an exception from host code
// is that call's failure, so no lock or item is left half done.
template <class Fn>
Result<CommitState> callSink(const std::shared_ptr<ReleaseSink>& sink, const char* op, Fn&& fn) {
  if (sink == nullptr) {
    return {CommitState(), Error::New("tidelock: commit boundary has no release sink")};
  }
  return internal::CallHost(
      [&] { return fn(*sink); },
      [&] { return Error::New(internal::StrCat("tidelock: release sink ", op, " threw an exception")); });
}

}  // namespace

CommitBoundary::CommitBoundary(std::shared_ptr<ReleaseSink> sink) : rep_(std::make_unique<Rep>(std::move(sink))) {}

CommitBoundary::~CommitBoundary() = default;

std::shared_ptr<CommitBoundary> NewCommitBoundary(std::shared_ptr<ReleaseSink> sink) {
  return std::shared_ptr<CommitBoundary>(new CommitBoundary(std::move(sink)));
}

std::optional<ResponseStart> CommitBoundary::Rep::TakeStartToSinkLocked() {
  if (head != HeadState::kStaged) return std::nullopt;
  head = HeadState::kAtSink;
  return stagedStart;
}

void CommitBoundary::Rep::StartAnsweredLocked(bool accepted) {
  if (accepted) {
    head = HeadState::kSent;
    stagedStart.reset();
    return;
  }
  // A call from inside the sink may have sent events meanwhile: a head
  // must not follow them.
  if (stagedStart.has_value() && state == CommitState::kTransportUncommitted) {
    head = HeadState::kStaged;
    return;
  }
  head = HeadState::kNone;
  stagedStart.reset();
}

void CommitBoundary::Rep::RememberConfirmedLocked(const std::vector<ReleaseEvent>& events, int64_t accepted) {
  confirmedCount += accepted;
  // Only the newest events can still be in the window.
  const auto keep = std::min<int64_t>(accepted, static_cast<int64_t>(internal::kConfirmedWindow));
  for (auto i = static_cast<size_t>(accepted - keep); i < static_cast<size_t>(accepted); ++i) {
    // Copied into the slot's buffers, which the window reuses.
    const auto put = [&](ReleaseEvent& slot) { internal::ValueAccess::MakeOwnCopy(slot, events[i]); };
    if (confirmed.size() < internal::kConfirmedWindow) {
      // The window fills within the first epochs of a stream; growing it
      // step by step would move every kept event several times.
      if (confirmed.capacity() == 0) confirmed.reserve(internal::kConfirmedWindow);
      put(confirmed.emplace_back());
      continue;
    }
    // The oldest entry's buffers take the copy, so a full window allocates nothing.
    put(confirmed[confirmedOldest]);
    confirmedOldest = (confirmedOldest + 1) % internal::kConfirmedWindow;
  }
}

void CommitBoundary::Rep::ForgetConfirmedLocked() {
  confirmed.clear();
  confirmedOldest = 0;
  confirmedCount = 0;
}

Error CommitBoundary::Rep::WaitForSink(const Context& ctx, bool terminalInFlightIsOurs) {
  // The wait wakes at the context's deadline by itself; the callback is for
  // a cancel. It takes mu, so that a wake-up between the check and the
  // sleep is not lost; the registration is made and dropped without mu,
  // since either may run or wait for the callback.
  Context::Registration ended = ctx.OnDone([this] {
    MutexLock lock(mu);
    sinkFree.notify_all();
  });
  MutexLock lock(mu);
  ++sinkWaiters;
  while (!SinkFreeLocked()) {
    if (ctx.Done()) {
      --sinkWaiters;
      // In the same hold of mu as the decision, so that the batch at the
      // sink never finds in flight a terminal that has given up.
      if (terminalInFlightIsOurs) (void)AbandonTerminalLocked(false, {});
      return ctx.Err();
    }
    internal::SleepUntilEnded(lock, sinkFree, ctx);
  }
  --sinkWaiters;
  return {};
}

Error CommitBoundary::Rep::AbandonTerminalLocked(bool tookSink, Error err) {
  terminalInFlight = false;
  NoteTerminalLocked();
  EndSinkUseLocked(tookSink);
  return err;
}

Error CommitBoundary::BeginAttempt(std::string_view attemptID) {
  if (attemptID.empty()) {
    return Error::New("tidelock: begin attempt id is required");
  }
  MutexLock lock(rep_->mu);
  if (rep_->state != CommitState::kTransportUncommitted || rep_->terminalInFlight) {
    return ErrBoundaryUncommitted;
  }
  if (!rep_->attemptID.empty()) {
    return ErrBoundaryDuplicateAttempt;
  }
  if (rep_->SinkInUseLocked()) {
    return ErrBoundaryAttemptChangeAtSink;
  }
  rep_->attemptID = std::string(attemptID);
  rep_->DropStartLocked();
  rep_->ForgetConfirmedLocked();
  return {};
}

Error CommitBoundary::StageResponseStart(std::string_view attemptID, const ResponseStart& start) {
  if (attemptID.empty()) {
    return Error::New("tidelock: stage response start attempt id is required");
  }
  MutexLock lock(rep_->mu);
  if (rep_->state != CommitState::kTransportUncommitted || rep_->terminalInFlight) {
    return ErrBoundaryUncommitted;
  }
  switch (rep_->head) {
    case HeadState::kNone:
      break;
    case HeadState::kStaged:
    case HeadState::kAtSink:  // still staged until the sink takes it
      return Error::New("tidelock: response start already staged");
    case HeadState::kSent:
      // The client's head already, also when a later attempt replays the
      // body; a second one would corrupt the stream.
      return Error::New("tidelock: response start already committed");
    case HeadState::kHeadless:
      // Those events may reach the client first, and no head may follow them.
      return Error::New("tidelock: response start refused while a release is at the sink");
  }
  rep_->stagedStart = start;
  rep_->head = HeadState::kStaged;
  return {};
}

// The boundary drops its lock around every sink call, so that State() and
// CurrentAttempt() answer while the sink works. Five rules keep the client's
// stream whole meanwhile:
//
// 1. One sink call at a time. ReleaseSafe and CommitTerminal take the sink
//    (sinkCaller) for all of their calls and wait on sinkFree while another
//    thread has it. A call from inside the sink, on the thread that has it,
//    goes ahead instead of waiting for itself. A wait ends early when the
//    caller's context ends, with that context's error and nothing sent, so
//    a sink that waits for another thread's call into the boundary stalls
//    that call only as long as its context allows.
// 2. One head, ahead of all body. The head's life is one state (HeadState,
//    commit_boundary_internal.h), read and moved under mu by every call. A
//    start goes to the sink only from kStaged, taken with the sink; once the
//    sink accepts one, no other is staged on this boundary, whatever attempt
//    follows. A batch with no head marks its events at the sink (kHeadless)
//    before it hands them on, so no start is staged while they may reach
//    the client first; if the sink took none of them, the mark goes again.
//    So a call from inside the sink, or another thread between two sink
//    calls, never finds a start that would be a second head or follow the
//    body, and a start that staging accepted is not dropped by a batch.
// 3. The terminal goes last. A CommitTerminal that passes its checks sets
//    terminalInFlight: no sink call begins after that, and a second terminal
//    is refused at once. An error terminal drops the start and the attempt
//    once it has the sink, so one whose context ends while it waits leaves
//    the boundary as it found it, and gives up in the same hold of mu that
//    clears terminalInFlight. A batch already at the sink stops after its
//    current event; it looks again under mu before it hands the sink on,
//    and carries on if the terminal gave up meanwhile. Otherwise it returns
//    its true progress with ErrBoundaryAlreadyTerminal.
//    The terminal waits for the sink and claims the start only then, so a
//    start that the batch had refused still goes ahead of a success
//    terminal. A terminal the sink refuses clears terminalInFlight again.
// 4. No replay while a release is at the sink. What the sink holds may be on
//    the wire before it answers, so from the moment a batch takes the sink
//    until it has recorded what the sink accepted and handed the sink back,
//    CommitAllowsStrategy allows no exact replay or schema repair, and
//    BeginAttempt and ReplaceUncommittedAttempt refuse (after their other
//    checks) instead of waiting, since they take no context. The batch's
//    attempt therefore stays current while the batch is at the sink, unless
//    an error terminal (from inside the sink) drops it, and a release of an
//    attempt replaced earlier stays refused while another is current. An
//    error terminal drops the attempt for good, also when the sink refuses
//    the terminal: with none current, a release under any id, a stale one
//    too, goes to the sink (CommitTerminal's contract tells the host).
// 5. The stream opens with the client's first event. The first event the
//    sink accepts moves "transport_uncommitted" to "stream_open" under mu
//    before the batch hands on the next one, so no call, from inside the
//    sink or another thread, is told that a replay may still begin once the
//    client has body. An accepted start is no body: it opens nothing.
Result<ReleaseProgress> CommitBoundary::ReleaseSafe(const Context& ctx, std::string_view attemptID,
                                                    const std::vector<ReleaseEvent>& events) {
  if (attemptID.empty()) {
    return {ReleaseProgress(), Error::New("tidelock: release safe attempt id is required")};
  }
  if (events.empty()) {
    return {ReleaseProgress(), Error::New("tidelock: release safe requires at least one event")};
  }
  MutexLock lock(rep_->mu);
  for (;;) {
    // Nothing may reach the client after its terminal.
    if (rep_->TerminalLocked()) {
      return {ReleaseProgress(), ErrBoundaryAlreadyTerminal};
    }
    if (!rep_->attemptID.empty() && rep_->attemptID != attemptID) {
      return {ReleaseProgress(), ErrBoundaryInvalidAttempt};
    }
    if (rep_->SinkFreeLocked()) break;
    lock.Unlock();
    Error ended = rep_->WaitForSink(ctx, false);
    lock.Lock();
    if (ended) return {ReleaseProgress(), ended};
  }
  const bool tookSink = rep_->TakeSinkLocked();
  std::optional<ResponseStart> start = rep_->TakeStartToSinkLocked();
  const std::shared_ptr<ReleaseSink> sink = rep_->sink;

  CommitState current;
  if (start.has_value()) {
    lock.Unlock();
    Result<CommitState> answer =
        callSink(sink, "CommitResponseStart", [&](ReleaseSink& s) { return s.CommitResponseStart(ctx, *start); });
    lock.Lock();
    rep_->StartAnsweredLocked(!answer.error);
    if (answer.error) {
      rep_->EndSinkUseLocked(tookSink);
      return {ReleaseProgress(), answer.error};
    }
    current = answer.value;
  }
  const bool headless = rep_->BeginBodyLocked();
  // The first event the sink accepts opens the stream at once (rule 5); a
  // stream already open costs no lock.
  bool mayOpen = rep_->state == CommitState::kTransportUncommitted;
  int64_t accepted = 0;
  Error refusal;
  bool stopped;  // before an event, for a terminal
  for (;;) {
    lock.Unlock();
    stopped = false;
    for (auto next = static_cast<size_t>(accepted); next < events.size(); ++next) {
      // A terminal committed meanwhile (here or as the sink reports it)
      // ends the batch before the next event.
      if (rep_->terminalNow.load(std::memory_order_acquire) || current == CommitState::kTerminalCommitted) {
        if (rep_->terminalSeenHook) rep_->terminalSeenHook();
        stopped = true;
        break;
      }
      Result<CommitState> answer =
          callSink(sink, "Release", [&](ReleaseSink& s) { return s.Release(ctx, events[next]); });
      if (answer.error) {
        refusal = answer.error;
        break;
      }
      ++accepted;
      current = answer.value;
      if (mayOpen) {
        mayOpen = false;
        lock.Lock();
        rep_->OpenStreamLocked();
        lock.Unlock();
      }
    }
    lock.Lock();
    // A terminal that stopped the batch may have given up since: the batch
    // still has the sink and sends the rest. Looked at in the same hold of
    // mu that hands the sink on, so "already terminal" means a terminal was
    // committed or has the sink's next turn.
    if (!stopped || current == CommitState::kTerminalCommitted || rep_->TerminalLocked()) break;
  }
  if (stopped) refusal = ErrBoundaryAlreadyTerminal;
  rep_->RememberConfirmedLocked(events, accepted);
  if (current == CommitState::kTerminalCommitted) {
    rep_->state = CommitState::kTerminalCommitted;
    rep_->NoteTerminalLocked();
  }
  rep_->EndBodyLocked(headless, accepted);
  rep_->EndSinkUseLocked(tookSink);
  return {ReleaseProgress(accepted), refusal};
}

Error CommitBoundary::CommitTerminal(const Context& ctx, std::string_view attemptID, const TerminalResult& result) {
  if (attemptID.empty()) {
    return Error::New("tidelock: commit terminal attempt id is required");
  }
  const bool isError = result.Error();
  std::optional<ResponseStart> start;
  std::shared_ptr<ReleaseSink> sink;
  MutexLock lock(rep_->mu);
  if (rep_->TerminalLocked()) {
    return ErrBoundaryAlreadyTerminal;
  }
  if (!rep_->attemptID.empty() && rep_->attemptID != attemptID) {
    return ErrBoundaryInvalidAttempt;
  }
  // Claimed before the lock is dropped: exactly one terminal, also when
  // two threads commit at once, and no other sink call begins.
  rep_->terminalInFlight = true;
  rep_->NoteTerminalLocked();
  while (!rep_->SinkFreeLocked()) {
    lock.Unlock();
    Error ended = rep_->WaitForSink(ctx, true);
    lock.Lock();
    if (ended) return ended;
  }
  const bool tookSink = rep_->TakeSinkLocked();
  if (isError) {
    // An error ending never shows the held-back head.
    rep_->DropStartLocked();
    rep_->attemptID.clear();
  }
  // The batch it waited for may have ended the stream as the sink reports it.
  if (rep_->state == CommitState::kTerminalCommitted) {
    return rep_->AbandonTerminalLocked(tookSink, ErrBoundaryAlreadyTerminal);
  }
  if (!isError) {
    start = rep_->TakeStartToSinkLocked();
  }
  sink = rep_->sink;
  lock.Unlock();

  if (start.has_value()) {
    Result<CommitState> answer =
        callSink(sink, "CommitResponseStart", [&](ReleaseSink& s) { return s.CommitResponseStart(ctx, *start); });
    lock.Lock();
    // Refused, it is staged again: nothing may drop it while the terminal is
    // in flight. Accepted, a retry after a failed terminal does not send it.
    rep_->StartAnsweredLocked(!answer.error);
    if (answer.error) {
      return rep_->AbandonTerminalLocked(tookSink, answer.error);
    }
    lock.Unlock();
  }
  Result<CommitState> answer =
      callSink(sink, "CommitTerminal", [&](ReleaseSink& s) { return s.CommitTerminal(ctx, result); });

  lock.Lock();
  if (answer.error) {
    return rep_->AbandonTerminalLocked(tookSink, answer.error);
  }
  // Whatever the sink answers, the terminal is out: no second one may follow.
  rep_->terminalInFlight = false;
  rep_->state = CommitState::kTerminalCommitted;
  rep_->NoteTerminalLocked();
  rep_->EndSinkUseLocked(tookSink);
  if (!isError) {
    rep_->DropStartLocked();
    rep_->attemptID.clear();
  }
  return {};
}

Error CommitBoundary::ReplaceUncommittedAttempt(std::string_view oldAttemptID, std::string_view newAttemptID) {
  if (newAttemptID.empty()) {
    return Error::New("tidelock: replace attempt new id is required");
  }
  MutexLock lock(rep_->mu);
  if (rep_->TerminalLocked()) {
    return ErrBoundaryAlreadyTerminal;
  }
  if (!oldAttemptID.empty() && oldAttemptID != rep_->attemptID) {
    return ErrBoundaryInvalidAttempt;
  }
  if (rep_->SinkInUseLocked()) {
    return ErrBoundaryAttemptChangeAtSink;
  }
  // The new id is not stored: the host begins it with BeginAttempt, which
  // only an uncommitted stream allows.
  rep_->attemptID.clear();
  rep_->DropStartLocked();
  rep_->ForgetConfirmedLocked();
  return {};
}

bool CommitBoundary::CommitAllowsStrategy(const RecoveryStrategy& strategy) const {
  MutexLock lock(rep_->mu);
  if (rep_->TerminalLocked()) {
    return false;
  }
  if (strategy == RecoveryStrategy::kExactReplay || strategy == RecoveryStrategy::kSchemaRepair) {
    return rep_->state == CommitState::kTransportUncommitted && !rep_->SinkInUseLocked();
  }
  if (strategy == RecoveryStrategy::kContinuationRepair) {
    return rep_->state == CommitState::kStreamOpen;
  }
  return false;
}

CommitState CommitBoundary::State() const {
  MutexLock lock(rep_->mu);
  return rep_->state;
}

std::string CommitBoundary::CurrentAttempt() const {
  MutexLock lock(rep_->mu);
  return rep_->attemptID;
}

}  // namespace tidelock
