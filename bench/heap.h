// The heap's figures the benchmarks report: what an object's destruction
// gives back to the allocator.
#ifndef TIDELOCK_BENCH_HEAP_H_
#define TIDELOCK_BENCH_HEAP_H_

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>
#include <memory>
#include <thread>

namespace tidelock::bench {

// Bytes the allocator has handed out and not had back, process-wide.
inline int64_t HeapInUse() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  const struct mallinfo2 info = mallinfo2();
  // Large blocks are mapped apart from the arenas and counted on their own.
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
#else
  return -1;
#endif
}

// Drops `owner`'s reference on a thread of its own and waits for that thread
// to end. Blocks freed on a thread may stay with it for reuse (the library's
// per-thread free blocks, the C library's own cache) and still count as in
// use; a thread's end gives them all back, so the heap's figures afterwards
// see everything the destruction freed.
template <class T>
void DestroyOnOwnThread(std::shared_ptr<T>& owner) {
  std::thread([&owner] { owner.reset(); }).join();
}

// What destroying `owner`'s object gives back to the heap.
template <class T>
int64_t BytesFreedByDestroying(std::shared_ptr<T>& owner) {
  const int64_t before = HeapInUse();
  DestroyOnOwnThread(owner);
  return before - HeapInUse();
}

}  // namespace tidelock::bench

#endif  // TIDELOCK_BENCH_HEAP_H_
