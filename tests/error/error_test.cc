// Error values: two errors are the same only by identity, and Is() walks the
// wrapped chain.
#include "tidelock/error.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tidelock
