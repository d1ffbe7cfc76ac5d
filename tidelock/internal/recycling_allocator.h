// An allocator that keeps a few freed blocks of each type per thread for
// the next allocation of that type. A stream makes and drops its events an
// epoch at a time; the general allocator keeps only a handful of blocks of a
// size at hand, and bursts past that cost more than the events' own work.
// Under AddressSanitizer every block goes back to the general allocator, so
// that a use after free is still caught. Not part of the public API.
#ifndef TIDELOCK_INTERNAL_RECYCLING_ALLOCATOR_H_
#define TIDELOCK_INTERNAL_RECYCLING_ALLOCATOR_H_

#include <cstddef>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define TIDELOCK_RECYCLE_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TIDELOCK_RECYCLE_BLOCKS 0
#endif
#endif
#ifndef TIDELOCK_RECYCLE_BLOCKS
#define TIDELOCK_RECYCLE_BLOCKS 1
#endif

namespace tidelock::internal {

// Bytes this thread holds in its free blocks of every type, for figures of
// memory in use that the general allocator's own figures would miss.
inline thread_local constinit size_t parkedBlockBytes = 0;

// Blocks of one type freed on this thread, at most kKept of them: the memory
// a thread holds back is bounded by kKept blocks of each type it frees.
template <class T>
class FreeBlocks {
 public:
  static constexpr size_t kKept = 32;

  static void* Take() {
    List& list = local_;
    if (list.head == nullptr) return ::operator new(sizeof(T));
    Node* node = list.head;
    list.head = node->next;
    --list.count;
    parkedBlockBytes -= sizeof(T);
    return node;
  }

  static void Give(void* p) {
    List& list = local_;
    if (list.count >= kKept || list.closed || !Registered()) {
      ::operator delete(p);
      return;
    }
    Node* node = static_cast<Node*>(p);
    node->next = list.head;
    list.head = node;
    ++list.count;
    parkedBlockBytes += sizeof(T);
  }

 private:
  struct Node {
    Node* next;
  };
  static_assert(sizeof(T) >= sizeof(Node) && alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  // Trivially destructible, so it stays usable while the thread's other
  // objects are destroyed; the drain below empties and closes it.
  struct List {
    Node* head = nullptr;
    size_t count = 0;
    bool closed = false;
  };
  struct Drain {
    ~Drain() {
      List& list = local_;
      list.closed = true;
      while (list.head != nullptr) {
        Node* next = list.head->next;
        ::operator delete(list.head);
        list.head = next;
        parkedBlockBytes -= sizeof(T);
      }
      list.count = 0;
    }
  };

  // The drain is set up on the first block kept, so that a thread that keeps
  // none pays nothing at its end.
  static bool Registered() {
    thread_local Drain drain;
    (void)drain;
    return true;
  }

  static thread_local constinit List local_;
};

template <class T>
thread_local constinit typename FreeBlocks<T>::List FreeBlocks<T>::local_{};

template <class T>
struct RecyclingAllocator {
  using value_type = T;

  RecyclingAllocator() = default;
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U>&) {}  // NOLINT(google-explicit-constructor)

  T* allocate(size_t n) {
    if (!TIDELOCK_RECYCLE_BLOCKS || n != 1) return static_cast<T*>(::operator new(n * sizeof(T)));
    return static_cast<T*>(FreeBlocks<T>::Take());
  }
  void deallocate(T* p, size_t n) {
    if (!TIDELOCK_RECYCLE_BLOCKS || n != 1) {
      ::operator delete(p);
      return;
    }
    FreeBlocks<T>::Give(p);
  }

  template <class U>
  friend bool operator==(const RecyclingAllocator&, const RecyclingAllocator<U>&) {
    return true;
  }
};

}  // namespace tidelock::internal

#endif  // TIDELOCK_INTERNAL_RECYCLING_ALLOCATOR_H_
