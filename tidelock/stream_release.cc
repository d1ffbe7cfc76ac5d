#include "tidelock/stream_release.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tidelock/event.h"
#include "tidelock/evidence_tail_internal.h"
#include "tidelock/internal/host_call.h"
#include "tidelock/internal/mutex.h"
#include "tidelock/internal/strings.h"
#include "tidelock/internal/value_access.h"
#include "tidelock/stream_release_internal.h"

namespace tidelock {

namespace {

using internal::MutexLock;

// An exception from host code is that call's failure.
Error cancelAttempt(AttemptCanceller& canceller, const Context& ctx, std::string_view attemptID) {
  return internal::CallHost([&] { return canceller.CancelAttempt(ctx, attemptID); },
                            [] { return Error::New("tidelock: attempt canceller CancelAttempt threw an exception"); });
}

// result with the cancel failure as its newest cause; result itself when
// the cause or the new result cannot be made.
TerminalResult withCancelFailure(const TerminalResult& result, std::string_view attemptID) {
  auto [cause, causeErr] = NewFailureCause("releaser", "attempt_cancel_failed", "", "", attemptID);
  if (causeErr) {
    return result;
  }
  auto [chain, chainErr] = result.FailureCauses().Append(cause);
  std::optional<ExternalDescriptor> desc = result.ExternalDesc();
  if (chainErr || !desc.has_value()) {
    return result;
  }
  auto [extended, err] = NewErrorTerminalResult(result.Channel(), *desc, chain, result.OccurredAt());
  return err ? result : extended;
}

}  // namespace

Result<std::shared_ptr<StreamReleaser>> NewStreamReleaser(std::shared_ptr<EvidenceTail> tail,
                                                          std::shared_ptr<CommitBoundary> boundary,
                                                          std::shared_ptr<AttemptCanceller> canceller) {
  if (tail == nullptr) {
    return {nullptr, Error::New("tidelock: stream releaser tail is required")};
  }
  if (boundary == nullptr) {
    return {nullptr, Error::New("tidelock: stream releaser boundary is required")};
  }
  auto rep = std::make_unique<StreamReleaser::Rep>(std::move(tail), std::move(boundary), std::move(canceller));
  return {std::shared_ptr<StreamReleaser>(new StreamReleaser(std::move(rep))), {}};
}

StreamReleaser::StreamReleaser(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}

StreamReleaser::~StreamReleaser() = default;

Result<ReleaseProgress> StreamReleaser::ReleaseEpoch(const Context& ctx, std::string_view attemptID, uint64_t epochID) {
  MutexLock lock(rep_->mu);
  auto [prepared, err] = rep_->tail->PrepareRelease(epochID);
  if (err) {
    return {ReleaseProgress(), err};
  }
  return rep_->ReleaseEpochLocked(ctx, attemptID, prepared);
}

Result<ReleaseProgress> StreamReleaser::Rep::ReleaseEpochLocked(const Context& ctx, std::string_view attemptID,
                                                                PreparedRelease& prepared) {
  // The snapshot's own events and token, not the accessors' copies; they
  // and their buffers go back to the tail for the next snapshot.
  std::vector<ReleaseEvent>& events = internal::ValueAccess::Rep(prepared).releaseEvents;
  auto [progress, err] = boundary->ReleaseSafe(ctx, attemptID, events);
  tail->keepSpareSnapshot(std::move(events));
  const int64_t accepted = progress.ReleasedEvents();
  std::string& token = internal::ValueAccess::Rep(prepared).token;
  if (err) {
    // What the client already has is confirmed, so that it is never sent
    // again; the refused events stay pending and the epoch can be released
    // once more. With nothing accepted the token stays outstanding.
    if (accepted >= 1) {
      (void)tail->ConfirmRelease(token, ReleaseConfirmation{accepted});
    }
    return {progress, err};
  }
  Error confirmErr = tail->ConfirmRelease(token, ReleaseConfirmation{accepted});
  tail->keepSpareToken(std::move(token));
  return {progress, confirmErr};
}

Result<ReleaseProgress> StreamReleaser::ReleaseTerminalEpoch(const Context& ctx, std::string_view attemptID,
                                                             uint64_t epochID, const TerminalResult& result) {
  MutexLock lock(rep_->mu);
  if (!result.Success()) {
    return rep_->FailPendingLocked(ctx, attemptID, result);
  }
  ReleaseProgress progress;
  auto [prepared, prepareErr] = rep_->tail->PrepareRelease(epochID);
  if (prepareErr) {
    // Nothing left to release is no obstacle; any other refusal of this
    // epoch is returned, so a success never follows it.
    if (!Is(prepareErr, internal::ErrNothingToRelease)) {
      return {ReleaseProgress(), prepareErr};
    }
  } else {
    Result<ReleaseProgress> released = rep_->ReleaseEpochLocked(ctx, attemptID, prepared);
    if (released.error) {
      return released;
    }
    progress = released.value;
  }
  return {progress, rep_->boundary->CommitTerminal(ctx, attemptID, result)};
}

Result<ReleaseProgress> StreamReleaser::FailPending(const Context& ctx, std::string_view attemptID,
                                                    const TerminalResult& result) {
  MutexLock lock(rep_->mu);
  return rep_->FailPendingLocked(ctx, attemptID, result);
}

Result<ReleaseProgress> StreamReleaser::Rep::FailPendingLocked(const Context& ctx, std::string_view attemptID,
                                                               const TerminalResult& result) {
  tail->DiscardPendingForTerminal();
  TerminalResult terminal = result;
  if (canceller != nullptr) {
    Error cancelErr = cancelAttempt(*canceller, ctx, attemptID);
    // The failure is only recorded, in an error terminal's causes.
    if (cancelErr && result.Error()) {
      terminal = withCancelFailure(result, attemptID);
    }
  }
  return {ReleaseProgress(), boundary->CommitTerminal(ctx, attemptID, terminal)};
}

Error StreamReleaser::ReplaceUncommittedAttempt(const Context& /*ctx*/, std::string_view oldAttemptID,
                                                std::string_view newAttemptID) {
  MutexLock lock(rep_->mu);
  if (Error err = rep_->boundary->ReplaceUncommittedAttempt(oldAttemptID, newAttemptID)) {
    return err;
  }
  rep_->tail->ResetForReplace();
  return {};
}

}  // namespace tidelock
