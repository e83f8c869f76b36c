/*
 * Tests of how the workbook code turns numbers into the text a spreadsheet shows, along with the
 * built-in format codes, cell references and the escapes in strings. Most number cases are rows of
 * value, format code and wanted text that expectAll passes to formatNumber, so a new case is one
 * more row. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/data/xlsx.hpp"

namespace tarnel::data {
namespace {

struct FmtCase {
  double value;
  std::string code;
  std::string want;
};

// EXPECT_EQ lets the rows after a failed one still run. The message gives the value and the code,
// since every row fails at this same source line.
void expectAll(const std::vector<FmtCase>& cases, bool date1904 = false) {
  for (const auto& c : cases) {
    EXPECT_EQ(formatNumber(c.value, c.code, date1904), c.want) << c.value << " as " << c.code;
  }
}

TEST(NumFmtTest, General) {
  expectAll({
      {42, "General", "42"},
      {-5.5, "General", "-5.5"},
      {0.1 + 0.2, "General", "0.3"},  // a workbook shows 15 significant digits
      {1.0 / 3, "General", "0.333333333333333"},
      {1500000, "General", "1500000"},
      {1234567.891, "General", "1234567.891"},
      {1e20, "General", "1E+20"},
      {1.5e-12, "General", "1.5E-12"},
      {0, "General", "0"},
      {7, "", "7"},
      {7, "@", "7"},
  });
}

// A trailing comma divides by a thousand, so 1234567 under 0.0,, becomes 1.234567 and shows 1.2.
// Rounding can carry into the exponent: 9.999 with two decimals is 10.00, which must come out as
// 1.00E+01. Under ##0.0E+0 the exponent moves in steps of three, hence 12.3E+3.
TEST(NumFmtTest, Numbers) {
  expectAll({
      {2.5, "0", "3"},
      {2.675, "0.00", "2.68"},  // half away from zero on the shown digits
      {3.14159, "0.00", "3.14"},
      {1234567, "#,##0", "1,234,567"},
      {-1234.5, "#,##0.00", "-1,234.50"},
      {0.256, "0%", "26%"},
      {0.256, "0.00%", "25.60%"},
      {7, "000", "007"},
      {0.5, "#.##", ".5"},
      {1.5, "0.0#", "1.5"},
      {1.25, "0.0#", "1.25"},
      {0, "#,###", ""},
      {1234567, "#,##0,", "1,235"},
      {1234567, "0.0,,", "1.2"},
      {5, "\"Total: \"0", "Total: 5"},
      {1234.5, "#,##0.00 \"€\"", "1,234.50 €"},
      {1234.5, "#,##0.00\\ [$€-C0A]", "1,234.50 €"},
      {1234.5, "[$$-409]#,##0.00", "$1,234.50"},
      {12345, "0.00E+00", "1.23E+04"},
      {0.000123, "0.00E+00", "1.23E-04"},
      {9.999, "0.00E+00", "1.00E+01"},
      {12345, "##0.0E+0", "12.3E+3"},
      {0, "0.00E+00", "0.00E+00"},
      {1.5, "# ?/?", "1 1/2"},
      {2.75, "# ?/4", "2 3/4"},
      {0.75, "?/?", "3/4"},
      {1.25, "?/?", "5/4"},
  });
}

// Fractions are defined for every number and every count of placeholders:
// no overflow of the denominator, no out-of-range integer for huge values.
TEST(NumFmtTest, FractionsOfAnySize) {
  // In the first row the 19 leading spaces are the literal space of the code plus 18 of padding
  // before the 1. The 2 is padded on its right to 19 places, which gives the 18 spaces at the end.
  const std::string q19(19, '?');
  expectAll({
      {0.5, "# " + q19 + "/" + q19, std::string(19, ' ') + "1/2" + std::string(18, ' ')},
      {1e300, "?/?", "1" + std::string(300, '0') + "/1"},
      {-9.5e18, "# ?/?", "-9500000000000000000    "},
      {2.5, "?/?", "5/2"},
      {3.75, "?/4", "15/4"},
  });
  for (double v : {1e308, -1e308, 4.9e-324, 123456789.123456789}) {
    for (const std::string& code : {std::string("?/?"), std::string("# ?\?/?\?"),
                                    std::string("?/99999999999999999999"), "# " + q19 + "/" + q19}) {
      std::string got = formatNumber(v, code, false);
      EXPECT_EQ(got.find("-9223372036854775808"), std::string::npos) << v << " as " << code;
    }
  }
}

// A section for negatives gets the magnitude, so a sign or brackets appear only if the section
// writes them: -3 under 0;0;0;@ gives 3. An empty section shows nothing.
TEST(NumFmtTest, Sections) {
  expectAll({
      {-5, "#,##0.00;[Red](#,##0.00)", "(5.00)"},
      {5, "#,##0.00;[Red](#,##0.00)", "5.00"},
      {0, "0;-0;\"cero\"", "cero"},
      {-1, "0.00;;", ""},
      {1234.5, "$#,##0.00_);($#,##0.00)", "$1,234.50 "},
      {-1234.5, "$#,##0.00_);($#,##0.00)", "($1,234.50)"},
      {5551234, "[<=9999999]###-####;(###) ###-####", "555-1234"},
      {3125551234, "[<=9999999]###-####;(###) ###-####", "(312) 555-1234"},
      {-3, "0;0;0;@", "3"},
      {4, "[Blue]General", "4"},
  });
}

TEST(NumFmtTest, BuiltInFormatsById) {
  EXPECT_EQ(builtinNumFmt(0), "General");
  EXPECT_EQ(builtinNumFmt(14), "mm-dd-yy");
  EXPECT_EQ(builtinNumFmt(13), "# ?\?/?\?");
  EXPECT_EQ(builtinNumFmt(49), "@");
  // An id without a built-in code falls back to General.
  EXPECT_EQ(builtinNumFmt(200), "General");
  EXPECT_EQ(formatNumber(1234.5, builtinNumFmt(4), false), "1,234.50");
  EXPECT_EQ(formatNumber(0.5, builtinNumFmt(10), false), "50.00%");
}

// The same mm is a month in yyyy-mm-dd but minutes beside hours or seconds, as in mmss.0, where
// 90.5 seconds give 0130.5.
TEST(NumFmtTest, DatesAndTimes) {
  const double may1 = 45413;  // 1 May 2024, a Wednesday
  expectAll({
      {may1, "mm-dd-yy", "05-01-24"},
      {may1, "d-mmm-yy", "1-May-24"},
      {may1, "dd/mm/yyyy", "01/05/2024"},
      {may1, "dddd, mmmm d, yyyy", "Wednesday, May 1, 2024"},
      {may1, "ddd mmmmm", "Wed M"},
      {may1 + 0.5, "yyyy-mm-dd hh:mm:ss", "2024-05-01 12:00:00"},
      {may1 + 0.75, "m/d/yy h:mm", "5/1/24 18:00"},
      {0.75, "h:mm AM/PM", "6:00 PM"},
      {0.25, "h:mm am/pm", "6:00 am"},
      {0.25, "h A/P", "6 A"},
      {1.5, "[h]:mm:ss", "36:00:00"},
      {90.5 / 86400, "mmss.0", "0130.5"},
      {(10 * 3600 + 59 * 60 + 45) / 86400.0, "h:mm", "10:59"},  // seconds are cut, not rounded in
      {0.999999999, "hh:mm:ss", "00:00:00"},                    // rounds over to the next day
      {may1, "[$-C0A]dd-mmm-yyyy", "01-may-2024"},
      {may1, "[$-C0A]dddd d \"de\" mmmm", "miércoles 1 de mayo"},
      {may1, "[$-F800]dddd, mmmm dd, yyyy", "Wednesday, May 1, 2024"},
      {1, "yyyy-mm-dd", "1900-01-01"},
      {60, "yyyy-mm-dd", "1900-02-29"},  // the 1900 system's leap day that never was
      {61, "yyyy-mm-dd dddd", "1900-03-01 Thursday"},
      {-1, "yyyy-mm-dd", "-1"},  // no date before the epoch
  });
  // The two date systems lie 1462 days apart, so 45413 in the 1900 system and 43951 in the 1904
  // system are the same day. Serial 0 is a real date here.
  expectAll({{0, "yyyy-mm-dd dddd", "1904-01-01 Friday"}, {45413 - 1462, "yyyy-mm-dd", "2024-05-01"}}, true);
}

TEST(NumFmtTest, CellReferences) {
  EXPECT_EQ(cellRef(1, 1), "A1");
  EXPECT_EQ(cellRef(12, 28), "AB12");
  // Column letters count in base 26 without a zero: XFD is 24 * 676 + 6 * 26 + 4 = 16384, the last
  // column.
  EXPECT_EQ(cellRef(1048576, 16384), "XFD1048576");
  uint32_t r = 0, c = 0;
  ASSERT_TRUE(parseCellRef("AB12", r, c));
  EXPECT_EQ(r, 12u);
  EXPECT_EQ(c, 28u);
  ASSERT_TRUE(parseCellRef("$c$3", r, c));
  EXPECT_EQ(c, 3u);
  // XFE1 and A1048577 lie just one past the last column and the last row.
  for (const char* bad : {"", "A", "12", "A0", "XFE1", "A1048577", "A1B", "1A"}) {
    EXPECT_FALSE(parseCellRef(bad, r, c)) << bad;
  }
}

TEST(NumFmtTest, XStringEscapes) {
  EXPECT_EQ(unescapeXString("a_x000D_b_x0009_c"), "a\rb\tc");
  // _x005F_ is an escaped underscore. The result is not scanned again, or the text would shrink
  // further to a plain A.
  EXPECT_EQ(unescapeXString("_x005F_x0041_"), "_x0041_");
  EXPECT_EQ(unescapeXString("_xZZZZ_ and _x41_"), "_xZZZZ_ and _x41_");
  EXPECT_EQ(escapeXString("a\rb\x01"), "a_x000D_b_x0001_");
  EXPECT_EQ(escapeXString("_x0041_"), "_x005F_x0041_");
  for (std::string s : {"plain", "tab\tand\nline", "_x0041_", "cr\r", "_x"}) {
    EXPECT_EQ(unescapeXString(escapeXString(s)), s);
  }
}

}  // namespace
}  // namespace tarnel::data
