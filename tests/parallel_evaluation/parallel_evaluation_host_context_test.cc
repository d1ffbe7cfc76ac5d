// The end of the host context closes the coordinator: an epoch that was
// still waiting in the queue is answered with the host context's error, the
// one the host ended it with, and not turned away as "closed".
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/evaluation.h"
#include "tests/support/gate.h"
#include "tidelock/context.h"
#include "tidelock/parallel_evaluation.h"

namespace tidelock {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::CountingArbiter;
using testsupport::FuncFilter;
using testsupport::Gate;
using testsupport::HelloBatch;
using testsupport::NewCoordinator;
using testsupport::QuickFilter;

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

    auto running =
        std::async(std::launch::async, [&] { return c->Submit(Context::Background(), HelloBatch(), {first}); });
    entered->Wait();
    // The queue fills behind it, and one more epoch waits for room.
    const int64_t behind = r.bound + 1;
    std::vector<Gate> submitting(static_cast<size_t>(behind));
    std::vector<std::future<Error>> queued(static_cast<size_t>(behind));
    for (size_t i = 0; i < queued.size(); ++i) {
      queued[i] = std::async(std::launch::async, [&, i] {
        submitting[i].Open();
        return c->Submit(Context::Background(), HelloBatch(), {QuickFilter("queued.filter")});
      });
    }
    for (Gate& g : submitting) g.Wait();
    // Nothing outside the coordinator tells when an epoch is in the queue or
    // waiting for room, so allow a moment for it. What each is answered is
    // checked below.
    std::this_thread::sleep_for(milliseconds(100));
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
