/*
 * Gives the model its own UTF-8 rules: a strict validity check that decodes each sequence, and
 * rune counting and suffix-taking that count only lead bytes, meaning bytes whose top two bits are
 * not 10. The last two count correctly only on valid UTF-8.
 */
#include "fuzz/stream_model/text.h"

#include <cstddef>

namespace tidelock::fuzzing {

bool ModelValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // At least n bytes must follow the lead byte; with 2 bytes left after a three-byte lead (n 2),
    // 2 <= 2 refuses the truncated form.
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // A value below min is an overlong form, for example C0 80 decoding to 0 under a min of 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

int64_t ModelRunes(std::string_view s) {
  int64_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::string ModelLastRunes(std::string_view s, int64_t n) {
  size_t i = s.size();
  // Walks back until n lead bytes are passed; with n at most 0 the result is empty, and with n
  // above the count it is the whole text.
  while (i > 0 && n > 0) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) --n;
  }
  return std::string(s.substr(i));
}

}  // namespace tidelock::fuzzing
