#include "tidelock/commit_boundary.h"

#include <algorithm>
#include <utility>

#include "tidelock/internal/strings.h"
#include "tidelock/internal/value_access.h"

namespace tidelock {

namespace {

using Lock = std::lock_guard<std::mutex>;

// Calls one sink operation; a missing sink or an exception from host code
// is that call's failure, so no lock or item is left half done.
template <class Fn>
Result<CommitState> CallSink(const std::shared_ptr<ReleaseSink>& sink, const char* op, Fn&& fn) noexcept {
  if (sink == nullptr) {
    return {CommitState(), Error::New("tidelock: commit boundary has no release sink")};
  }
  try {
    return fn(*sink);
  } catch (...) {
    return {CommitState(), Error::New(internal::StrCat("tidelock: release sink ", op, " threw an exception"))};
  }
}

}  // namespace

std::shared_ptr<CommitBoundary> NewCommitBoundary(std::shared_ptr<ReleaseSink> sink) {
  std::shared_ptr<CommitBoundary> boundary(new CommitBoundary());
  boundary->rep_.sink = std::move(sink);
  return boundary;
}

Error CommitBoundary::BeginAttempt(std::string_view attemptID) {
  if (attemptID.empty()) {
    return Error::New("tidelock: begin attempt id is required");
  }
  Lock lock(rep_.mu);
  if (rep_.state != CommitState::kTransportUncommitted || rep_.terminalInFlight) {
    return ErrBoundaryUncommitted;
  }
  if (!rep_.attemptID.empty()) {
    return ErrBoundaryDuplicateAttempt;
  }
  rep_.attemptID = std::string(attemptID);
  DropStartLocked();
  rep_.startCommitted = false;
  ForgetConfirmedLocked();
  return {};
}

Error CommitBoundary::StageResponseStart(std::string_view attemptID, const ResponseStart& start) {
  if (attemptID.empty()) {
    return Error::New("tidelock: stage response start attempt id is required");
  }
  Lock lock(rep_.mu);
  if (rep_.state != CommitState::kTransportUncommitted || rep_.terminalInFlight) {
    return ErrBoundaryUncommitted;
  }
  // One at the sink is still staged until the sink takes it.
  if (rep_.stagedStart.has_value() || rep_.startClaimed) {
    return Error::New("tidelock: response start already staged");
  }
  // A start committed ahead of a refused event or terminal is the client's
  // head already; a second one would corrupt the stream.
  if (rep_.startCommitted) {
    return Error::New("tidelock: response start already committed");
  }
  rep_.stagedStart = start;
  return {};
}

// The lock is dropped around every sink call, so State() and the other
// operations answer while the sink works. What may happen meanwhile:
// - One sink call at a time: ReleaseSafe and CommitTerminal take the sink
//   (sinkCaller) for all their calls and wait while another thread has it.
//   A call from inside the sink, on the thread that has it, goes ahead; a
//   sink that waits for another thread's call into the boundary never ends.
// - A staged start is claimed (moved out of stagedStart) before it goes to
//   the sink, so it is sent once; a refused one goes back to staged for a
//   retry, unless BeginAttempt, ReplaceUncommittedAttempt or an error
//   terminal dropped it meanwhile. While claimed it counts as staged.
// - A CommitTerminal that passes its checks holds terminalInFlight from then
//   on: no other sink call begins, a second terminal is refused at once, and
//   a batch at the sink stops after its current event, answering its true
//   progress with ErrBoundaryAlreadyTerminal. The terminal then waits for the
//   sink and decides on the start only then, so a start refused meanwhile
//   goes with a success terminal after all.
// - BeginAttempt and ReplaceUncommittedAttempt make no sink call and do not
//   wait; a batch at the sink carries on and records what it sent.
Result<ReleaseProgress> CommitBoundary::ReleaseSafe(const Context& ctx, std::string_view attemptID,
                                                    const std::vector<ReleaseEvent>& events) {
  if (attemptID.empty()) {
    return {ReleaseProgress(), Error::New("tidelock: release safe attempt id is required")};
  }
  if (events.empty()) {
    return {ReleaseProgress(), Error::New("tidelock: release safe requires at least one event")};
  }
  std::optional<ResponseStart> start;
  std::shared_ptr<ReleaseSink> sink;
  bool tookSink = false;
  {
    std::unique_lock<std::mutex> lock(rep_.mu);
    for (;;) {
      // Nothing may reach the client after its terminal.
      if (TerminalLocked()) {
        return {ReleaseProgress(), ErrBoundaryAlreadyTerminal};
      }
      if (!rep_.attemptID.empty() && rep_.attemptID != attemptID) {
        return {ReleaseProgress(), ErrBoundaryInvalidAttempt};
      }
      if (SinkFreeLocked()) break;
      rep_.sinkFree.wait(lock);
    }
    tookSink = TakeSinkLocked();
    start = ClaimStartLocked();
    sink = rep_.sink;
  }

  CommitState current;
  if (start.has_value()) {
    Result<CommitState> answer = CallSink(sink, "CommitResponseStart", [&](ReleaseSink& s) {
      return s.CommitResponseStart(ctx, *start);
    });
    Lock lock(rep_.mu);
    const bool stillOurs = rep_.startClaimed;
    rep_.startClaimed = false;
    if (answer.error) {
      if (stillOurs) rep_.stagedStart = std::move(start);
      EndSinkUseLocked(tookSink);
      return {ReleaseProgress(), answer.error};
    }
    // The client has the head now: it is never sent again in this attempt.
    if (stillOurs) rep_.startCommitted = true;
    current = answer.value;
  }
  int64_t accepted = 0;
  Error refusal;
  for (const ReleaseEvent& event : events) {
    // A terminal committed meanwhile (here or as the sink reports it) ends
    // the batch before the next event.
    if (rep_.terminalNow.load(std::memory_order_acquire) || current == CommitState::kTerminalCommitted) {
      refusal = ErrBoundaryAlreadyTerminal;
      break;
    }
    Result<CommitState> answer = CallSink(sink, "Release", [&](ReleaseSink& s) { return s.Release(ctx, event); });
    if (answer.error) {
      refusal = answer.error;
      break;
    }
    ++accepted;
    current = answer.value;
  }

  Lock lock(rep_.mu);
  RememberConfirmedLocked(events, accepted);
  if (accepted >= 1 && rep_.state == CommitState::kTransportUncommitted) {
    rep_.state = CommitState::kStreamOpen;
  }
  if (current == CommitState::kTerminalCommitted) {
    rep_.state = CommitState::kTerminalCommitted;
    NoteTerminalLocked();
  }
  // Whatever is staged now goes too (a start sent above left stagedStart
  // when it went to the sink).
  rep_.stagedStart.reset();
  EndSinkUseLocked(tookSink);
  return {ReleaseProgress(accepted), refusal};
}

Error CommitBoundary::CommitTerminal(const Context& ctx, std::string_view attemptID, const TerminalResult& result) {
  if (attemptID.empty()) {
    return Error::New("tidelock: commit terminal attempt id is required");
  }
  const bool isError = result.Error();
  std::optional<ResponseStart> start;
  std::shared_ptr<ReleaseSink> sink;
  std::unique_lock<std::mutex> lock(rep_.mu);
  if (TerminalLocked()) {
    return ErrBoundaryAlreadyTerminal;
  }
  if (!rep_.attemptID.empty() && rep_.attemptID != attemptID) {
    return ErrBoundaryInvalidAttempt;
  }
  if (isError) {
    // An error ending never shows the held-back head.
    DropStartLocked();
    rep_.attemptID.clear();
  }
  // Claimed before the lock is dropped: exactly one terminal, also when
  // two threads commit at once, and no other sink call begins.
  rep_.terminalInFlight = true;
  NoteTerminalLocked();
  rep_.sinkFree.wait(lock, [&] { return SinkFreeLocked(); });
  const bool tookSink = TakeSinkLocked();
  const auto giveUp = [&](Error err) {
    rep_.terminalInFlight = false;
    NoteTerminalLocked();
    EndSinkUseLocked(tookSink);
    return err;
  };
  // The batch it waited for may have ended the stream as the sink reports it.
  if (rep_.state == CommitState::kTerminalCommitted) {
    return giveUp(ErrBoundaryAlreadyTerminal);
  }
  if (!isError) {
    start = ClaimStartLocked();
  }
  sink = rep_.sink;
  lock.unlock();

  if (start.has_value()) {
    Result<CommitState> answer = CallSink(sink, "CommitResponseStart", [&](ReleaseSink& s) {
      return s.CommitResponseStart(ctx, *start);
    });
    lock.lock();
    rep_.startClaimed = false;
    if (answer.error) {
      // Nothing else may drop it while the terminal is in flight.
      rep_.stagedStart = std::move(start);
      return giveUp(answer.error);
    }
    // The client has the head: a retry after a failed terminal must not
    // send it again.
    rep_.startCommitted = true;
    lock.unlock();
  }
  Result<CommitState> answer =
      CallSink(sink, "CommitTerminal", [&](ReleaseSink& s) { return s.CommitTerminal(ctx, result); });

  lock.lock();
  if (answer.error) {
    return giveUp(answer.error);
  }
  // Whatever the sink answers, the terminal is out: no second one may follow.
  rep_.terminalInFlight = false;
  rep_.state = CommitState::kTerminalCommitted;
  NoteTerminalLocked();
  EndSinkUseLocked(tookSink);
  if (!isError) {
    rep_.stagedStart.reset();
    rep_.attemptID.clear();
  }
  return {};
}

Error CommitBoundary::ReplaceUncommittedAttempt(std::string_view oldAttemptID, std::string_view newAttemptID) {
  if (newAttemptID.empty()) {
    return Error::New("tidelock: replace attempt new id is required");
  }
  Lock lock(rep_.mu);
  if (TerminalLocked()) {
    return ErrBoundaryAlreadyTerminal;
  }
  if (!oldAttemptID.empty() && oldAttemptID != rep_.attemptID) {
    return ErrBoundaryInvalidAttempt;
  }
  // The new id is not stored: the host begins it with BeginAttempt, which
  // only an uncommitted stream allows.
  rep_.attemptID.clear();
  DropStartLocked();
  rep_.startCommitted = false;
  ForgetConfirmedLocked();
  return {};
}

std::optional<ResponseStart> CommitBoundary::ClaimStartLocked() {
  if (!rep_.stagedStart.has_value()) return std::nullopt;
  std::optional<ResponseStart> start = std::move(rep_.stagedStart);
  rep_.stagedStart.reset();
  rep_.startClaimed = true;
  return start;
}

void CommitBoundary::RememberConfirmedLocked(const std::vector<ReleaseEvent>& events, int64_t accepted) {
  rep_.confirmedCount += accepted;
  // Only the newest events can still be in the window.
  const auto keep = std::min<int64_t>(accepted, static_cast<int64_t>(internal::kConfirmedWindow));
  for (auto i = static_cast<size_t>(accepted - keep); i < static_cast<size_t>(accepted); ++i) {
    // Kept with fields of their own, copied into the slot's buffers: a
    // release form made from a held event would keep the whole of that
    // event alive.
    const auto put = [&](ReleaseEvent& slot) { internal::ValueAccess::MakeOwnCopy(slot, events[i]); };
    if (rep_.confirmed.size() < internal::kConfirmedWindow) {
      // The window fills within the first epochs of a stream; growing it
      // step by step would move every kept event several times.
      if (rep_.confirmed.capacity() == 0) rep_.confirmed.reserve(internal::kConfirmedWindow);
      put(rep_.confirmed.emplace_back());
      continue;
    }
    // The oldest entry's buffers take the copy, so a full window allocates nothing.
    put(rep_.confirmed[rep_.confirmedOldest]);
    rep_.confirmedOldest = (rep_.confirmedOldest + 1) % internal::kConfirmedWindow;
  }
}

void CommitBoundary::ForgetConfirmedLocked() {
  rep_.confirmed.clear();
  rep_.confirmedOldest = 0;
  rep_.confirmedCount = 0;
}

bool CommitBoundary::CommitAllowsStrategy(const RecoveryStrategy& strategy) const {
  Lock lock(rep_.mu);
  if (TerminalLocked()) {
    return false;
  }
  if (strategy == RecoveryStrategy::kExactReplay || strategy == RecoveryStrategy::kSchemaRepair) {
    return rep_.state == CommitState::kTransportUncommitted;
  }
  if (strategy == RecoveryStrategy::kContinuationRepair) {
    return rep_.state == CommitState::kStreamOpen;
  }
  return false;
}

CommitState CommitBoundary::State() const {
  Lock lock(rep_.mu);
  return rep_.state;
}

std::string CommitBoundary::CurrentAttempt() const {
  Lock lock(rep_.mu);
  return rep_.attemptID;
}

}  // namespace tidelock
