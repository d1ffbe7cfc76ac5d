// The commit boundary: what reaches the client of one streamed response. It
// holds the response start back until the first released event, counts what
// the host's sink accepted, and commits exactly one terminal.
#ifndef TIDELOCK_COMMIT_BOUNDARY_H_
#define TIDELOCK_COMMIT_BOUNDARY_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

// Implemented by the host: delivers to the client. Each call answers the
// commit state as the sink sees it afterwards; an error means the client did
// not receive that item. `ctx` is the caller's, passed through unchanged.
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
  struct Rep {
    int64_t releasedEvents = 0;
  };

  ReleaseProgress() = default;
  explicit ReleaseProgress(int64_t releasedEvents) : rep_{releasedEvents} {}

  int64_t ReleasedEvents() const { return rep_.releasedEvents; }

 private:
  friend struct internal::TestPeer;
  Rep rep_;
};

namespace internal {

// How many of the most recent accepted events a boundary keeps.
inline constexpr size_t kConfirmedWindow = 64;

}  // namespace internal

class CommitBoundary {
 public:
  struct Rep {
    mutable std::mutex mu;
    std::shared_ptr<ReleaseSink> sink;
    std::string attemptID;
    std::optional<ResponseStart> stagedStart;
    CommitState state = CommitState::kTransportUncommitted;
    // The most recent events the sink accepted in this attempt, as a ring
    // that starts at confirmedOldest once full; older ones are dropped so
    // that memory does not grow with the stream's length.
    std::vector<ReleaseEvent> confirmed;
    size_t confirmedOldest = 0;
    // Every event the sink accepted in this attempt.
    int64_t confirmedCount = 0;
    // Set from the moment a CommitTerminal passes its checks until it
    // returns, so that a second terminal (or a release) cannot slip in while
    // the lock is dropped.
    bool terminalInFlight = false;
    // Mirrors TerminalLocked() for the check before each event of a batch,
    // which then needs no lock; written under mu wherever either changes.
    std::atomic<bool> terminalNow{false};
    // The current attempt's start reached the client: another one may not.
    bool startCommitted = false;
    // The staged start was taken to the sink; it goes back to stagedStart if
    // the sink refuses it, unless something dropped the staged start meanwhile.
    bool startClaimed = false;
    // The thread whose ReleaseSafe or CommitTerminal is using the sink; none
    // when the sink is idle.
    std::thread::id sinkCaller;
    // Signalled when sinkCaller goes back to none.
    std::condition_variable sinkFree;
  };

  CommitBoundary(const CommitBoundary&) = delete;
  CommitBoundary& operator=(const CommitBoundary&) = delete;

  [[nodiscard]] Error BeginAttempt(std::string_view attemptID);
  [[nodiscard]] Error StageResponseStart(std::string_view attemptID, const ResponseStart& start);
  // Commits the staged start (if any), then hands the events to the sink in
  // order, stopping at the first refusal.
  [[nodiscard]] Result<ReleaseProgress> ReleaseSafe(const Context& ctx, std::string_view attemptID,
                                                    const std::vector<ReleaseEvent>& events);
  // Commits the stream's one terminal. A sink call of another thread in
  // progress ends first; no other begins once this has passed its checks.
  [[nodiscard]] Error CommitTerminal(const Context& ctx, std::string_view attemptID, const TerminalResult& result);
  [[nodiscard]] Error ReplaceUncommittedAttempt(std::string_view oldAttemptID, std::string_view newAttemptID);
  bool CommitAllowsStrategy(const RecoveryStrategy& strategy) const;
  CommitState State() const;
  std::string CurrentAttempt() const;

 private:
  friend struct internal::TestPeer;
  friend std::shared_ptr<CommitBoundary> NewCommitBoundary(std::shared_ptr<ReleaseSink> sink);
  CommitBoundary() = default;

  // Terminal committed, or on its way to the sink.
  bool TerminalLocked() const { return rep_.state == CommitState::kTerminalCommitted || rep_.terminalInFlight; }
  void NoteTerminalLocked() { rep_.terminalNow.store(TerminalLocked(), std::memory_order_release); }
  // The sink is idle, or this thread is the one inside it (a call from
  // inside the sink, which waiting for itself would never end).
  bool SinkFreeLocked() const {
    return rep_.sinkCaller == std::thread::id() || rep_.sinkCaller == std::this_thread::get_id();
  }
  // Takes the sink for this thread; true when the caller must hand it back.
  bool TakeSinkLocked() {
    if (rep_.sinkCaller != std::thread::id()) return false;
    rep_.sinkCaller = std::this_thread::get_id();
    return true;
  }
  void EndSinkUseLocked(bool taken) {
    if (!taken) return;
    rep_.sinkCaller = std::thread::id();
    rep_.sinkFree.notify_all();
  }
  // Drops the staged start, and the one at the sink from coming back.
  void DropStartLocked() {
    rep_.stagedStart.reset();
    rep_.startClaimed = false;
  }
  // Takes the staged start out to send it; it counts as staged until the
  // sink answers.
  std::optional<ResponseStart> ClaimStartLocked();
  void RememberConfirmedLocked(const std::vector<ReleaseEvent>& events, int64_t accepted);
  void ForgetConfirmedLocked();

  Rep rep_;
};

// One boundary per streamed response, over the host's sink.
std::shared_ptr<CommitBoundary> NewCommitBoundary(std::shared_ptr<ReleaseSink> sink);

}  // namespace tidelock

#endif  // TIDELOCK_COMMIT_BOUNDARY_H_
