#include "tidelock/internal/threads.h"

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace tidelock::internal {
namespace {

std::atomic<bool> startsFail{false};
std::atomic<void (*)()> taskDropped{nullptr};

// Written only in a child's fork handler, when the forking thread is the
// only one, and published by the store of the generation.
std::atomic<uint64_t> generation{0};
// forkers[g - 1]: the thread that forked generation g's process, the one
// that lives on in it.
std::vector<std::thread::id>* forkers = nullptr;

void countFork() {
  if (forkers == nullptr) forkers = new std::vector<std::thread::id>;
  forkers->push_back(std::this_thread::get_id());
  generation.store(forkers->size(), std::memory_order_release);
}

}  // namespace

uint64_t ForkGeneration() {
  static const bool counting = [] {
    OnFork(nullptr, nullptr, &countFork);
    return true;
  }();
  (void)counting;
  return generation.load(std::memory_order_acquire);
}

bool AliveSince(std::thread::id t, uint64_t since) {
  const uint64_t now = ForkGeneration();
  for (uint64_t g = since + 1; g <= now; ++g) {
    if ((*forkers)[g - 1] != t) return false;
  }
  return true;
}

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
