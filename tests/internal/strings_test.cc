// The text helpers: %q quoting, header names lower-cased for comparison, and
// the word-at-a-time text compare.
#include "tidelock/internal/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace tidelock {
namespace {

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
  EXPECT_EQ(internal::LowerHeaderName("\xe2\x84\xaa"
                                      "eep-alive"),
            "keep-alive");                                // KELVIN SIGN
  EXPECT_EQ(internal::LowerHeaderName("\xc4\xb0"), "i");  // I WITH DOT ABOVE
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

}  // namespace
}  // namespace tidelock
