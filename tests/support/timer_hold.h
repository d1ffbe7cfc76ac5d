// The contexts' timer thread, held in a callback of a deadline of its own
// until a gate opens: meanwhile no other deadline can fire, so a test can add
// deadlines and register on them before any of them can end, however slow
// the machine.
#ifndef TIDELOCK_TESTS_SUPPORT_TIMER_HOLD_H_
#define TIDELOCK_TESTS_SUPPORT_TIMER_HOLD_H_

#include <chrono>
#include <mutex>
#include <thread>

#include "tests/support/gate.h"
#include "tidelock/context.h"

namespace tidelock::testsupport {

// Open the release gate before a hold goes: its registration waits for the
// callback that holds the timer.
struct TimerHold {
  Gate entered;
  bool ranHere = false;
  CancelableContext holder;
  Context::Registration registration;
};

// True once the timer thread waits on release in hold's callback; false when
// it did not get there within 30 s, or every try ended too soon. A deadline
// that ended before its callback was registered runs the callback on this
// thread, holding nothing, so each try waits twice as long as the last.
inline bool HoldTimer(TimerHold& hold, Gate& release) {
  const std::thread::id self = std::this_thread::get_id();
  for (std::chrono::milliseconds wait(1); wait <= std::chrono::milliseconds(4096); wait *= 2) {
    hold.ranHere = false;
    hold.holder = WithTimeout(Context::Background(), wait);
    hold.registration = hold.holder.context.OnDone([&hold, &release, self] {
      if (std::this_thread::get_id() == self) {
        hold.ranHere = true;
        return;
      }
      hold.entered.Open();
      release.Wait();
    });
    if (hold.ranHere) continue;
    std::unique_lock<std::mutex> lock(hold.entered.mu);
    return hold.entered.cv.wait_for(lock, std::chrono::seconds(30), [&hold] { return hold.entered.open; });
  }
  return false;
}

}  // namespace tidelock::testsupport

#endif  // TIDELOCK_TESTS_SUPPORT_TIMER_HOLD_H_
