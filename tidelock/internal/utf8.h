// UTF-8 decoding with the standard rules: no overlong forms, no surrogates,
// nothing above U+10FFFF. An invalid byte counts as one rune of its own.
#ifndef TIDELOCK_INTERNAL_UTF8_H_
#define TIDELOCK_INTERNAL_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tidelock::internal {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid byte
  size_t size;    // bytes consumed: 1 to 4, at least 1 when input remains
  bool valid;
};

// Decodes the rune that starts at s[pos]; pos must be < s.size().
DecodedRune DecodeRune(std::string_view s, size_t pos);

// Number of runes, counting each invalid byte as one.
int64_t RuneCount(std::string_view s);
// Number of runes of valid UTF-8, or -1 when s is not valid: the check and
// the count in one pass.
int64_t ValidRuneCount(std::string_view s);

// The byte offset where the last n runes of s begin (0 when s has at most n).
size_t LastRunesOffset(std::string_view s, int64_t n);

// The last n runes of s.
inline std::string_view LastRunes(std::string_view s, int64_t n) { return s.substr(LastRunesOffset(s, n)); }

}  // namespace tidelock::internal

#endif  // TIDELOCK_INTERNAL_UTF8_H_
