// An allocator that keeps a few freed blocks of each type per thread for
// the next allocation of that type. A stream makes and drops its events an
// epoch at a time; the general allocator keeps only a handful of blocks of a
// size at hand, and bursts past that cost more than the events' own work.
// With the TIDELOCK_RECYCLE_BLOCKS build option off, and always under
// AddressSanitizer (so that a use after free is still caught) and
// ThreadSanitizer (which would join a block's lives into one object: a mutex
// that guarded a parent context in one life and a child in the next makes a
// lock-order inversion that no run can have), every block goes straight back
// to the general allocator. Not part of the public API.
#ifndef TIDELOCK_INTERNAL_RECYCLING_ALLOCATOR_H_
#define TIDELOCK_INTERNAL_RECYCLING_ALLOCATOR_H_

#include <cstddef>
#include <new>

// The build defines TIDELOCK_RECYCLE_BLOCKS for the library and everything
// that links it, so that every unit agrees; the two sanitizers override it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TIDELOCK_INTERNAL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TIDELOCK_INTERNAL_SANITIZED 1
#endif
#endif
#if defined(TIDELOCK_INTERNAL_SANITIZED)
#undef TIDELOCK_RECYCLE_BLOCKS
#define TIDELOCK_RECYCLE_BLOCKS 0
#elif !defined(TIDELOCK_RECYCLE_BLOCKS)
#define TIDELOCK_RECYCLE_BLOCKS 1
#endif

namespace tidelock::internal {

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
  }

  // How many blocks this thread keeps now.
  static size_t KeptHere() { return local_.count; }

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
