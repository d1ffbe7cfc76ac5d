// A first-in first-out list over one reused buffer. A deque gives its blocks
// back as it drains and takes new ones as it fills, and a tail's pending
// list drains to empty on every release. Not part of the public API.
#ifndef TIDELOCK_INTERNAL_RING_H_
#define TIDELOCK_INTERNAL_RING_H_

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace tidelock::internal {

template <class T>
class Ring {
 public:
  template <class R, class V>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = V*;
    using reference = V&;

    Iter() = default;
    Iter(R* ring, size_t i) : ring_(ring), i_(i) {}
    reference operator*() const { return (*ring_)[i_]; }
    pointer operator->() const { return &(*ring_)[i_]; }
    Iter& operator++() {
      ++i_;
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++i_;
      return old;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }

   private:
    R* ring_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = Iter<Ring, T>;
  using const_iterator = Iter<const Ring, const T>;

  Ring() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  const T& operator[](size_t i) const { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  void push_back(T value) { emplace_back() = std::move(value); }
  // The next slot: a default T, or one that Reset() left.
  T& emplace_back() {
    if (size_ == slots_.size()) grow();
    return (*this)[size_++];
  }
  // The slot is reset, so that what it held is released now; a type can
  // say how with a member `Reset()`, when the next emplace_back's caller
  // sets every field anyway.
  void pop_front() {
    if constexpr (requires(T & t) { t.Reset(); }) {
      slots_[head_].Reset();
    } else {
      slots_[head_] = T{};
    }
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
  }
  void clear() {
    while (!empty()) pop_front();
    head_ = 0;
  }

  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  // Capacities are powers of two, so an index wraps with a mask.
  void grow() {
    std::vector<T> next(slots_.empty() ? 8 : slots_.size() * 2);
    for (size_t i = 0; i < size_; ++i) next[i] = std::move((*this)[i]);
    slots_ = std::move(next);
    head_ = 0;
  }

  std::vector<T> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace tidelock::internal

#endif  // TIDELOCK_INTERNAL_RING_H_
