// Text helpers for error messages and header names. Not part of the public API.
#ifndef TIDELOCK_INTERNAL_STRINGS_H_
#define TIDELOCK_INTERNAL_STRINGS_H_

#include <concepts>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace tidelock::internal {

namespace strcat_detail {
inline void Append(std::string& out, std::string_view s) { out.append(s); }
inline void Append(std::string& out, const char* s) { out.append(s); }
inline void Append(std::string& out, char c) { out.push_back(c); }
template <class T>
requires(std::integral<T> && !std::same_as<T, char> && !std::same_as<T, bool>) void Append(std::string& out, T v) {
  out.append(std::to_string(v));
}
}  // namespace strcat_detail

// Appends strings, string_views, characters and integers (decimal) to out.
template <class... Args>
void StrAppend(std::string& out, const Args&... args) {
  (strcat_detail::Append(out, args), ...);
}

// Concatenates strings, string_views, characters and integers (decimal).
template <class... Args>
std::string StrCat(const Args&... args) {
  std::string out;
  StrAppend(out, args...);
  return out;
}

// a == b for the short texts compared on every event (channel names): up
// to 16 bytes as two word compares that may overlap, instead of a memcmp call.
[[gnu::always_inline]] inline bool SameText(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n < 8 || n > 16) return a == b;
  uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a.data(), 8);
  std::memcpy(&b0, b.data(), 8);
  std::memcpy(&a1, a.data() + n - 8, 8);
  std::memcpy(&b1, b.data() + n - 8, 8);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// The %q form: double-quoted, with \" and \\, the C escapes, \xNN for other
// control bytes, 0x7F and invalid UTF-8; valid non-ASCII code points kept.
std::string Quote(std::string_view text);

// Lower-cases a header name for comparison against ASCII names: ASCII
// folding plus U+0130 -> "i" and U+212A -> "k", the only code points whose
// simple lower-case mapping lands on an ASCII letter. Other bytes are kept.
std::string LowerHeaderName(std::string_view name);

}  // namespace tidelock::internal

#endif  // TIDELOCK_INTERNAL_STRINGS_H_
