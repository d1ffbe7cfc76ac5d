// The filters' pool at a thread cap during a burst: every pool thread is
// held in a task and no thread can start, for as long as a HeldPool lives.
#ifndef TIDELOCK_TESTS_SUPPORT_HELD_POOL_H_
#define TIDELOCK_TESTS_SUPPORT_HELD_POOL_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/gate.h"
#include "tidelock/internal/task_pool.h"
#include "tidelock/test_peer_test.h"

namespace tidelock::testsupport {

// Looks at the pool again until done(counts) holds; false once `bound` has
// passed, a bound for a hang and no measure of time.
template <class Pred>
bool PoolUntil(Pred done, std::chrono::seconds bound = std::chrono::seconds(30)) {
  return Eventually([&] { return done(internal::TestPeer::PoolCounts()); }, bound);
}

// Every live pool thread is idle and no task waits for one: what earlier
// tests left running has returned.
inline bool PoolQuiet() {
  return PoolUntil([](const internal::TaskPool::Counts& c) { return c.alive == c.idle && c.waiting == 0; });
}

// Holds at least `atLeast` pool threads (started where none is idle), then
// makes thread starts fail and holds every idle thread left, each in a task
// of its own behind a gate of its own. It first waits for the pool to be
// quiet, so that no thread comes free by itself while held.
class HeldPool {
 public:
  explicit HeldPool(int atLeast = 2) {
    EXPECT_TRUE(PoolQuiet()) << "pool threads of earlier tests never returned";
    for (int i = 0; i < atLeast; ++i) EXPECT_TRUE(hold()) << "no pool thread could be had";
    internal::TestPeer::FailThreadStarts(true);
    while (hold()) {
    }
    EXPECT_TRUE(PoolUntil([&](const internal::TaskPool::Counts&) { return entered_->load() == gates_.size(); }));
  }
  HeldPool(const HeldPool&) = delete;
  HeldPool& operator=(const HeldPool&) = delete;
  ~HeldPool() { Release(); }

  size_t Held() const { return gates_.size(); }
  // Lets the next held thread go: it returns from its task and takes a task
  // waiting for a thread, or idles.
  void ReleaseOne() {
    if (released_ < gates_.size()) gates_[released_++]->Open();
  }
  // Threads can start again and every held one goes; waits until their
  // tasks have returned.
  void Release() {
    internal::TestPeer::FailThreadStarts(false);
    while (released_ < gates_.size()) ReleaseOne();
    EXPECT_TRUE(PoolUntil([&](const internal::TaskPool::Counts&) { return returned_->load() == gates_.size(); }));
  }

 private:
  bool hold() {
    auto gate = std::make_shared<Gate>();
    const bool held = internal::TaskPool::Get().Run([gate, entered = entered_, returned = returned_] {
      ++*entered;
      gate->Wait();
      ++*returned;
    });
    if (held) gates_.push_back(std::move(gate));
    return held;
  }

  std::vector<std::shared_ptr<Gate>> gates_;
  size_t released_ = 0;
  std::shared_ptr<std::atomic<size_t>> entered_ = std::make_shared<std::atomic<size_t>>(0);
  std::shared_ptr<std::atomic<size_t>> returned_ = std::make_shared<std::atomic<size_t>>(0);
};

}  // namespace tidelock::testsupport

#endif  // TIDELOCK_TESTS_SUPPORT_HELD_POOL_H_
