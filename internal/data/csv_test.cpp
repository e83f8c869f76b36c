/*
 * Pins down the delimited text format from both sides: how a separator is guessed, how loose input
 * is read, when the writer quotes, and how bytes become UTF-8 and go back. Tables of cases cover
 * the guess and the reader, and a round trip ties writer and reader together. The tests work on
 * texts in memory and share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/data/csv.hpp"
#include "internal/data/datafile.hpp"

namespace tarnel::data {
namespace {

// The winner needs a strictly higher count than the candidates tried before it, in the order
// comma, semicolon, TAB, bar; the ties below depend on that order.
TEST(CsvTest, SniffsTheSeparatorOfTheFirstLine) {
  struct Case {
    std::string text;
    char want;
  } cases[] = {
      {"a;b;c", ';'},
      {"a,b;c", ','},         // a tie goes to the comma
      {"a\tb\tc|d|e", '\t'},  // TAB beats the bar on a tie
      {"a;b\tc\td", '\t'},    // more TABs than semicolons
      {"a|b|c;d", '|'},
      {"", ','},
      {"a,b\nc;d;e;f", ','},  // only the first line counts
      {"x;y\r\n1,2,3,4\r\n", ';'},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffSeparator(c.text), c.want) << c.text;
}

// Malformed quoting and uneven rows are accepted as they come: rows keep their own lengths, and a
// quote never closed runs to the end of the text.
TEST(CsvTest, ReadsLeniently) {
  struct Case {
    std::string name, text;
    CellRows want;
  } cases[] = {
      {"plain", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
      {"crlf and no final line end", "a,b\r\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"empty lines skipped", "a\n\n\r\nb\n", {{"a"}, {"b"}}},
      {"ragged rows", "a,b,c\nd\ne,f\n", {{"a", "b", "c"}, {"d"}, {"e", "f"}}},
      {"trailing separator", "a,b,\n", {{"a", "b", ""}}},
      {"quoted separators and quotes", "\"a,b\",\"say \"\"hi\"\"\"\n", {{"a,b", "say \"hi\""}}},
      {"quoted line break, CRLF read as LF", "\"one\r\ntwo\",x\r\ny,z\r\n", {{"one\ntwo", "x"}, {"y", "z"}}},
      {"quote inside unquoted field", "5\" disk,a\"b\n", {{"5\" disk", "a\"b"}}},
      {"lone quote inside quoted field", "\"a\"b\",c\n", {{"a\"b", "c"}}},
      {"leading blanks stay", " a, \"b\"\n", {{" a", " \"b\""}}},
      {"quote never closed", "\"abc\ndef", {{"abc\ndef"}}},
      {"empty quoted field", "\"\",x\n", {{"", "x"}}},
      {"other separator", "a;b,c;\"d;e\"\n", {{"a", "b,c", "d;e"}}},
      {"final CR dropped", "a,b\r", {{"a", "b"}}},
  };
  for (const auto& c : cases) {
    // The separator hangs on the case's name, so renaming that case would have it read with
    // commas.
    char sep = c.name == "other separator" ? ';' : ',';
    EXPECT_EQ(readCSV(c.text, sep), c.want) << c.name;
  }
}

TEST(CsvTest, WritesWithQuotesOnlyWhereNeeded) {
  // The TAB field stays bare because the separator here is a comma, and the empty field needs no
  // quotes to read back as empty.
  CellRows rows = {{"plain", "", "a,b", "say \"x\"", " lead", "\\.", "tab\tin", "línea\nnueva"}};
  EXPECT_EQ(writeCSV(rows, ',', false),
            "plain,,\"a,b\",\"say \"\"x\"\"\",\" lead\",\"\\.\",tab\tin,\"línea\nnueva\"\n");
  // With CR LF ends a line break inside a field is written the same way and
  // a lone CR is dropped.
  EXPECT_EQ(writeCSV({{"a\nb", "c\rd"}, {"e"}}, ';', true), "\"a\r\nb\";\"cd\"\r\ne\r\n");
  EXPECT_EQ(writeCSV({{"a;b", "a,b"}}, ';', false), "\"a;b\";a,b\n");
  EXPECT_EQ(writeCSV({{"\xC2\xA0nbsp"}}, ',', false), "\"\xC2\xA0nbsp\"\n");  // a Unicode blank first
}

// No field holds a CR, since writing with CR LF would drop it and the rows would not come back
// equal.
TEST(CsvTest, WrittenRowsReadBack) {
  CellRows rows = {{"Nombre", "Nota", "Importe"},
                   {"Peña, S.L.", "dijo \"sí\"", "1.234,5"},
                   {"  blancos", "dos\nlíneas", ""},
                   {"\\.", "\"", "x"}};
  for (char sep : {',', ';', '\t', '|'}) {
    for (bool crlf : {false, true}) {
      EXPECT_EQ(readCSV(writeCSV(rows, sep, crlf), sep), rows) << "sep " << sep << " crlf " << crlf;
    }
  }
}

TEST(CsvTest, Windows1252RoundTripsEveryByte) {
  std::string all;
  // Starts at 1, so NUL is left out and 255 byte values go through both conversions.
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string utf8 = windows1252ToUtf8(all);
  auto back = utf8ToWindows1252(utf8);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, all);
  EXPECT_EQ(windows1252ToUtf8("A\xF1o \x80"), "Año €");

  auto refused = utf8ToWindows1252("precio 漢");
  // Asserted rather than expected, because the next line reads the error, which exists only on
  // failure.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "el archivo está en Windows-1252 y no admite el carácter «漢»");
}

TEST(CsvTest, DecodesByMarkAndValidity) {
  CsvText utf8 = decodeCSV("\xEF\xBB\xBFNombre,A\xC3\xB1o\n");
  EXPECT_TRUE(utf8.Bom);
  EXPECT_EQ(utf8.Set, Charset::Utf8);
  EXPECT_EQ(utf8.Text, "Nombre,Año\n");

  // F1 followed by the letter o is not valid UTF-8, which makes the decoder settle on
  // Windows-1252.
  CsvText ansi = decodeCSV("Nombre;A\xF1o\n");
  EXPECT_FALSE(ansi.Bom);
  EXPECT_EQ(ansi.Set, Charset::Windows1252);
  EXPECT_EQ(ansi.Text, "Nombre;Año\n");

  auto bytes = encodeCSV("Año\n", Charset::Windows1252, false);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, "A\xF1o\n");
  bytes = encodeCSV("Año\n", Charset::Utf8, true);
  ASSERT_TRUE(bytes.has_value());
  // The literal is split because a hex escape takes every hex digit after it: joined, the A would
  // become part of \xBF.
  EXPECT_EQ(*bytes,
            "\xEF\xBB\xBF"
            "A\xC3\xB1o\n");
}

}  // namespace
}  // namespace tarnel::data
