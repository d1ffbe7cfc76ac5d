// Lets a component's constructors fill a value's private fields once their
// checks have passed. Not part of the public API.
#ifndef TIDELOCK_INTERNAL_VALUE_ACCESS_H_
#define TIDELOCK_INTERNAL_VALUE_ACCESS_H_

#include <type_traits>
#include <utility>

#include "tidelock/error.h"
#include "tidelock/internal/shared_rep.h"

namespace tidelock::internal {

// Befriended by the value classes whose constructors use it.
struct ValueAccess {
  template <class T>
  static T Make(typename T::Rep rep) {
    T value;
    value.rep_ = std::move(rep);
    return value;
  }
  // For a value with shared fields whose constructor has made every check
  // Validate makes: fill(rep) writes the fields in place.
  template <class T, class Fill>
  static T BuildValid(Fill&& fill) {
    T value;
    value.rep_ = decltype(value.rep_)::Build(std::forward<Fill>(fill));
    value.rep_.MarkValid();
    return value;
  }
  // For a value with checked fields whose constructor has made every check
  // of its kind.
  template <class T>
  static T MakeChecked(typename T::Rep rep) {
    T value;
    value.rep_ = std::move(rep);
    value.rep_.MarkChecked();
    return value;
  }
  template <class T>
  static bool Checked(const T& value) {
    return value.rep_.Checked();
  }
  // Writes source's fields into value as fields of its own, in the buffers
  // value already has.
  template <class T, class S>
  static void MakeOwnCopy(T& value, const S& source) {
    T::makeOwnCopy(value, source);
  }
  // A value's fields, for reading. Fields shared with copies, or with a
  // check remembered, are reached only so, whatever the value's constness:
  // other threads may be reading them.
  template <class T>
  static const typename T::Rep& Rep(const T& value) {
    return ConstRep(value.rep_);
  }
  // The fields of a value or engine object that holds them plainly, shared
  // with nothing, for its own code to fill.
  template <class T>
  requires(!std::is_const_v<T> && std::is_same_v<decltype(T::rep_), typename T::Rep>) static
      typename T::Rep& Rep(T& value) {
    return value.rep_;
  }
  // Declared only, for RepOf: this friend names T::Rep, the alias does not.
  template <class T>
  static typename T::Rep* RepPointer();
  // The type of a value's or engine object's fields, for library code that
  // names it (a member pointer, a helper's parameter): Rep types are private.
  template <class T>
  using RepOf = std::remove_pointer_t<decltype(RepPointer<T>())>;
};

// The value when its own Validate passes; else the empty value and the error.
template <class T>
Result<T> Validated(T value) {
  if (Error err = value.Validate()) return {T{}, err};
  return {std::move(value), Error()};
}

}  // namespace tidelock::internal

#endif  // TIDELOCK_INTERNAL_VALUE_ACCESS_H_
