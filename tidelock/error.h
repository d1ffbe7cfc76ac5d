// Error values and results: the library reports failures as values, never by throwing.
// An exception from host code that the library calls (a sink, canceller,
// filter, evaluator or arbiter) is caught there and becomes that call's
// failure; each of those interfaces says in its header what it becomes.
#ifndef TIDELOCK_ERROR_H_
#define TIDELOCK_ERROR_H_

#include <memory>
#include <string>
#include <string_view>

namespace tidelock {

// A cheap, immutable error handle. Default-constructed means "no error".
// Two errors are equal only when they are the same value (identity), so
// sentinels are compared with ==, and wrapped errors are matched with Is().
class Error {
 public:
  Error() = default;

  static Error New(std::string message);
  // A package-level error value (ErrX). It is never destroyed, so threads
  // still running as the process exits (a pending deadline, a filter that
  // returns late) may still copy and compare it. Each call makes a distinct
  // error: bind the result once, as `inline const Error& ErrX = ...`.
  static const Error& NewSentinel(std::string message);
  // The whole message is `message`; `inner` stays reachable through Is().
  static Error Wrap(std::string message, Error inner);

  explicit operator bool() const { return rep_ != nullptr; }
  // The text, or "" when there is no error.
  const std::string& Message() const;
  // The wrapped error, or no error.
  Error Unwrap() const;

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }
  friend bool operator!=(const Error& a, const Error& b) { return a.rep_ != b.rep_; }

 private:
  struct Record {
    std::string message;
    std::shared_ptr<const Record> inner;
  };
  explicit Error(std::shared_ptr<const Record> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Record> rep_;
};

// True when err is target or wraps it, at any depth.
bool Is(const Error& err, const Error& target);

// The result of a fallible operation: on error `value` is the empty value.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error error;
};

}  // namespace tidelock

#endif  // TIDELOCK_ERROR_H_
