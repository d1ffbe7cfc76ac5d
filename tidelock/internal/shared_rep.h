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

namespace tidelock::internal {

template <class R>
class SharedRep {
 public:
  SharedRep() = default;
  // Implicit, so that `value.rep_ = std::move(rep)` fills a value as a plain Rep would.
  SharedRep(R rep) : block_(std::make_shared<Block>(std::move(rep))) {}  // NOLINT(google-explicit-constructor)

  // Fields filled in place, for constructors that run once per streamed chunk.
  template <class Fill>
  static SharedRep Build(Fill&& fill) {
    SharedRep out;
    out.block_ = std::make_shared<Block>();
    fill(out.block_->rep);
    return out;
  }

  const R& operator*() const { return block_ ? block_->rep : Empty(); }
  const R* operator->() const { return &**this; }

  // The fields for writing: a value shared with copies is first given its
  // own, so the copies keep what they held.
  R& Mutable() {
    if (!block_ || block_.use_count() > 1) block_ = std::make_shared<Block>(**this);
    block_->valid.store(false, std::memory_order_relaxed);
    return block_->rep;
  }

  // Runs check(fields) unless it has already passed for these fields; a
  // failure is never remembered, so its error is built afresh each time.
  template <class Check>
  Error ValidateOnce(Check&& check) const {
    if (!block_) return check(Empty());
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
  struct Block {
    Block() = default;
    explicit Block(R r) : rep(std::move(r)) {}
    R rep;
    std::atomic<bool> valid{false};
  };

  static const R& Empty() {
    static const R empty{};
    return empty;
  }

  std::shared_ptr<Block> block_;
};

// How the accessors reach the fields of either kind of value.
template <class R>
R& MutableRep(R& rep) {
  return rep;
}
template <class R>
R& MutableRep(SharedRep<R>& rep) {
  return rep.Mutable();
}
template <class R>
const R& ConstRep(const R& rep) {
  return rep;
}
template <class R>
const R& ConstRep(const SharedRep<R>& rep) {
  return *rep;
}

}  // namespace tidelock::internal

#endif  // TIDELOCK_INTERNAL_SHARED_REP_H_
