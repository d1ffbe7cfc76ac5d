#include "tidelock/internal/threads.h"

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace tidelock::internal {
namespace {

std::atomic<bool> startsFail{false};
std::atomic<void (*)()> taskDropped{nullptr};

}  // namespace

bool StartDetachedThread(std::function<void()> body) {
  if (startsFail.load(std::memory_order_relaxed)) return false;
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void SetThreadStartsFail(bool fail) { startsFail.store(fail, std::memory_order_relaxed); }

void SetTaskDroppedHook(void (*hook)()) { taskDropped.store(hook, std::memory_order_release); }

void TaskDropped() {
  if (auto* hook = taskDropped.load(std::memory_order_acquire)) hook();
}

void OnFork(void (*prepare)(), void (*parent)(), void (*child)()) {
#if defined(__unix__) || defined(__APPLE__)
  (void)pthread_atfork(prepare, parent, child);
#else
  (void)prepare;
  (void)parent;
  (void)child;
#endif
}

}  // namespace tidelock::internal
