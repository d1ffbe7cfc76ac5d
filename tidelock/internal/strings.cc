/*
 * Quote and LowerHeaderName both walk the text a byte at a time, passing each byte at or above
 * 0x80 to DecodeRune and stepping by its size, so a valid multi-byte code point is copied or
 * replaced whole.
 */
#include "tidelock/internal/strings.h"

#include "tidelock/internal/utf8.h"

namespace tidelock::internal {

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // An invalid sequence gets one \xNN for its first byte only, then skips r.size bytes; a
      // stray 0xC3 becomes \xc3.
      DecodedRune r = DecodeRune(text, i);
      if (r.valid) {
        out.append(text.substr(i, r.size));
      } else {
        out.append("\\x");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
      i += r.size;
      continue;
    }
    // Advanced before the switch, since each escape case continues past the loop's end.
    ++i;
    switch (c) {
      case '"':
        out.append("\\\"");
        continue;
      case '\\':
        out.append("\\\\");
        continue;
      case '\a':
        out.append("\\a");
        continue;
      case '\b':
        out.append("\\b");
        continue;
      case '\f':
        out.append("\\f");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\v':
        out.append("\\v");
        continue;
      default:
        break;
    }
    // Control bytes without a C escape, and 0x7F, are written as hex, so 0x01 becomes \x01.
    if (c < 0x20 || c == 0x7F) {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string LowerHeaderName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(name, i);
    // Only these two code points fold; other valid non-ASCII runes are kept as they are.
    if (r.valid && r.rune == 0x0130) {
      out.push_back('i');
    } else if (r.valid && r.rune == 0x212A) {
      out.push_back('k');
    } else {
      out.append(name.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

}  // namespace tidelock::internal
