// The small platform layer: error identity and wrapping, %q quoting, UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "tidelock/error.h"
#include "tidelock/internal/strings.h"
#include "tidelock/internal/utf8.h"

namespace tidelock {
namespace {

TEST(Error, IdentityAndWrapping) {
  const Error sentinel = Error::New("tidelock: sentinel");
  const Error same_text = Error::New("tidelock: sentinel");
  EXPECT_FALSE(sentinel == same_text);
  EXPECT_TRUE(sentinel == sentinel);
  const Error wrapped = Error::Wrap("tidelock: outer: tidelock: sentinel", sentinel);
  const Error twice = Error::Wrap("tidelock: more", wrapped);
  EXPECT_TRUE(Is(twice, sentinel));
  EXPECT_FALSE(Is(twice, same_text));
  EXPECT_EQ(twice.Message(), "tidelock: more");
  EXPECT_FALSE(Error());
  EXPECT_EQ(Error().Message(), "");
}

TEST(Quote, EscapesLikeQuotedStrings) {
  struct Row {
    std::string in, want;
  } rows[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t\a\b\f\v", "\"\\n\\r\\t\\a\\b\\f\\v\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\x01\\x1f\\x7f\""},
      {std::string("\0", 1), "\"\\x00\""},
      {"\xed\x95\x9c", "\"\xed\x95\x9c\""},  // valid Hangul kept
      {"\xff\xc3", "\"\\xff\\xc3\""},        // invalid bytes escaped one by one
  };
  for (const Row& r : rows) EXPECT_EQ(internal::Quote(r.in), r.want) << r.in;
}

TEST(HeaderName, LowerCasesOnlyForComparison) {
  EXPECT_EQ(internal::LowerHeaderName("CONTENT-LENGTH"), "content-length");
  EXPECT_EQ(internal::LowerHeaderName("\xe2\x84\xaa" "eep-alive"), "keep-alive");  // KELVIN SIGN
  EXPECT_EQ(internal::LowerHeaderName("\xc4\xb0"), "i");                         // I WITH DOT ABOVE
  EXPECT_EQ(internal::LowerHeaderName("X-\xc3\x84"), "x-\xc3\x84");
}

// The word compare reads each text's first and last eight bytes; lengths
// around those bounds and a difference in every position must still show.
TEST(SameText, AgreesWithPlainEqualityAtEveryLength) {
  const std::string base = "abcdefghijklmnopqrstuvwxyz";
  for (size_t n = 0; n <= 20; ++n) {
    const std::string a = base.substr(0, n);
    EXPECT_TRUE(internal::SameText(a, std::string(a))) << n;
    EXPECT_FALSE(internal::SameText(a, base.substr(0, n + 1))) << n;
    for (size_t i = 0; i < n; ++i) {
      std::string b = a;
      b[i] = '#';
      EXPECT_FALSE(internal::SameText(a, b)) << n << " at " << i;
    }
  }
}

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
      {"\xc0\xaf", false, 2},              // overlong
      {"\xed\xa0\x80", false, 3},          // surrogate
      {"\xf4\x90\x80\x80", false, 4},      // above U+10FFFF
      {"\xe2\x82", false, 2},              // truncated
      {"a\x80z", false, 3},
      // Past the first eight bytes, where ASCII is read a word at a time.
      {"0123456789abcdef", true, 16},
      {"01234567\xed\x95\x9c" "89", true, 11},
      {"0123456\xed\x95\x9c" "89abcdef", true, 16},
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
