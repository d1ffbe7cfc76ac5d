// Calls of host code (filters, evaluators, sinks, arbiters, cancellers):
// nothing a host throws leaves the library. Not part of the public API.
#ifndef TIDELOCK_INTERNAL_HOST_CALL_H_
#define TIDELOCK_INTERNAL_HOST_CALL_H_

#include <exception>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tidelock/error.h"

namespace tidelock::internal {

namespace host_call_detail {

template <class T>
struct Answer {
  using Type = Result<T>;
};
template <class T>
struct Answer<Result<T>> {
  using Type = Result<T>;
};
template <>
struct Answer<Error> {
  using Type = Error;
};

template <class R>
R Failed(Error err) {
  if constexpr (std::is_same_v<R, Error>) {
    return err;
  } else {
    return R{{}, std::move(err)};
  }
}

}  // namespace host_call_detail

// Runs call(), a call of host code, and gives its answer; when it throws, the
// answer is the error that thrown() makes for that call. A call that gives
// Error or Result<T> keeps that type; one that gives a plain T gives
// Result<T>. On a throw the value is the empty value.
//
// Whether the exception's text is kept is the call site's choice, visible in
// its signature:
//   - thrown() takes no argument: the text is dropped. This is the rule for a
//     filter, evaluator, sink or canceller: they see a stream's content, and
//     their errors reach terminal causes, logs and clients, which must never
//     carry content. Their texts name the call and, where it is a stable
//     token, the filter.
//   - thrown(std::optional<std::string_view> what) is given the text of a
//     std::exception, or nothing for anything else: only for the arbiter, whose error goes back
//     to the host that called Evaluate or Submit and reaches no client.
template <class Call, class Thrown>
auto CallHost(Call&& call, Thrown&& thrown) -> typename host_call_detail::Answer<decltype(call())>::Type {
  using Given = decltype(call());
  using Answer = typename host_call_detail::Answer<Given>::Type;
  constexpr bool kKeepsText = !std::is_invocable_v<Thrown>;
  try {
    if constexpr (std::is_same_v<Given, Answer>) {
      return std::forward<Call>(call)();
    } else {
      return Answer{std::forward<Call>(call)(), Error()};
    }
  } catch (const std::exception& e) {
    if constexpr (kKeepsText) {
      return host_call_detail::Failed<Answer>(thrown(std::optional<std::string_view>(e.what())));
    } else {
      return host_call_detail::Failed<Answer>(thrown());
    }
  } catch (...) {
    if constexpr (kKeepsText) {
      return host_call_detail::Failed<Answer>(thrown(std::optional<std::string_view>()));
    } else {
      return host_call_detail::Failed<Answer>(thrown());
    }
  }
}

}  // namespace tidelock::internal

#endif  // TIDELOCK_INTERNAL_HOST_CALL_H_
