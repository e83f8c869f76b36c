/*
 * Checks the text helpers on short literals, each chosen for a boundary. The cases cover empty
 * input, absent or repeated separators, multi-byte characters and malformed UTF-8. Invalid bytes
 * are written as hex escapes so that the source itself stays readable as UTF-8.
 */
#include "internal/base/strutil.hpp"

#include <gtest/gtest.h>

namespace tarnel::strutil {
namespace {

TEST(Strutil, Trimming) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break space, ideographic space
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xFF "), "\xFF");  // an invalid byte is not space
  EXPECT_EQ(TrimRight("https://a.example///", "/"), "https://a.example");
  EXPECT_EQ(Trim("--a-b--", "-"), "a-b");
  EXPECT_EQ(TrimLeft("///", "/"), "");
  // The prefix occurs twice and only the first one goes.
  EXPECT_EQ(TrimPrefix("https://https://x", "https://"), "https://x");
  EXPECT_EQ(TrimSuffix("a.tmp", ".tmp"), "a");
  EXPECT_EQ(TrimSuffix("a", ".tmp"), "a");
}

TEST(Strutil, CaseFoldingIsASCII) {
  EXPECT_EQ(ToLower("MorvikTARNEL:Ñ"), "morviktarnel:Ñ");
  EXPECT_EQ(ToUpper("abc-ñ"), "ABC-ñ");
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  // Both letters are two bytes long, so it is their differing bytes and not their length that make
  // them unequal.
  EXPECT_FALSE(EqualFold("Ñ", "ñ"));
  EXPECT_FALSE(EqualFold("ab", "abc"));
  EXPECT_TRUE(HasPrefixFold("MORVIKTARNEL://connect", "morviktarnel:"));
  EXPECT_FALSE(HasPrefixFold("morvik", "morviktarnel:"));
  EXPECT_TRUE(HasSuffixFold("Report.PDF", ".pdf"));
  EXPECT_TRUE(ContainsFold("Microsoft Print to PDF", "print TO"));
  // The searched text is shorter than the part sought, so no position is tried.
  EXPECT_FALSE(ContainsFold("abc", "abcd"));
}

TEST(Strutil, SplitAndJoin) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  // Empty text still counts as one empty part, whereas Fields drops empty ones.
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split("abc", ""), (V{"a", "b", "c"}));
  EXPECT_EQ(Split("añb", ""), (V{"a", "ñ", "b"}));
  EXPECT_EQ(SplitN("a=b=c", "=", 2), (V{"a", "b=c"}));
  EXPECT_EQ(SplitN("a=b", "=", 0), V{});
  EXPECT_EQ(Fields("  a \t b\n\nc  "), (V{"a", "b", "c"}));
  EXPECT_EQ(Fields("   "), V{});
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join({}, ","), "");
  auto cut = Cut("name=oid=x", "=");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->first, "name");
  // Only the first separator cuts; the second stays in the value.
  EXPECT_EQ(cut->second, "oid=x");
  EXPECT_FALSE(Cut("name", "="));
  EXPECT_EQ(ReplaceAll("a'b'c", "'", "''"), "a''b''c");
  EXPECT_EQ(ReplaceAll("aaa", "", "x"), "aaa");
}

TEST(Strutil, UTF8) {
  EXPECT_TRUE(ValidUTF8("años €𝄞"));
  struct Bad {
    const char* text;
    const char* why;
  } bad[] = {{"\xC3", "cut short"},
             {"\xC0\xAF", "overlong"},
             {"\xE0\x80\xAF", "overlong 3"},
             {"\xED\xA0\x80", "surrogate"},
             {"\xF4\x90\x80\x80", "past U+10FFFF"},
             {"a\xFF", "stray byte"}};
  // The why text names the failing case in the test's output.
  for (const auto& b : bad) EXPECT_FALSE(ValidUTF8(b.text)) << b.why;
  // The literals are split because b is a hex digit and would otherwise be read as part of the
  // escape before it.
  EXPECT_EQ(ToValidUTF8("a\xFF\xFE"
                        "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(ToValidUTF8("a\xFF"
                        "b",
                        "?"),
            "a?b");
  // Five characters in eleven bytes, with every UTF-8 length from one to four.
  EXPECT_EQ(RuneCount("año€𝄞"), 5u);
  EXPECT_EQ(RuneCount("a\xFF"), 2u);
  EXPECT_EQ(TruncateRunes("año€𝄞", 3), "año");
  EXPECT_EQ(TruncateRunes("€€", 1), "€");
  EXPECT_EQ(TruncateRunes("ab", 10), "ab");
  std::string s;
  AppendRune(s, 0x1D11E);
  // A surrogate is no character, so U+FFFD is expected in its place.
  AppendRune(s, 0xD800);
  EXPECT_EQ(s, "𝄞\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tarnel::strutil
