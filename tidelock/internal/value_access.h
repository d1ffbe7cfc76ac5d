// Lets a component's constructors fill a value's private fields once their
// checks have passed. Not part of the public API.
#ifndef TIDELOCK_INTERNAL_VALUE_ACCESS_H_
#define TIDELOCK_INTERNAL_VALUE_ACCESS_H_

#include <utility>

#include "tidelock/error.h"

namespace tidelock::internal {

// Befriended by the value classes whose constructors use it.
struct ValueAccess {
  template <class T>
  static T Make(typename T::Rep rep) {
    T value;
    value.rep_ = std::move(rep);
    return value;
  }
  template <class T>
  static typename T::Rep& Rep(T& value) {
    return value.rep_;
  }
  template <class T>
  static const typename T::Rep& Rep(const T& value) {
    return value.rep_;
  }
};

// The value when its own Validate passes; else the empty value and the error.
template <class T>
Result<T> Validated(T value) {
  if (Error err = value.Validate()) return {T{}, err};
  return {std::move(value), Error()};
}

}  // namespace tidelock::internal

#endif  // TIDELOCK_INTERNAL_VALUE_ACCESS_H_
