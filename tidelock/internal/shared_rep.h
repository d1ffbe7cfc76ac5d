// An immutable value's fields held once and shared by its copies. Values
// such as events are copied into every batch they join and handed to filter
// threads; sharing makes a copy a reference count, and lets a check that
// passed once be remembered for every copy. Not part of the public API.
#ifndef TIDELOCK_INTERNAL_SHARED_REP_H_
#define TIDELOCK_INTERNAL_SHARED_REP_H_

#include <atomic>
#include <memory>
#include <utility>

#include "tidelock/error.h"
#include "tidelock/internal/recycling_allocator.h"
#include "tidelock/internal/test_peer_fwd.h"

namespace tidelock::internal {

// The fields of a value that has none of its own yet.
template <class R>
const R& EmptyRep() {
  // Never destroyed: threads still running at exit may read an empty value.
  static const R& empty = *new R{};
  return empty;
}

template <class R>
class SharedRep {
 public:
  SharedRep() = default;
  // Implicit, so that `value.rep_ = std::move(rep)` fills a value as a plain Rep would.
  SharedRep(R rep) : block_(MakeBlock(std::move(rep))) {}  // NOLINT(google-explicit-constructor)

  // Fields filled in place, for constructors that run once per streamed chunk.
  template <class Fill>
  static SharedRep Build(Fill&& fill) {
    SharedRep out;
    out.block_ = MakeBlock();
    fill(out.block_->rep);
    return out;
  }

  // The only way in for the library: a block may be read by any number of
  // threads at once, so once shared it is never written.
  const R& operator*() const { return block_ ? block_->rep : EmptyRep<R>(); }
  const R* operator->() const { return &**this; }

  // Runs check(fields) unless it has already passed for these fields; a
  // failure is never remembered, so its error is built afresh each time.
  template <class Check>
  Error ValidateOnce(Check&& check) const {
    if (!block_) return check(EmptyRep<R>());
    if (block_->valid.load(std::memory_order_acquire)) return Error();
    Error err = check(block_->rep);
    if (!err) block_->valid.store(true, std::memory_order_release);
    return err;
  }

  // Whether a check of these fields has passed, for callers that can skip
  // even the call to it.
  bool KnownValid() const { return block_ && block_->valid.load(std::memory_order_acquire); }

  // For constructors whose own checks are the whole of the value's check.
  void MarkValid() const {
    if (block_) block_->valid.store(true, std::memory_order_release);
  }

 private:
  friend class TestWrites;

  // The fields for writing, for the in-library suites: this value is first
  // given a block of its own, so the copies keep what they held.
  R& CopyForWrite() {
    if (!block_ || block_.use_count() > 1) block_ = MakeBlock(**this);
    block_->valid.store(false, std::memory_order_relaxed);
    return block_->rep;
  }

  struct Block {
    Block() = default;
    explicit Block(R r) : rep(std::move(r)) {}
    R rep;
    std::atomic<bool> valid{false};
  };

  template <class... Args>
  static std::shared_ptr<Block> MakeBlock(Args&&... args) {
    return std::allocate_shared<Block>(RecyclingAllocator<Block>(), std::forward<Args>(args)...);
  }

  std::shared_ptr<Block> block_;
};

// A value's own fields and whether a check of them has passed, for a value
// that is checked once where it is made and read many times after. A move
// leaves the empty value behind, unchecked: a moved-from value must not pass
// for one whose check holds.
template <class R>
class CheckedRep {
 public:
  CheckedRep() = default;
  // Implicit, so that `value.rep_ = std::move(rep)` fills a value as a plain Rep would.
  CheckedRep(R rep) : rep_(std::move(rep)) {}  // NOLINT(google-explicit-constructor)
  CheckedRep(const CheckedRep&) = default;
  CheckedRep& operator=(const CheckedRep&) = default;
  CheckedRep(CheckedRep&& o) noexcept : rep_(std::exchange(o.rep_, R{})), checked_(std::exchange(o.checked_, false)) {}
  CheckedRep& operator=(CheckedRep&& o) noexcept {
    if (this != &o) {
      rep_ = std::exchange(o.rep_, R{});
      checked_ = std::exchange(o.checked_, false);
    }
    return *this;
  }
  ~CheckedRep() = default;

  const R& operator*() const { return rep_; }
  const R* operator->() const { return &rep_; }
  bool Checked() const { return checked_; }
  void MarkChecked() { checked_ = true; }

 private:
  friend class TestWrites;

  // Writing the fields, which only the in-library suites do, forgets the check.
  R& Mutable() {
    checked_ = false;
    return rep_;
  }

  R rep_{};
  bool checked_ = false;
};

// How readers reach the fields of any kind of value.
template <class R>
const R& ConstRep(const CheckedRep<R>& rep) {
  return *rep;
}
template <class R>
const R& ConstRep(const R& rep) {
  return rep;
}
template <class R>
const R& ConstRep(const SharedRep<R>& rep) {
  return *rep;
}

// How the in-library suites (through TestPeer, and nothing else) write a
// made value's fields: a shared block is copied first, a check is forgotten.
class TestWrites {
  friend struct TestPeer;

  template <class R>
  static R& Rep(R& rep) {
    return rep;
  }
  template <class R>
  static R& Rep(SharedRep<R>& rep) {
    return rep.CopyForWrite();
  }
  template <class R>
  static R& Rep(CheckedRep<R>& rep) {
    return rep.Mutable();
  }
};

}  // namespace tidelock::internal

#endif  // TIDELOCK_INTERNAL_SHARED_REP_H_
