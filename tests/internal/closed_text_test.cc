// Closed text values keep short texts in place and spill longer ones to the
// heap; every copy, move and comparison must see the same text either way.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tidelock/event.h"
#include "tidelock/terminal.h"

namespace tidelock {
namespace {

// Around the in-place limit, empty, with a NUL inside, and far beyond it.
std::vector<std::string> sampleTexts() {
  return {"",
          "release_candidate",
          "terminal_success_candidate",
          std::string(31, 'a'),
          std::string(32, 'a'),
          std::string("nul\0inside", 10),
          std::string(300, 'z')};
}

TEST(ClosedText, CopiesMovesAndAssignmentsKeepTheText) {
  for (const std::string& text : sampleTexts()) {
    SCOPED_TRACE(testing::Message() << "text of " << text.size() << " bytes");
    const EventKind original(text);
    EXPECT_EQ(original.String(), text);
    EXPECT_TRUE(original == text);

    EventKind copy(original);
    EXPECT_EQ(copy.String(), text);
    EXPECT_TRUE(copy == original);

    EventKind moved(std::move(copy));
    EXPECT_EQ(moved.String(), text);

    // Assignment over each other size of text, both ways round.
    for (const std::string& other : sampleTexts()) {
      EventKind target(other);
      target = original;
      EXPECT_EQ(target.String(), text) << "copy-assigned over " << other.size() << " bytes";
      EventKind source(original);
      EventKind into(other);
      into = std::move(source);
      EXPECT_EQ(into.String(), text) << "move-assigned over " << other.size() << " bytes";
    }
    EventKind self(text);
    const EventKind& alias = self;
    self = alias;
    EXPECT_EQ(self.String(), text);
  }
}

TEST(ClosedText, OrdersAsItsText) {
  const std::vector<std::string> texts = sampleTexts();
  for (const std::string& a : texts) {
    for (const std::string& b : texts) {
      EXPECT_EQ(CommitState(a) == CommitState(b), a == b) << a.size() << " vs " << b.size();
      EXPECT_EQ(CommitState(a) < CommitState(b), a < b) << a.size() << " vs " << b.size();
    }
  }
}

// Texts kept in place compare a word at a time, the first word on its own;
// a difference in any byte, or in the length alone (a trailing NUL), must
// still make them unequal.
TEST(ClosedText, EqualityFindsADifferenceAnywhereInPlace) {
  const std::string base(31, 'x');
  for (size_t n = 1; n <= base.size(); ++n) {
    const std::string text = base.substr(0, n);
    EXPECT_TRUE(EventKind(text) == EventKind(std::string(text))) << n;
    for (size_t i = 0; i < n; ++i) {
      std::string other = text;
      other[i] = 'y';
      EXPECT_FALSE(EventKind(text) == EventKind(other)) << n << " bytes, differing at " << i;
    }
    if (n < base.size()) {
      EXPECT_FALSE(EventKind(text) == EventKind(text + std::string(1, '\0'))) << n << " bytes and a NUL";
    }
  }
}

TEST(ClosedText, ValuesOutsideTheSetAreRefusedWithTheirWholeText) {
  const std::string longKind(40, 'k');
  EXPECT_EQ(EventKind(longKind).Validate().Message(), "tidelock: unknown event kind: " + longKind);
  EXPECT_EQ(CommitState(longKind).Validate().Message(), "tidelock: unknown commit state: " + longKind);
  EXPECT_FALSE(EventKind(EventKind::kTextDelta.String()).Validate());
  // A member's text with a byte more is not the member.
  EXPECT_TRUE(EventKind("text_delta_").Validate());
  EXPECT_FALSE(EventKind("text_delta_") == EventKind::kTextDelta);
}

}  // namespace
}  // namespace tidelock
