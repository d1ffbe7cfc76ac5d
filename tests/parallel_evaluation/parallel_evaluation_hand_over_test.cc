// With a queue bound of 0 the queue is a hand-over: an epoch enters it only
// as the waiting worker takes it. A second Submit that comes while the
// worker has woken to the first epoch but not yet taken it must wait for
// the worker, not queue behind the first. The worker is held at that very
// point, so the second Submit meets the hand-over in flight on every run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>

#include "tests/support/coordinator_state.h"
#include "tests/support/evaluation.h"
#include "tests/support/gate.h"
#include "tidelock/context.h"
#include "tidelock/parallel_evaluation.h"
#include "tidelock/parallel_evaluation_internal.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {
namespace {

using std::chrono::seconds;
using Seen = testsupport::CoordinatorSeen;
using testsupport::CountingArbiter;
using testsupport::Gate;
using testsupport::GatedFilter;
using testsupport::HelloBatch;
using testsupport::Look;
using testsupport::LookUntil;
using testsupport::NewCoordinator;
using testsupport::OpenOnExit;
using testsupport::QuickFilter;

TEST(GateCoordinatorHandOver, ASecondSubmitWaitsWhileTheWaitingWorkerHasNotTakenTheFirst) {
  auto arbiter = std::make_shared<CountingArbiter>();
  auto c = NewCoordinator(arbiter, 0);
  ASSERT_NE(c, nullptr);
  const std::shared_ptr<internal::CoordinatorState> state = internal::TestPeer::State(*c).state;
  internal::CoordinatorState& s = *state;
  // The worker starts with the first Submit.
  ASSERT_FALSE(c->Submit(Context::Background(), HelloBatch(), {QuickFilter("start.filter")}));

  // The worker stops once, when it wakes to the first epoch, until letTake opens.
  auto atHandOver = std::make_shared<std::promise<void>>();
  auto letTake = std::make_shared<Gate>();
  auto held = std::make_shared<std::atomic<bool>>(false);
  {
    internal::MutexLock lock(s.mu);
    s.wokenHook = [atHandOver, letTake, held] {
      if (held->exchange(true)) return;
      atHandOver->set_value();
      letTake->Wait();
    };
  }
  // The first epoch's filter holds the worker while it evaluates.
  auto firstEntered = std::make_shared<std::promise<void>>();
  auto firstRelease = std::make_shared<Gate>();
  EpochFilter first = GatedFilter("first.filter", firstEntered, firstRelease);

  // The worker is parked, waiting for a job.
  ASSERT_TRUE(LookUntil(*c, [](const Seen& seen) { return seen.workerWaiting && seen.queued == 0; }));
  const int64_t roomWaitsBefore = Look(*c).roomWaits;  // the first Submit may have waited for the start

  std::future<Error> firstSubmit, secondSubmit;
  // Whatever a check below finds, the submitters are let go before their
  // futures wait for them.
  OpenOnExit openOnExit({letTake, firstRelease});

  firstSubmit = std::async(std::launch::async, [&] { return c->Submit(Context::Background(), HelloBatch(), {first}); });
  ASSERT_EQ(atHandOver->get_future().wait_for(seconds(10)), std::future_status::ready)
      << "the worker did not wake to the first epoch";
  const Seen handingOver = Look(*c);
  EXPECT_TRUE(handingOver.workerWaiting);
  EXPECT_EQ(handingOver.queued, 1u) << "the first epoch is handed over, not yet taken";
  EXPECT_EQ(handingOver.roomWaits, roomWaitsBefore) << "the first epoch found the worker waiting";

  // The second Submit finds the first still in the hand-over: it must wait
  // for room. Queuing is the fault; either way it shows in the state.
  secondSubmit = std::async(std::launch::async, [&] {
    return c->Submit(Context::Background(), HelloBatch(), {QuickFilter("second.filter")});
  });
  const std::optional<Seen> checked = LookUntil(
      *c, [&](const Seen& seen) { return seen.roomWaits > handingOver.roomWaits || seen.queued > handingOver.queued; });
  ASSERT_TRUE(checked) << "the second Submit neither queued nor waited";
  EXPECT_EQ(checked->queued, 1u) << "the second epoch queued behind one the waiting worker had not taken";
  EXPECT_GT(checked->roomWaits, handingOver.roomWaits) << "the second Submit did not wait for the worker";

  // The worker takes the first epoch and evaluates it; the second still waits outside the queue.
  letTake->Open();
  ASSERT_EQ(firstEntered->get_future().wait_for(seconds(10)), std::future_status::ready)
      << "the worker did not take the first epoch";
  const Seen taken = Look(*c);
  EXPECT_FALSE(taken.workerWaiting);
  EXPECT_EQ(taken.queued, 0u) << "an epoch waits in the queue while the worker evaluates another";
  EXPECT_EQ(secondSubmit.wait_for(seconds(0)), std::future_status::timeout) << "the second Submit returned early";

  // Once the first is answered, the worker takes the second.
  firstRelease->Open();
  ASSERT_EQ(firstSubmit.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_FALSE(firstSubmit.get());
  ASSERT_EQ(secondSubmit.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_FALSE(secondSubmit.get());
  EXPECT_EQ(arbiter->calls, 3);
  EXPECT_FALSE(c->Close());
}

}  // namespace
}  // namespace tidelock
