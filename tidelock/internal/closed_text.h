// The common base of the library's closed text sets (kinds, states, modes).
// Not part of the public API; the public headers that declare a set include it.
#ifndef TIDELOCK_INTERNAL_CLOSED_TEXT_H_
#define TIDELOCK_INTERNAL_CLOSED_TEXT_H_

#include <compare>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace tidelock::internal {

// Every closed text set is declared the same way:
//
//   // What the client has seen of a stream.
//   class CommitState : public internal::ClosedText<CommitState> {
//    public:
//     // Every member, in order. Constant data, so safe to read from any
//     // static initializer or thread.
//     static constexpr std::string_view kMembers[] = {"transport_uncommitted", "stream_open", ...};
//     static const CommitState kTransportUncommitted;  // one per member, same order
//     static const CommitState kStreamOpen;
//
//     CommitState() = default;
//     explicit CommitState(std::string value) : ClosedText(std::move(value)) {}
//     // Only a set with a refusal text of its own: "tidelock: unknown commit state: " and the value.
//     [[nodiscard]] Error Validate() const;
//   };
//
//   inline const CommitState CommitState::kTransportUncommitted{"transport_uncommitted"};
//
// and tests membership with IsMember below; Validate, in the component's
// .cc, is one line: IsMember(*this) ? Error() : the set's refusal.
//
// Storage and comparisons shared by the closed text sets. A value outside
// its set can be held, so that it can be refused.
//
// Values are copied with every event, so the text is kept in place: every
// member of every set fits, and copying one never allocates. Only a longer
// text, which no set holds, goes to the heap.
template <class Derived>
class ClosedText {
 public:
  std::string String() const { return std::string(View()); }

  // Texts in place are zero-padded, so two are equal exactly when their
  // whole buffers are: a fixed-size compare, with no length-dependent loop.
  [[gnu::always_inline]] friend bool operator==(const Derived& a, const Derived& b) {
    if (a.spilled_ == nullptr && b.spilled_ == nullptr) return SameInPlace(a.inPlace_, b.inPlace_);
    return SameSpilled(a, b);
  }
  friend auto operator<=>(const Derived& a, const Derived& b) { return a.View() <=> b.View(); }
  bool operator==(std::string_view text) const { return View() == text; }

  ClosedText(const ClosedText& other)
      : inPlace_(other.inPlace_), spilled_(other.spilled_ == nullptr ? nullptr : new std::string(*other.spilled_)) {}
  ClosedText& operator=(const ClosedText& other) {
    if (this != &other) {
      std::string* copy = other.spilled_ == nullptr ? nullptr : new std::string(*other.spilled_);
      delete spilled_;
      spilled_ = copy;
      inPlace_ = other.inPlace_;
    }
    return *this;
  }
  ClosedText(ClosedText&& other) noexcept
      : inPlace_(other.inPlace_), spilled_(std::exchange(other.spilled_, nullptr)) {}
  ClosedText& operator=(ClosedText&& other) noexcept {
    if (this != &other) {
      delete spilled_;
      spilled_ = std::exchange(other.spilled_, nullptr);
      inPlace_ = other.inPlace_;
    }
    return *this;
  }
  // Writes nothing for a text in place: the sets' constants are destroyed at
  // exit while threads still running (a late filter) may read them.
  ~ClosedText() {
    if (spilled_ != nullptr) delete spilled_;
  }

 protected:
  ClosedText() = default;
  explicit ClosedText(std::string_view value) {
    if (value.size() <= kInPlace) {
      if (!value.empty()) std::memcpy(inPlace_.text, value.data(), value.size());
      inPlace_.size = static_cast<uint8_t>(value.size());
    } else {
      spilled_ = new std::string(value);
    }
  }

 private:
  static constexpr size_t kInPlace = 31;
  // An array in a struct, so that the defaulted copies take it whole; the
  // unused bytes stay zero, so equal texts have equal buffers.
  struct InPlace {
    char text[kInPlace] = {};
    uint8_t size = 0;  // of the text in place; 0 while spilled
  };
  static_assert(sizeof(InPlace) == kInPlace + 1, "no padding between the text and its size");

  // Four word compares, where a memcmp call would cost more than the
  // compare itself. Texts of a set mostly differ in their first eight bytes,
  // so that word alone settles most unequal pairs.
  static uint64_t Word(const InPlace& p, size_t i) {
    uint64_t w;
    std::memcpy(&w, reinterpret_cast<const char*>(&p) + i * sizeof w, sizeof w);
    return w;
  }
  static bool SameInPlace(const InPlace& a, const InPlace& b) {
    static_assert(sizeof(InPlace) == 4 * sizeof(uint64_t));
    if (Word(a, 0) != Word(b, 0)) return false;
    return ((Word(a, 1) ^ Word(b, 1)) | (Word(a, 2) ^ Word(b, 2)) | (Word(a, 3) ^ Word(b, 3))) == 0;
  }

  // Out of line, so that the common case above stays small enough to inline.
  [[gnu::noinline]] static bool SameSpilled(const ClosedText& a, const ClosedText& b) { return a.View() == b.View(); }

  std::string_view View() const {
    return spilled_ != nullptr ? std::string_view(*spilled_) : std::string_view(inPlace_.text, inPlace_.size);
  }

  InPlace inPlace_{};
  std::string* spilled_ = nullptr;  // owned; a text longer than kInPlace
};

// Whether value is one of its set's kMembers.
template <class Set>
bool IsMember(const Set& value) {
  for (std::string_view member : Set::kMembers) {
    if (value == member) return true;
  }
  return false;
}

}  // namespace tidelock::internal

#endif  // TIDELOCK_INTERNAL_CLOSED_TEXT_H_
