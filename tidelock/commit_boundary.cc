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
  rep_.stagedStart.reset();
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
  if (rep_.stagedStart.has_value()) {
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
  {
    Lock lock(rep_.mu);
    // Nothing may reach the client after its terminal.
    if (TerminalLocked()) {
      return {ReleaseProgress(), ErrBoundaryAlreadyTerminal};
    }
    if (!rep_.attemptID.empty() && rep_.attemptID != attemptID) {
      return {ReleaseProgress(), ErrBoundaryInvalidAttempt};
    }
    start = rep_.stagedStart;
    sink = rep_.sink;
  }

  // The lock is dropped around every sink call, so the sink may read State().
  CommitState current;
  if (start.has_value()) {
    Result<CommitState> answer = CallSink(sink, "CommitResponseStart", [&](ReleaseSink& s) {
      return s.CommitResponseStart(ctx, *start);
    });
    if (answer.error) {
      return {ReleaseProgress(), answer.error};
    }
    current = answer.value;
    // The client has the head now: a terminal committed while the events
    // are at the sink must not send it again.
    Lock lock(rep_.mu);
    rep_.stagedStart.reset();
    rep_.startCommitted = true;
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
  // Whatever is staged now goes too (the start committed above was dropped
  // and recorded as soon as the sink took it).
  rep_.stagedStart.reset();
  return {ReleaseProgress(accepted), refusal};
}

Error CommitBoundary::CommitTerminal(const Context& ctx, std::string_view attemptID, const TerminalResult& result) {
  if (attemptID.empty()) {
    return Error::New("tidelock: commit terminal attempt id is required");
  }
  const bool isError = result.Error();
  std::optional<ResponseStart> start;
  std::shared_ptr<ReleaseSink> sink;
  {
    Lock lock(rep_.mu);
    if (TerminalLocked()) {
      return ErrBoundaryAlreadyTerminal;
    }
    if (!rep_.attemptID.empty() && rep_.attemptID != attemptID) {
      return ErrBoundaryInvalidAttempt;
    }
    if (isError) {
      // An error ending never shows the held-back head.
      rep_.stagedStart.reset();
      rep_.attemptID.clear();
    } else {
      start = rep_.stagedStart;
    }
    // Claimed before the lock is dropped: exactly one terminal, also when
    // two threads commit at once.
    rep_.terminalInFlight = true;
    NoteTerminalLocked();
    sink = rep_.sink;
  }

  if (start.has_value()) {
    Result<CommitState> answer = CallSink(sink, "CommitResponseStart", [&](ReleaseSink& s) {
      return s.CommitResponseStart(ctx, *start);
    });
    Lock lock(rep_.mu);
    if (answer.error) {
      rep_.terminalInFlight = false;
      NoteTerminalLocked();
      return answer.error;
    }
    // The client has the head: a retry after a failed terminal must not
    // send it again.
    rep_.stagedStart.reset();
    rep_.startCommitted = true;
  }
  Result<CommitState> answer =
      CallSink(sink, "CommitTerminal", [&](ReleaseSink& s) { return s.CommitTerminal(ctx, result); });

  Lock lock(rep_.mu);
  rep_.terminalInFlight = false;
  if (answer.error) {
    NoteTerminalLocked();
    return answer.error;
  }
  // Whatever the sink answers, the terminal is out: no second one may follow.
  rep_.state = CommitState::kTerminalCommitted;
  NoteTerminalLocked();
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
  rep_.stagedStart.reset();
  rep_.startCommitted = false;
  ForgetConfirmedLocked();
  return {};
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
