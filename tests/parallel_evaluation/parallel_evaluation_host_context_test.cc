// The end of the host context closes the coordinator: an epoch that was
// still waiting in the queue is answered with the host context's error, the
// one the host ended it with, and not turned away as "closed".
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/coordinator_state.h"
#include "tests/support/evaluation.h"
#include "tests/support/gate.h"
#include "tidelock/context.h"
#include "tidelock/parallel_evaluation.h"

namespace tidelock {
namespace {

using std::chrono::seconds;
using testsupport::CoordinatorSeen;
using testsupport::CountingArbiter;
using testsupport::FuncFilter;
using testsupport::Gate;
using testsupport::HelloBatch;
using testsupport::Look;
using testsupport::LookUntil;
using testsupport::NewCoordinator;
using testsupport::QuickFilter;

// Lets the held worker go and closes the coordinator when a row ends, also
// early, so that no Submit still waits when its future is destroyed.
struct LetGo {
  std::shared_ptr<Gate> hold;
  std::shared_ptr<GateCoordinator> c;
  ~LetGo() {
    hold->Open();
    (void)c->Close();
  }
};

TEST(GateCoordinatorHostContext, AQueuedEpochGetsTheHostContextsErrorAndOneWaitingForRoomIsClosed) {
  struct Row {
    const char* name;
    bool inArbiter;  // the worker is held in the first epoch's arbiter, else by its filter
    int64_t bound;   // MaxQueuedEpochs; one epoch more than it waits for room
  };
  for (const Row& r : {Row{"worker in the arbiter", true, 2}, Row{"worker waiting for a filter", false, 2},
                       Row{"direct hand-over", true, 0}}) {
    SCOPED_TRACE(r.name);
    auto entered = std::make_shared<Gate>();
    auto hold = std::make_shared<Gate>();
    auto arbiter = std::make_shared<CountingArbiter>();
    if (r.inArbiter) {
      arbiter->body = [entered, hold] {
        entered->Open();
        hold->Wait();
        return Error();
      };
    }
    EpochFilter first =
        r.inArbiter ? QuickFilter("first.filter") : FuncFilter("first.filter", [entered, hold](const Context&) {
          entered->Open();
          hold->Wait();
          return Result<FilterDecision>{FilterDecision(), Error()};
        });
    CancelableContext host = WithCancel(Context::Background());
    auto c = NewCoordinator(arbiter, r.bound, host.context);
    ASSERT_NE(c, nullptr);

    const EvidenceBatch batch = HelloBatch();
    const EpochFilter later = QuickFilter("queued.filter");
    const int64_t behind = r.bound + 1;
    std::future<Error> running;
    std::vector<std::future<Error>> queued(static_cast<size_t>(behind));
    LetGo letGo{hold, c};

    running = std::async(std::launch::async, [&] { return c->Submit(Context::Background(), batch, {first}); });
    entered->Wait();
    // The first Submit may have waited for the worker to start.
    const int64_t roomWaitsBefore = Look(*c).roomWaits;
    // The queue fills behind it, and one more epoch waits for room: with the
    // worker held, neither changes until the host context ends.
    for (auto& q : queued) {
      q = std::async(std::launch::async, [&] { return c->Submit(Context::Background(), batch, {later}); });
    }
    ASSERT_TRUE(LookUntil(*c, [&](const CoordinatorSeen& seen) {
      return seen.queued == static_cast<size_t>(r.bound) && seen.roomWaits > roomWaitsBefore;
    })) << "the queue did not fill with one more epoch waiting for room";
    host.cancel();
    hold->Open();

    ASSERT_EQ(running.wait_for(seconds(10)), std::future_status::ready);
    Error runningErr = running.get();
    if (r.inArbiter) {
      EXPECT_FALSE(runningErr) << "an epoch evaluated to its end: " << runningErr.Message();
    } else {
      EXPECT_EQ(runningErr, ErrCanceled) << runningErr.Message();
    }
    // The queued ones get the host context's error; the one that waited for
    // room never entered the queue and is turned away as closed.
    int64_t canceled = 0, closed = 0;
    for (std::future<Error>& q : queued) {
      ASSERT_EQ(q.wait_for(seconds(10)), std::future_status::ready) << "a queued Submit was not answered";
      Error err = q.get();
      if (err == ErrCanceled) {
        ++canceled;
      } else if (err == ErrSubmitRejectedClosed) {
        ++closed;
      } else {
        ADD_FAILURE() << "a queued epoch was answered: " << err.Message();
      }
    }
    EXPECT_EQ(canceled, r.bound) << "queued epochs answered with the host context's error";
    EXPECT_EQ(closed, 1) << "epochs that waited for room turned away as closed";
    EXPECT_EQ(arbiter->calls, r.inArbiter ? 1 : 0) << "a queued epoch was evaluated";
    // An epoch submitted after the end is the one turned away.
    EXPECT_EQ(c->Submit(Context::Background(), HelloBatch(), {QuickFilter("late.filter")}), ErrSubmitRejectedClosed);
    EXPECT_FALSE(c->Close());
  }
}

}  // namespace
}  // namespace tidelock
