#include "internal/unicode/unicode.hpp"

#include <gtest/gtest.h>

namespace tarnel::unicode {
namespace {

TEST(EqualFold, BytesThatAreNotUTF8MatchOnlyThemselves) {
  EXPECT_TRUE(
      EqualFold("a\xff"
                "B",
                "A\xff"
                "b"));
  EXPECT_FALSE(EqualFold("a\xff", "a\xfe"));
  EXPECT_FALSE(EqualFold("a\xff", "a\xef\xbf\xbd"));  // not the replacement character either
  EXPECT_FALSE(EqualFold("abc", "ab"));
  EXPECT_TRUE(EqualFold("", ""));
}

TEST(EqualFold, SimpleFoldingOfEachCharacter) {
  EXPECT_TRUE(EqualFold("Ñandú", "ñANDÚ"));
  EXPECT_FALSE(EqualFold("straße", "strasse"));  // simple folding: ß is not "ss"
}

}  // namespace
}  // namespace tarnel::unicode
