// Access to private state for the in-library suites. Every value class and
// engine object keeps its fields in one aggregate `Rep` held as `rep_` and
// befriends TestPeer.
#ifndef TIDELOCK_TEST_PEER_TEST_H_
#define TIDELOCK_TEST_PEER_TEST_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

// The engines' Reps, which State hands out, and the contexts' timer.
#include "tidelock/commit_boundary_internal.h"
#include "tidelock/context_internal.h"
#include "tidelock/evidence_tail_internal.h"
#include "tidelock/internal/callback_runner.h"
#include "tidelock/internal/shared_rep.h"
#include "tidelock/internal/task_pool.h"
#include "tidelock/internal/test_peer_fwd.h"
#include "tidelock/internal/threads.h"
#include "tidelock/stream_release_internal.h"

namespace tidelock::internal {

struct TestPeer {
  // Assembles a value field by field, bypassing its constructors.
  template <class T>
  static T Forge(typename T::Rep rep) {
    T value;
    value.rep_ = std::move(rep);
    return value;
  }
  template <class T>
  static typename T::Rep& Rep(T& value) {
    return TestWrites::Rep(value.rep_);
  }
  template <class T>
  static const typename T::Rep& Rep(const T& value) {
    return ConstRep(value.rep_);
  }
  // Engine objects keep their fields the same way, or behind a pointer when
  // their Rep is defined in an internal header (the tail's).
  template <class T>
  static typename T::Rep& State(T& object) {
    return Deref(object.rep_);
  }
  template <class T>
  static const typename T::Rep& State(const T& object) {
    return Deref(object.rep_);
  }
  // The type of a value's or engine object's fields, which are private:
  // `TestPeer::RepOf<ResponseStart>& own = TestPeer::Rep(start);`.
  template <class T>
  static typename T::Rep* RepPointer();
  template <class T>
  using RepOf = std::remove_pointer_t<decltype(RepPointer<T>())>;
  // How many deadlines the contexts' timer holds, all contexts together.
  static size_t TimerEntries() { return timerEntryCount(); }
  static bool TimerAsleep() { return timerAsleep(); }
  // Contexts ended by a deadline whose callbacks wait for the runner.
  static size_t HandedOverContexts() { return handedOverCount(); }
  // The times a dropped registration waited for its running callback.
  static uint64_t RegistrationWaits() { return registrationWaitCount(); }
  // Lets every pending deadline up to `by` from now come at once.
  static void AdvanceDeadlineClock(Duration by, bool wakeTimer = true) { advanceDeadlineClock(by, wakeTimer); }
  // While set, every thread the library starts for itself fails to start,
  // as at a thread cap.
  static void FailThreadStarts(bool fail) { SetThreadStartsFail(fail); }
  // What a context's handles share, watched without keeping it.
  static std::weak_ptr<const void> Watch(const Context& ctx) { return ctx.state_; }
  // Runs hook on a pool or runner thread once it has dropped its task.
  static void OnTaskDropped(void (*hook)()) { SetTaskDroppedHook(hook); }
  // The callback runner's threads, and a pause that holds every queued
  // callback as if all its threads were blocked (in this process: a forked
  // child is not paused).
  static CallbackRunner::Counts CallbackRunnerCounts() { return CallbackRunner::Get().Counters(); }
  static void PauseCallbackRunner(bool paused) { CallbackRunner::Get().SetPaused(paused); }
  // A runner start failed while callbacks waited, and none was tried since.
  static bool CallbackRunnerStartFailed() { return CallbackRunner::Get().StartFailed(); }
  // Hands the runner items of the test's own, as the contexts hand it ends.
  static void PostToCallbackRunner(size_t count, std::function<void(size_t)> item) {
    CallbackRunner::Get().Post(count, std::move(item));
  }
  // While set, the runner's supervisor checks the work only at each
  // StepCallbackRunnerCheck, which returns once the thread that check adds,
  // if any, is counted (false when no supervisor runs).
  static void ManualCallbackRunnerChecks(bool manual) { CallbackRunner::Get().SetManualChecks(manual); }
  static bool StepCallbackRunnerCheck() { return CallbackRunner::Get().StepCheck(); }
  // The clock the runner's idle threads and its supervisor end by, moved
  // forward with no wait: the move returns once each idle one has looked at
  // it. Held, it moves only so.
  static void AdvanceCallbackRunnerIdleClock(Duration by) { CallbackRunner::Get().AdvanceIdleClock(by); }
  static void HoldCallbackRunnerIdleClock(bool held) { CallbackRunner::Get().HoldIdleClock(held); }

  // The filters' pool: its threads and the tasks waiting for one, and the
  // clock its idle threads end by, moved forward with no wait.
  static TaskPool::Counts PoolCounts() { return TaskPool::Get().Counters(); }
  static void AdvancePoolIdleClock(Duration by) { TaskPool::Get().AdvanceIdleClock(by); }
  // While held, that clock moves only by AdvancePoolIdleClock.
  static void HoldPoolIdleClock(bool held) { TaskPool::Get().HoldIdleClock(held); }
  // Runs hook on a pool thread whose idle time is up, before it looks
  // whether it was taken for a task meanwhile; nullptr for none.
  static void OnPoolIdleEnd(void (*hook)()) { TaskPool::Get().SetIdleEndHook(hook); }

 private:
  template <class R>
  static R& Deref(R& rep) {
    return rep;
  }
  template <class R>
  static R& Deref(std::unique_ptr<R>& rep) {
    return *rep;
  }
  template <class R>
  static const R& Deref(const std::unique_ptr<R>& rep) {
    return *rep;
  }
};

}  // namespace tidelock::internal

#endif  // TIDELOCK_TEST_PEER_TEST_H_
