// UTF-8 by the standard rules: validity, rune counts, and the last runes of a
// text.
#include "tidelock/internal/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tidelock/internal/strings.h"

namespace tidelock {
namespace {

TEST(UTF8, StandardRulesAndRuneCounts) {
  struct Row {
    std::string in;
    bool valid;
    int64_t runes;
  } rows[] = {
      {"", true, 0},
      {"abc", true, 3},
      {"\xed\x95\x9c\xea\xb8\x80", true, 2},
      {"\xf0\x9f\x98\x80", true, 1},
      {"\xc0\xaf", false, 2},          // overlong
      {"\xed\xa0\x80", false, 3},      // surrogate
      {"\xf4\x90\x80\x80", false, 4},  // above U+10FFFF
      {"\xe2\x82", false, 2},          // truncated
      {"a\x80z", false, 3},
      // Past the first eight bytes, where ASCII is read a word at a time.
      {"0123456789abcdef", true, 16},
      {"01234567\xed\x95\x9c"
       "89",
       true, 11},
      {"0123456\xed\x95\x9c"
       "89abcdef",
       true, 16},
      {"0123456789abcdefg\xe2\x82", false, 19},
      {"01234567890123456789\x80", false, 21},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(internal::RuneCount(r.in), r.runes) << internal::Quote(r.in);
    EXPECT_EQ(internal::ValidRuneCount(r.in), r.valid ? r.runes : -1) << internal::Quote(r.in);
  }
}

TEST(UTF8, LastRunesMatchesForwardSplit) {
  std::string hangul;
  for (int i = 0; i < 300; ++i) hangul += "\xea\xb0\x80";  // 300 syllables
  EXPECT_EQ(internal::LastRunes(hangul, 2), "\xea\xb0\x80\xea\xb0\x80");
  EXPECT_EQ(internal::LastRunes(hangul, 1000), hangul);
  EXPECT_EQ(internal::LastRunes(hangul, 0), "");
  // Invalid bytes count one each, also far from the start.
  std::string mixed(500, 'a');
  mixed += "\x80\x80\xea\xb0\x80z";
  EXPECT_EQ(internal::LastRunes(mixed, 4), "\x80\x80\xea\xb0\x80z");
  EXPECT_EQ(internal::LastRunes(mixed, 3), "\x80\xea\xb0\x80z");
  std::string conts = "x" + std::string(100, '\x80');
  EXPECT_EQ(internal::LastRunes(conts, 5), std::string(5, '\x80'));
}

}  // namespace
}  // namespace tidelock
