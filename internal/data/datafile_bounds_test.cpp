// Files built to make a load or an edit grow without end, or to trip the
// readers: each must end in a clear error or a correct load, never in a
// crash or an abort.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/data/csv.hpp"
#include "internal/data/datafile.hpp"
#include "internal/data/datafile_testutil.hpp"
#include "internal/data/xlsx.hpp"

namespace tarnel::data {
namespace {

using testutil::readFile;
using testutil::TempDir;
using testutil::TextRows;
using testutil::workbookParts;
using testutil::writeFile;
using testutil::writeZip;

using testutil::query;

using testutil::fileConn;

std::string inl(const std::string& ref, const std::string& text) {
  return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

class BoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_ / "tmp");
    const char* old = std::getenv("TMPDIR");
    old_tmp_ = old ? old : "";
    had_tmp_ = old != nullptr;
    ::setenv("TMPDIR", dir_.Utf8("tmp").c_str(), 1);
    db_ = std::move(*history::Database::Open(":memory:"));
  }
  void TearDown() override {
    if (had_tmp_) {
      ::setenv("TMPDIR", old_tmp_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Loads a workbook of these parts into a fresh database.
  Error loadParts(const std::map<std::string, std::string>& parts, const std::string& name = "h.xlsx") {
    std::string path = dir_.Utf8(name);
    writeZip(path, parts);
    db_ = std::move(*history::Database::Open(":memory:"));
    return loadFile(Background(), db_, path);
  }
  Error loadText(const std::string& content, const std::string& name = "h.csv") {
    std::string path = dir_.Utf8(name);
    writeFile(path, content);
    db_ = std::move(*history::Database::Open(":memory:"));
    return loadFile(Background(), db_, path);
  }
  bool tempFolderEmpty() const { return std::filesystem::is_empty(dir_ / "tmp"); }

  TempDir dir_;
  history::Database db_;
  std::string old_tmp_;
  bool had_tmp_ = false;
};

// Sets the uncompressed size that a package declares for one part, in both
// of the zip's headers.
void declareSize(const std::string& path, const std::string& part, uint32_t size) {
  std::string z = readFile(path);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) z[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  for (size_t at = 0; (at = z.find("PK\x03\x04", at)) != std::string::npos; ++at) {
    if (z.compare(at + 30, part.size(), part) == 0) put32(at + 22, size);
  }
  for (size_t at = 0; (at = z.find("PK\x01\x02", at)) != std::string::npos; ++at) {
    if (z.compare(at + 46, part.size(), part) == 0) put32(at + 24, size);
  }
  writeFile(path, z);
}

TEST_F(BoundsTest, PartsThatLieAboutTheirSize) {
  // 64 MiB of blanks inside the sheet that claims to be 1000 bytes.
  std::string big = inl("A1", "x") + std::string(64 << 20, ' ');
  std::string path = dir_.Utf8("bomba.xlsx");
  writeZip(path, workbookParts({{"Hoja", "<row r=\"1\">" + big + "</row>"}}));
  declareSize(path, "xl/worksheets/sheet1.xml", 1000);
  Error err = loadFile(Background(), db_, path);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("xlsx: ", 0), 0u) << err.Text();

  // A claim far beyond the part: nothing is set aside for it.
  writeZip(path, workbookParts({{"Hoja", "<row r=\"1\">" + inl("A1", "x") + "</row>"}}));
  declareSize(path, "xl/worksheets/sheet1.xml", 0xFFFFFFF0u);
  err = loadFile(Background(), db_, path);
  if (!err) {
    EXPECT_EQ(query(db_, "SELECT count(*) FROM pragma_table_info('Hoja')"), (TextRows{{"1"}}));
  }
  EXPECT_TRUE(tempFolderEmpty());
}

TEST_F(BoundsTest, HostileWorkbooksEndInErrors) {
  std::string wide;
  for (int r = 1; r <= 1000; ++r)
    wide += "<row r=\"" + std::to_string(r) + "\">" + inl("XFD" + std::to_string(r), "x") + "</row>";
  std::string no_refs = "<row r=\"1\">";
  for (int c = 0; c < 20000; ++c) no_refs += "<c t=\"inlineStr\"><is><t>v</t></is></c>";
  no_refs += "</row>";
  std::string long_code(300, '0');
  std::string styles_long =
      R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
      R"(<numFmts count="1"><numFmt numFmtId="164" formatCode=")" +
      long_code + R"("/></numFmts><cellXfs count="1"><xf numFmtId="164"/></cellXfs></styleSheet>)";
  std::string two_sheets_one_part = workbookParts({{"A", ""}})["xl/workbook.xml"];
  two_sheets_one_part.replace(two_sheets_one_part.find("</sheets>"), 0,
                              R"(<sheet name="B" sheetId="2" r:id="rId1"/>)");
  struct Case {
    std::string name;
    std::map<std::string, std::string> parts;
    std::string want;  // a piece of the error
  } cases[] = {
      {"one cell at XFD in every row", workbookParts({{"Hoja", wide}}), "columns"},
      {"cells without addresses past the last column", workbookParts({{"Hoja", no_refs}}), "columns"},
      {"a number format longer than the format allows",
       workbookParts({{"Hoja", ""}}, {{"xl/styles.xml", styles_long}}), "longer than 255"},
      {"one part listed as two sheets",
       [&] {
         auto p = workbookParts({{"A", ""}});
         p["xl/workbook.xml"] = two_sheets_one_part;
         return p;
       }(),
       "more than one sheet"},
      {"a row number in exponent form",
       workbookParts({{"Hoja", "<row r=\"1\">" + inl("A1", "h") + "</row><row r=\"1e3\">" + inl("A1", "x") +
                                   "</row>"}}),
       "invalid row number"},
      {"a row given twice",
       workbookParts(
           {{"Hoja", "<row r=\"2\">" + inl("A2", "a") + "</row><row r=\"2\">" + inl("A2", "b") + "</row>"}}),
       "row 2 comes after row 2"},
      {"a character reference to NUL",
       workbookParts({{"Hoja", "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>a&#0;b</t></is></c></row>"}}),
       "reference to invalid character"},
      {"a cell longer than a cell may be",
       workbookParts({{"Hoja", "<row r=\"1\">" + inl("A1", std::string(40000, 'x')) + "</row>"}}), "32767"},
  };
  for (const auto& c : cases) {
    Error err = loadParts(c.parts);
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << c.name << ": " << err.Text();
  }
  // The editor reads the sheet the same way, within its own bound.
  std::string path = dir_.Utf8("ancho.xlsx");
  writeZip(path, workbookParts({{"Hoja", wide}}));
  std::string before = readFile(path);
  Affected got = AppendRow("Hoja", {{"A", "a"}}, {{"a", "x"}}, fileConn(path));
  EXPECT_TRUE(got.Err);
  EXPECT_EQ(readFile(path), before);
  EXPECT_TRUE(tempFolderEmpty());
}

TEST_F(BoundsTest, ManyStringsStylesAndSheetsLoadCompactly) {
  // Millions of empty shared strings, one format copied into 6,000 styles.
  std::string strings = R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
  strings.reserve(5000000 * 13 + 200);
  for (int i = 0; i < 5000000; ++i) strings += "<si><t/></si>";
  strings += "<si><t>último</t></si></sst>";
  std::string styles = R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
                       R"(<numFmts count="1"><numFmt numFmtId="164" formatCode="0.0"/></numFmts><cellXfs>)";
  for (int i = 0; i < 6000; ++i) styles += R"(<xf numFmtId="164"/>)";
  styles += "</cellXfs></styleSheet>";
  std::string rows =
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>5000000</v></c><c r=\"B1\" t=\"s\"><v>3</v></c></row>"
      "<row r=\"2\"><c r=\"A2\" s=\"5999\"><v>2.25</v></c></row>";
  // Sheet names that give the same table name are told apart.
  ASSERT_FALSE(loadParts(workbookParts({{"Ventas 2024", rows}, {"ventas_2024", rows}, {"VENTAS-2024", rows}},
                                       {{"xl/sharedStrings.xml", strings}, {"xl/styles.xml", styles}})));
  EXPECT_EQ(query(db_, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY rowid"),
            (TextRows{{"Ventas_2024"}, {"ventas_2024_2"}, {"VENTAS_2024_3"}}));
  EXPECT_EQ(query(db_, "SELECT * FROM ventas_2024_3"), (TextRows{{"2.3"}}));
  EXPECT_EQ(query(db_, "SELECT name FROM pragma_table_info('Ventas_2024')"), (TextRows{{"ltimo"}}));

  // An edit finds such a sheet by the table name it was loaded as.
  std::string path = dir_.Utf8("h.xlsx");
  Affected got = AppendRow("ventas_2024_2", {{"ltimo", "v"}}, {{"v", "nuevo"}}, fileConn(path));
  ASSERT_FALSE(got.Err) << got.Err.Text();
  auto wb = Workbook::Open(path);
  ASSERT_TRUE(wb.has_value());
  EXPECT_EQ((*wb->ReadRows(1)).back(), (std::vector<std::string>{"nuevo"}));
  EXPECT_EQ((*wb->ReadRows(0)).size(), 2u);
}

TEST_F(BoundsTest, HostileDelimitedFiles) {
  // 64 MiB of commas on one line: beyond what one record may take.
  Error commas = loadText(std::string(64 << 20, ','));
  EXPECT_NE(commas.Text().find("ocupa más de 16 MiB"), std::string::npos) << commas.Text();
  // A shorter line of commas still has more fields than a table may have.
  Error fields = loadText(std::string(1 << 20, ','));
  EXPECT_NE(fields.Text().find("columnas"), std::string::npos) << fields.Text();
  Error line = loadText(std::string(200 << 20, 'a'));
  EXPECT_NE(line.Text().find("MiB"), std::string::npos) << line.Text();

  // 100,000 equal headers: refused by the column bound at once.
  std::string headers;
  for (int i = 0; i < 100000; ++i) headers += i ? ",a" : "a";
  auto t0 = std::chrono::steady_clock::now();
  Error many = loadText(headers + "\n1\n");
  EXPECT_NE(many.Text().find("columnas"), std::string::npos) << many.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  // Within the bound, equal headers are numbered in order.
  std::string some;
  for (int i = 0; i < 1500; ++i) some += i ? ",A" : "a";
  ASSERT_FALSE(loadText(some + "\n1\n"));
  auto last = query(
      db_, "SELECT group_concat(name) FROM (SELECT name FROM pragma_table_info('data') LIMIT 3 OFFSET 1497)");
  EXPECT_EQ(last, (TextRows{{"A_1498,A_1499,A_1500"}}));
  EXPECT_TRUE(tempFolderEmpty());
}

// The file is read in pieces; records that cross a piece's end (a quoted line
// break, a CR LF split in two, a multi-byte character) read as they do from a
// text held whole, and a UTF-16 file as its UTF-8 twin.
TEST_F(BoundsTest, DelimitedFilesReadInPiecesAsWhole) {
  std::string text = "Nombre,Nota\r\n";
  for (int i = 0; text.size() < (size_t{3} << 20); ++i) {
    text += "fila " + std::to_string(i) + ",\"dos\r\nlíneas, \"\"citas\"\"\"\r";
    text += i % 3 ? "\n" : "";  // lone CRs end lines too
  }
  // A quoted CR LF split by the end of the first piece (256 KiB) for certain.
  size_t crlf = text.rfind("\r\nlíneas", (size_t{256} << 10) - 1);  // inside quotes
  text.insert(text.find("\r\n"), std::string((size_t{256} << 10) - 1 - crlf, 'x'));
  ASSERT_EQ(text.compare((size_t{256} << 10) - 1, 2, "\r\n"), 0);
  auto rows_of = [&](history::Database& db) { return query(db, "SELECT * FROM data"); };
  auto whole = history::Database::Open(":memory:");
  ASSERT_TRUE(whole.has_value());
  ASSERT_FALSE(loadRows(Background(), *whole, "data", readCSV(text, ',')));
  ASSERT_FALSE(loadText(text));
  TextRows want = rows_of(*whole);
  EXPECT_GT(want.size(), 40000u);
  EXPECT_EQ(rows_of(db_), want);

  std::string utf16 = "\xFF\xFE";
  for (char32_t r : std::u32string(U"Nombre,Nota\nAña,€\n")) {
    utf16.push_back(static_cast<char>(r & 0xFF));
    utf16.push_back(static_cast<char>(r >> 8));
  }
  ASSERT_FALSE(loadText(utf16, "u16.csv"));
  EXPECT_EQ(rows_of(db_), (TextRows{{"Aña", "€"}}));
}

TEST_F(BoundsTest, ErrorsNameThePersonsFile) {
  Error err = loadText("esto no es un zip", "roto.xlsx");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("roto.xlsx"), std::string::npos) << err.Text();
  EXPECT_EQ(err.Text().find("tarnel-local-data"), std::string::npos) << err.Text();
  EXPECT_TRUE(tempFolderEmpty());
}

}  // namespace
}  // namespace tarnel::data
