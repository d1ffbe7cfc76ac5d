#include "tidelock/internal/utf8.h"

#include <cstring>

namespace tidelock::internal {

namespace {

// The length of the leading run of ASCII bytes, eight at a time: streamed
// chunks are mostly ASCII, and each of those bytes is one rune.
size_t AsciiPrefix(std::string_view s) {
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    if ((word & kHighBits) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

DecodedRune DecodeRune(std::string_view s, size_t pos) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[pos + k]); };
  const size_t left = s.size() - pos;
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  const DecodedRune bad{kRuneError, 1, false};
  // Lower and upper bounds of the second byte exclude overlong forms,
  // surrogates and values above U+10FFFF.
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 2;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 3;
    r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 4;
    r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  if (left < need) return bad;
  if (b(1) < lo || b(1) > hi) return bad;
  r = (r << 6) | (b(1) & 0x3F);
  for (size_t k = 2; k < need; ++k) {
    if ((b(k) & 0xC0) != 0x80) return bad;
    r = (r << 6) | (b(k) & 0x3F);
  }
  return {r, need, true};
}

int64_t RuneCount(std::string_view s) {
  size_t i = AsciiPrefix(s);
  int64_t n = static_cast<int64_t>(i);
  while (i < s.size()) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s, i).size;
    ++n;
  }
  return n;
}

int64_t ValidRuneCount(std::string_view s) {
  size_t i = AsciiPrefix(s);
  int64_t n = static_cast<int64_t>(i);
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      const DecodedRune r = DecodeRune(s, i);
      if (!r.valid) return -1;
      i += r.size;
    }
    ++n;
  }
  return n;
}

size_t LastRunesOffset(std::string_view s, int64_t n) {
  if (n <= 0) return s.size();
  // Walk forward once, remembering the last n rune starts in a ring, so
  // invalid bytes split exactly as the forward count splits them.
  if (static_cast<int64_t>(s.size()) <= n) return 0;
  // Fast path: every rune is at least one byte, so only the last 4n bytes
  // can matter, but a forward walk must start at a rune boundary. Find one
  // by walking from the start only when the text is short.
  std::string_view view = s;
  size_t base = 0;
  const size_t window = static_cast<size_t>(n) * 4 + 4;
  if (s.size() > window) {
    base = s.size() - window;
    // Move back to a byte that is not a continuation byte; a forward walk
    // from a non-continuation byte splits like a walk from the start,
    // because every rune start is a non-continuation byte and an invalid
    // byte is consumed alone.
    while (base > 0 && (static_cast<unsigned char>(s[base]) & 0xC0) == 0x80) --base;
    view = s.substr(base);
  }
  int64_t total = RuneCount(view);
  if (total <= n) return base;
  int64_t skip = total - n;
  size_t i = 0;
  while (skip > 0) {
    i += static_cast<unsigned char>(view[i]) < 0x80 ? 1 : DecodeRune(view, i).size;
    --skip;
  }
  return base + i;
}

}  // namespace tidelock::internal
