// The common base of the library's closed text sets (kinds, states, modes).
#ifndef TIDELOCK_INTERNAL_CLOSED_TEXT_H_
#define TIDELOCK_INTERNAL_CLOSED_TEXT_H_

#include <compare>
#include <string>
#include <string_view>
#include <utility>

namespace tidelock::internal {

// Storage and comparisons shared by the closed text sets below. A value
// outside its set can be held, so that it can be refused.
template <class Derived>
class ClosedText {
 public:
  std::string String() const { return value_; }

  friend bool operator==(const Derived& a, const Derived& b) { return a.value_ == b.value_; }
  friend auto operator<=>(const Derived& a, const Derived& b) { return a.value_ <=> b.value_; }
  bool operator==(std::string_view text) const { return value_ == text; }

 protected:
  ClosedText() = default;
  explicit ClosedText(std::string value) : value_(std::move(value)) {}

 private:
  std::string value_;
};

}  // namespace tidelock::internal

#endif  // TIDELOCK_INTERNAL_CLOSED_TEXT_H_
