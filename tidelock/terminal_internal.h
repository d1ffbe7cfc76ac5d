// What terminal.cc shares with its siblings and the suites beyond
// tidelock/terminal.h: the token grammar's bounds and checks, and the checks
// a holder of a failure chain makes. Not installed.
#ifndef TIDELOCK_TERMINAL_INTERNAL_H_
#define TIDELOCK_TERMINAL_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tidelock/error.h"
#include "tidelock/terminal.h"

namespace tidelock::internal {

// Longest token, in bytes.
inline constexpr size_t kMaxStableTokenLength = 128;
// Most causes a chain keeps, and most a holder of a chain accepts.
inline constexpr int64_t kMaxFailureCauses = 4;

constexpr bool isAlphaLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The grammar alone, so an empty v passes (and gives the empty token).
[[nodiscard]] Result<StableToken> validateStableToken(std::string_view name, std::string_view v);
// Empty refused, then the grammar.
[[nodiscard]] Error validateStableTokenRequired(std::string_view name, std::string_view v);
// The grammar, only when v is not empty.
[[nodiscard]] Error validateStableTokenIfSet(std::string_view name, std::string_view v);

// The checks a holder of a chain makes: at most kMaxFailureCauses, then each
// cause in order. `holder` begins the texts, e.g. "tidelock: terminal result".
[[nodiscard]] Error validateHeldCauses(std::string_view holder, const FailureCauseChain& chain);

}  // namespace tidelock::internal

#endif  // TIDELOCK_TERMINAL_INTERNAL_H_
