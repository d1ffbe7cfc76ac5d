// The gate coordinator: evaluates an epoch's ready filters in parallel, each
// under its own timeout, and hands the complete outcome set to the host's
// arbiter, either on the caller's thread or through one queued worker.
#ifndef TIDELOCK_PARALLEL_EVALUATION_H_
#define TIDELOCK_PARALLEL_EVALUATION_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "tidelock/context.h"
#include "tidelock/error.h"
#include "tidelock/evaluation_contract.h"
#include "tidelock/filter_contract.h"
#include "tidelock/internal/test_peer_fwd.h"

namespace tidelock {

inline const Error& ErrSubmitRejectedClosed = Error::NewSentinel("tidelock: submit rejected: coordinator closed");

struct GateCoordinatorOptions {
  // How many submitted epochs may wait; 0 hands each one straight to the
  // worker. It bounds the waiting only: the one worker judges one submitted
  // epoch at a time, whatever the bound.
  int64_t MaxQueuedEpochs = 0;
};

// Implemented by the host. Called once per epoch whose evaluation completed,
// on the evaluating thread, with the caller's context (which may have ended
// by then) and the complete set, sorted by filter id. For a submitted epoch
// that thread is the coordinator's worker, or the thread of a Submit that
// stands in for it (Submit says when): a Close from there does not wait for
// it, and a Submit from there is refused.
//
// Its error comes back as "tidelock: evaluate arbiter: " and the error's
// text: from Evaluate together with the set, from Submit on its own. An
// exception from Arbitrate is such an error, with the text "arbiter threw: "
// and the exception's what() ("arbiter threw a non-standard exception" for
// one that is no std::exception), and the coordinator goes on as after any
// arbiter error.
class EpochArbiter {
 public:
  virtual ~EpochArbiter() = default;
  [[nodiscard]] virtual Error Arbitrate(const Context& ctx, const EvidenceBatch& batch, const EvaluationSet& set) = 0;
};

namespace internal {
struct CoordinatorState;
}  // namespace internal

class GateCoordinator {
 public:
  GateCoordinator(const GateCoordinator&) = delete;
  GateCoordinator& operator=(const GateCoordinator&) = delete;
  // Closes the queue without waiting for the worker.
  ~GateCoordinator();

  // Evaluates one epoch and blocks the caller until it is judged; there is
  // no callback. Each ready filter runs on a thread of its own under its
  // timeout, the others answer at once by their binding, and the arbiter
  // gets the complete set, sorted by filter id, on the caller's thread. A
  // late answer is a "filter_evaluation_deadline" outcome, a failing filter a
  // "filter_evaluation_error" one. Refuses an invalid batch and an invalid
  // or duplicate filter list. Any number of threads may evaluate at once,
  // also with the same filters.
  //
  // A ready filter for which no thread is idle and none can be started (a
  // thread cap) is not failed: its timeout runs from then all the same, and
  // it runs on the first pool thread that finishes a filter, or on the
  // caller's thread, which runs such filters one at a time, in filter order,
  // while it would otherwise wait. One whose timeout passed before it could
  // run gets a "filter_evaluation_deadline" outcome without being run.
  // A filter run on the caller's thread must not wait for anything that
  // thread holds.
  //
  // It waits for every ready filter: a timeout does not cut a filter short,
  // so one that ignores its context holds Evaluate past its timeout until it
  // returns, and its outcome is then a deadline outcome. Only the end of ctx
  // or of the host context ends that wait: Evaluate then returns that
  // context's error, without the arbiter, without waiting for the filters
  // and without running those no thread has taken yet. While a filter runs
  // on the caller's thread, that end is heard only once the filter returns.
  // An already ended ctx gives its error before any filter starts.
  // The host context counts only while ready filters are waited for: after
  // it ended, an Evaluate with no ready filter still calls the arbiter and
  // succeeds, one with a ready filter starts it and ends with the host
  // context's error. Close does not stop Evaluate.
  //
  // A filter's task may start, or still run, after Evaluate returned early
  // and after Close returned. It keeps the filter and the batch alive, but
  // whatever an evaluator refers to must outlive both calls.
  [[nodiscard]] Result<EvaluationSet> Evaluate(const Context& ctx, const EvidenceBatch& batch,
                                               const std::vector<EpochFilter>& filters) const;
  // No hand-off: blocks its caller until the epoch has been judged and the
  // arbiter has returned (unless ctx ends or the coordinator closes first,
  // below), and answers only the error; the set goes to the arbiter alone.
  // Queues the epoch for the coordinator's one worker, which evaluates
  // every Submit of the coordinator one at a time, as Evaluate does, with
  // this ctx, whatever MaxQueuedEpochs is. So streams that share a
  // coordinator and submit wait for each other's epochs, their slowest
  // filters included; they evaluate with Evaluate instead, which any number
  // of threads run at once. Waits while the queue is full; refuses an
  // invalid batch, and gives ErrSubmitRejectedClosed once the coordinator
  // is closed (by Close or the end of the host context), also while
  // waiting. From the arbiter of a submitted epoch, which runs on the
  // worker, it is refused at once with "tidelock: submit rejected: called
  // from the arbiter of a submitted epoch", since the worker could answer it
  // only after that arbiter returned.
  //
  // The worker is started by the first Submit that needs it, not by
  // NewGateCoordinator. When no thread can be had for it (a thread cap), the
  // Submit is not failed: it stands in for the worker on its own thread,
  // judging its own epoch as the worker would, once the epochs queued ahead
  // of it are judged (their own Submits judge them, each on its thread, and
  // those whose ctx ended are skipped), and Submits that come meanwhile
  // queue behind it. So submitted epochs still reach the arbiter one at a
  // time, in queue order, and a queue bound of 0 still buffers none. Each
  // epoch judged without a worker tries to start it again first; once one
  // starts it takes every later epoch. What a stand-in costs: while a filter
  // of its epoch runs on its thread, it hears the end of ctx or of the host
  // context only once that filter returns, as Evaluate does; and when a Close
  // comes while it judges (also from its arbiter), it judges the epochs still
  // queued before it returns, as the worker would.
  //
  // ErrSubmitRejectedClosed and ctx's error do not mean that the epoch went
  // unjudged: the host must neither submit it again nor treat it as
  // unjudged. When Close comes while the epoch is queued or being evaluated
  // (also a Close from the arbiter), Submit may answer
  // ErrSubmitRejectedClosed, yet the worker still evaluates the epoch, and
  // calls the arbiter when that evaluation completes, before it ends. When
  // ctx ends while the epoch is queued or being evaluated, Submit returns
  // ctx's error without waiting for it; the worker skips an epoch whose ctx
  // ended before it took it and drops an evaluation whose ctx ends while its
  // filters are waited for, but one whose ctx ends after its filters
  // answered still reaches the arbiter.
  [[nodiscard]] Error Submit(const Context& ctx, const EvidenceBatch& batch,
                             const std::vector<EpochFilter>& filters) const;
  // Closes once and waits for the worker to end. The worker first finishes
  // the epoch it evaluates and those already queued, as Submit says, or,
  // once the host context has ended, answers the queued ones with its error.
  // So a filter of theirs that ignores its context holds Close until it
  // returns. With no worker started it waits for a Submit that stands in,
  // and judges any epoch still queued itself; with nothing submitted it
  // returns at once. From the worker itself (the arbiter of a submitted
  // epoch, also one a Submit judges) it closes without waiting; the queued
  // epochs are finished after that arbiter returned. Close waits for neither
  // Evaluate nor a filter's task that an evaluation left running. Always
  // returns no error.
  [[nodiscard]] Error Close() const;

 private:
  struct Rep {
    Context hostCtx;
    std::shared_ptr<EpochArbiter> arbiter;
    // The job queue, its flags and who judges its epochs, shared with the
    // worker, which may outlive this handle.
    std::shared_ptr<internal::CoordinatorState> state;
  };

  friend struct internal::TestPeer;
  friend Result<std::shared_ptr<GateCoordinator>> NewGateCoordinator(const Context& hostCtx,
                                                                     GateCoordinatorOptions options,
                                                                     std::shared_ptr<EpochArbiter> arbiter);
  explicit GateCoordinator(Rep rep) : rep_(std::move(rep)) {}

  Rep rep_;
};

// Makes a coordinator; it starts no thread (its worker starts with the first
// Submit that needs it, see Submit). The host context must be a real context
// (Context::Background() at least); its end closes the coordinator and
// answers every still-queued epoch with its error. Refuses a missing arbiter,
// a negative queue bound and an empty host context.
Result<std::shared_ptr<GateCoordinator>> NewGateCoordinator(const Context& hostCtx, GateCoordinatorOptions options,
                                                            std::shared_ptr<EpochArbiter> arbiter);

}  // namespace tidelock

#endif  // TIDELOCK_PARALLEL_EVALUATION_H_
