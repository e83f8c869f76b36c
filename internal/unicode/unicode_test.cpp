#include "internal/unicode/unicode.hpp"

#include <gtest/gtest.h>

#include <cstdint>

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

TEST(Lower, SimpleMappingOfEachCharacter) {
  struct Case {
    char32_t in, want;
  };
  const Case cases[] = {
      {U'A', U'a'},
      {U'z', U'z'},
      {U'7', U'7'},
      {U'Ñ', U'ñ'},
      {U'É', U'é'},
      {U'Ω', U'ω'},                    // beyond ASCII
      {U'ß', U'ß'},                    // no one-character lower case
      {U'\U00010400', U'\U00010428'},  // outside the 16-bit plane
      {0xD800, 0xD800},                // a lone surrogate
      {0x110000, 0x110000},            // beyond Unicode
  };
  for (const Case& c : cases) EXPECT_EQ(LowerRune(c.in), c.want) << static_cast<uint32_t>(c.in);
  EXPECT_EQ(Lower("Nº FACTURA Ñandú ΣΑΣ"), "nº factura ñandú σασ");
  EXPECT_EQ(Lower("A\xff"
                  "B\xc3"),
            "a\xff"
            "b\xc3");  // bytes that are not UTF-8 stay as they are
  EXPECT_EQ(Lower(""), "");
}

}  // namespace
}  // namespace tarnel::unicode
