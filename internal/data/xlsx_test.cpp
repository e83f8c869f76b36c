/*
 * Builds a small workbook with libxlsxwriter in a temporary folder, then reads, loads, updates and
 * appends to it through the data module and checks the outcome three ways: as displayed cells, as
 * raw zip parts and as a CSV export made by LibreOffice. The fixture writes a fresh workbook
 * before each test, so a test may edit or replace it freely. Expected rows come mostly from one
 * shared table of displayed text, which a test copies and changes at the cells it edited. Two
 * pieces of process-wide state are borrowed on the way, the current folder and the rename hook,
 * and both are put back.
 */
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "internal/data/datafile.hpp"
#include "internal/data/datafile_internal.hpp"
#include "internal/data/datafile_testutil.hpp"
#include "internal/data/xlsx.hpp"

namespace tarnel::data {
namespace {

using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;
using testutil::zipParts;

// Midnight of the given day, so the stored serial number is whole and the cell holds a date
// without a time.
lxw_datetime day(int y, int m, int d) {
  return {y, m, d, 0, 0, 0};
}

// libxlsxwriter built with MinGW opens its files by narrow names, read in the
// ANSI code page: it is given plain names in the current folder, which is
// set (through the wide calls) to the folder of the workbook meanwhile.
struct InFolder {
  // Initialised before the constructor body runs, so it holds the folder from before the change.
  // The current folder belongs to the whole process: no other thread may rely on relative paths
  // while an InFolder lives.
  std::filesystem::path old = std::filesystem::current_path();
  explicit InFolder(const std::filesystem::path& dir) { std::filesystem::current_path(dir); }
  ~InFolder() {
    // The error_code overload does not throw on a failed change; an exception leaving a destructor
    // would end the program.
    std::error_code ec;
    std::filesystem::current_path(old, ec);
  }
};

// Declared ahead because the ASSERT macros need a function that returns void, and
// makeSalesWorkbook calls it before its definition.
void writeSalesWorkbook(const std::string& vba);

// A workbook as a person keeps one: a sales sheet with dates, amounts,
// booleans, formulas and styles, and a summary sheet with a percentage, a time
// and rich text. With vba set (a file's path) it is a macro workbook.
void makeSalesWorkbook(const std::string& path, const std::string& vba = "") {
  const std::filesystem::path target = ::tarnel::testing::PathOf(path);
  {
    // The inner block ends before the rename, so the old folder is current again by then and
    // target means the same path as on entry.
    InFolder in(target.parent_path());
    if (!vba.empty())
      std::filesystem::copy_file(::tarnel::testing::PathOf(vba), "lxw-vba.bin",
                                 std::filesystem::copy_options::overwrite_existing);
    // An ASSERT that fails in there returns from that function alone. This one carries on, and the
    // rename below throws if no output file was made.
    writeSalesWorkbook(vba.empty() ? "" : "lxw-vba.bin");
    // Runs without a macro file too: remove returns false for a missing file instead of throwing.
    std::filesystem::remove("lxw-vba.bin");
  }
  // The library wrote under a plain name, so the wanted name, which may hold other characters, is
  // given here through the wide path.
  std::filesystem::rename(target.parent_path() / "lxw-out.xlsx", target);
}

void writeSalesWorkbook(const std::string& vba) {
  lxw_workbook* wb = workbook_new("lxw-out.xlsx");
  ASSERT_NE(wb, nullptr);
  lxw_worksheet* ventas = workbook_add_worksheet(wb, "Ventas 2024");
  lxw_worksheet* resumen = workbook_add_worksheet(wb, "Resumen");
  // Later tests name styles by number: s="3" is the money format on C2 and s="2" the date format.
  // Adding a format here, or using them in another order, can shift those numbers and break the
  // tests.
  lxw_format* bold = workbook_add_format(wb);
  format_set_bold(bold);
  lxw_format* date = workbook_add_format(wb);
  format_set_num_format(date, "dd/mm/yyyy");
  lxw_format* money = workbook_add_format(wb);
  format_set_num_format(money, "#,##0.00");
  lxw_format* pct = workbook_add_format(wb);
  // Picks a built-in number format by index instead of a format string; 0.25 then shows as 25%.
  // This covers a style whose format text need not be spelled out in the workbook.
  format_set_num_format_index(pct, 9);
  lxw_format* hm = workbook_add_format(wb);
  format_set_num_format(hm, "h:mm");
  lxw_format* italic = workbook_add_format(wb);
  format_set_italic(italic);

  // The blank in "Cliente ID" and the sign in "Total (€)" matter: as SQL columns they must become
  // Cliente_ID and Total.
  const char* headers[] = {"Fecha", "Cliente ID", "Importe", "Pagado", "Total (€)", "Nota"};
  for (int c = 0; c < 6; ++c) worksheet_write_string(ventas, 0, static_cast<lxw_col_t>(c), headers[c], bold);
  lxw_datetime d1 = day(2024, 5, 1), d2 = day(2024, 5, 2), d3 = day(2024, 5, 3);
  worksheet_write_datetime(ventas, 1, 0, &d1, date);
  worksheet_write_number(ventas, 1, 1, 42, nullptr);
  worksheet_write_number(ventas, 1, 2, 1234.5, money);
  worksheet_write_boolean(ventas, 1, 3, 1, nullptr);
  // The library does not calculate. The last argument is the result stored beside the formula,
  // here 1234.5 * 2 = 2469, and that stored value is what ReadRows is expected to show.
  worksheet_write_formula_num(ventas, 1, 4, "=C2*2", nullptr, 2469);
  worksheet_write_string(ventas, 1, 5, "primera", nullptr);
  worksheet_write_datetime(ventas, 2, 0, &d2, date);
  worksheet_write_number(ventas, 2, 1, 1500000, nullptr);
  // Tells displayed from stored values: 99.999 shows as 100.00 under the money format, while the
  // unformatted formula beside it shows 199.998.
  worksheet_write_number(ventas, 2, 2, 99.999, money);
  worksheet_write_boolean(ventas, 2, 3, 0, nullptr);
  worksheet_write_formula_num(ventas, 2, 4, "=C3*2", nullptr, 199.998);
  // The outer blanks must survive reading, so kVentas expects them unchanged.
  worksheet_write_string(ventas, 2, 5, " con blancos ", nullptr);
  // Row 4 stays empty.
  worksheet_write_datetime(ventas, 4, 0, &d3, date);
  // Row indexes count from 0, so this is sheet row 5. It repeats the key 42 of row 2 on purpose:
  // updates by that key must reach two rows, with a gap between them.
  worksheet_write_number(ventas, 4, 1, 42, nullptr);
  worksheet_write_number(ventas, 4, 2, 5, money);
  worksheet_write_boolean(ventas, 4, 3, 1, nullptr);
  worksheet_write_formula_num(ventas, 4, 4, "=C5*2", nullptr, 10);
  worksheet_write_string(ventas, 4, 5, "primera", nullptr);

  worksheet_write_string(resumen, 0, 0, "Clave", bold);
  worksheet_write_string(resumen, 0, 1, "Valor", bold);
  worksheet_write_string(resumen, 1, 0, "tasa", nullptr);
  worksheet_write_number(resumen, 1, 1, 0.25, pct);
  worksheet_write_string(resumen, 2, 0, "hora", nullptr);
  // A time is a fraction of a day: 0.5 is noon, shown as 12:00 by the h:mm format.
  worksheet_write_number(resumen, 2, 1, 0.5, hm);
  worksheet_write_string(resumen, 3, 0, "nota", nullptr);
  // A rich string is stored as separate runs, one plain and one italic; the reader has to join
  // them into "muy importante". The list passed to the library must end with a null pointer.
  lxw_rich_string_tuple plain = {nullptr, const_cast<char*>("muy ")};
  lxw_rich_string_tuple it = {italic, const_cast<char*>("importante")};
  lxw_rich_string_tuple* rich[] = {&plain, &it, nullptr};
  worksheet_write_rich_string(resumen, 3, 1, rich, nullptr);

  if (!vba.empty()) {
    ASSERT_EQ(workbook_add_vba_project(wb, vba.c_str()), LXW_NO_ERROR);
  }
  // Closing is what writes the file, so its result tells whether the workbook exists. It also
  // frees the workbook, and wb must not be used afterwards.
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
}

// The sales sheet as ReadRows shows it, header first. The blank sheet row 4 stays as an empty row
// at index 3, so index i is sheet row i + 1.
const CellRows kVentas = {
    {"Fecha", "Cliente ID", "Importe", "Pagado", "Total (€)", "Nota"},
    {"01/05/2024", "42", "1,234.50", "TRUE", "2469", "primera"},
    {"02/05/2024", "1500000", "100.00", "FALSE", "199.998", " con blancos "},
    {},
    {"03/05/2024", "42", "5.00", "TRUE", "10", "primera"},
};

using testutil::fileConn;
using testutil::query;

// Each test gets its own folder and workbook, and the rename hook as it was when the fixture was
// constructed.
class WorkbookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Utf8("ventas.xlsx");
    makeSalesWorkbook(path_);
  }
  // The rename a test put in its place goes with the test.
  void TearDown() override { renameOver = rename_; }

  // Copied while the fixture is constructed, before a test body can replace the hook; TearDown
  // writes this value back.
  decltype(renameOver) rename_ = renameOver;
  TempDir dir_;
  std::string path_;
};

TEST_F(WorkbookTest, ReadsSheetsInOrderAsDisplayed) {
  auto wb = Workbook::Open(path_);
  ASSERT_TRUE(wb.has_value()) << wb.error().Text();
  ASSERT_EQ(wb->Sheets().size(), 2u);
  EXPECT_EQ(wb->Sheets()[0].Name, "Ventas 2024");
  EXPECT_EQ(wb->Sheets()[1].Name, "Resumen");
  auto ventas = wb->ReadRows(0);
  ASSERT_TRUE(ventas.has_value());
  EXPECT_EQ(*ventas, kVentas);
  auto resumen = wb->ReadRows(1);
  ASSERT_TRUE(resumen.has_value());
  EXPECT_EQ(*resumen,
            (CellRows{{"Clave", "Valor"}, {"tasa", "25%"}, {"hora", "12:00"}, {"nota", "muy importante"}}));
}

TEST_F(WorkbookTest, LoadsOneTextTablePerSheet) {
  auto db = history::Database::Open(":memory:");
  ASSERT_TRUE(db.has_value());
  Error err = loadFile(Background(), *db, path_);
  ASSERT_FALSE(err) << err.Text();
  // Ordering by rowid gives the order of creation, which must follow the sheets. The blank in the
  // sheet name becomes an underscore.
  EXPECT_EQ(query(*db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
            (std::vector<std::vector<std::string>>{{"Ventas_2024"}, {"Resumen"}}));
  EXPECT_EQ(
      query(*db, "SELECT * FROM Ventas_2024 WHERE Cliente_ID = '42'"),
      (std::vector<std::vector<std::string>>{{"01/05/2024", "42", "1,234.50", "TRUE", "2469", "primera"},
                                             {"03/05/2024", "42", "5.00", "TRUE", "10", "primera"}}));
  // Three rows, since neither the header nor the blank sheet row is loaded. Amounts stay text, in
  // the form they are displayed.
  EXPECT_EQ(query(*db, "SELECT count(*), typeof(Importe) FROM Ventas_2024"),
            (std::vector<std::vector<std::string>>{{"3", "text"}}));
  EXPECT_EQ(query(*db, "SELECT group_concat(name) FROM pragma_table_info('Ventas_2024')"),
            (std::vector<std::vector<std::string>>{{"Fecha,Cliente_ID,Importe,Pagado,Total,Nota"}}));
}

TEST_F(WorkbookTest, UpdateChangesOnlyItsCellsAndKeepsEveryOtherPart) {
  // Taken before the edit, so that the parts can be compared one by one. Equal content, CRC and
  // compressed size show that an untouched part was not packed differently.
  auto before = zipParts(path_);
  nlohmann::json params = {{"Cliente_ID", 42}, {"importe", 77.5}, {"pagado", false}, {"obs", "revisado"}};
  // Sheet and column names match loosely: "ventas_2024" finds "Ventas 2024", and the key "Cliente
  // ID" takes its value from the parameter "Cliente_ID". The pairs give column and parameter. A
  // limit of 0 sets no cap, as two rows are changed here. "Observaciones" is no column yet, so the
  // update adds it.
  Affected got = UpdateRows("ventas_2024", "Cliente ID",
                            {{"Importe", "importe"}, {"Pagado", "pagado"}, {"Observaciones", "obs"}}, params,
                            0, fileConn(path_));
  ASSERT_FALSE(got.Err) << got.Err.Text();
  EXPECT_EQ(got.Count, 2);

  auto after = zipParts(path_);
  // With equal sizes and each old name found again below, no part can have been added or lost.
  ASSERT_EQ(before.size(), after.size());
  for (const auto& [name, part] : before) {
    if (name == "xl/worksheets/sheet1.xml") continue;
    ASSERT_TRUE(after.count(name)) << name;
    EXPECT_EQ(after[name].data, part.data) << name;
    EXPECT_EQ(after[name].crc, part.crc) << name;
    EXPECT_EQ(after[name].comp_size, part.comp_size) << name;
  }

  auto wb = Workbook::Open(path_);
  ASSERT_TRUE(wb.has_value());
  auto rows = wb->ReadRows(0);
  ASSERT_TRUE(rows.has_value());
  CellRows want = kVentas;
  // The new header lands in column G. Row 3 does not match and gets no cell there, so want[2]
  // keeps its six values.
  want[0].push_back("Observaciones");
  want[1][2] = "77.50";  // the cell keeps its number format
  want[1][3] = "FALSE";
  want[1].push_back("revisado");
  want[4][2] = "77.50";
  want[4][3] = "FALSE";
  want[4].push_back("revisado");
  EXPECT_EQ(*rows, want);

  // Numbers and booleans are typed cells; formulas that were not touched stay.
  std::string sheet = after["xl/worksheets/sheet1.xml"].data;
  // Column C, the amount of sheet row 2: the stored number is 77.5, and the kept style 3 is what
  // makes it display as 77.50.
  EXPECT_NE(sheet.find(R"(<c r="C2" s="3"><v>77.5</v></c>)"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find(R"(<c r="D2" t="b"><v>0</v></c>)"), std::string::npos) << sheet;
  // New text goes inline into the cell. Through the shared string table it would change another
  // part, which the loop above forbids.
  EXPECT_NE(sheet.find(R"(<c r="G2" t="inlineStr"><is><t>revisado</t></is></c>)"), std::string::npos)
      << sheet;
  EXPECT_NE(sheet.find("<f>C2*2</f>"), std::string::npos);
  // The used range must grow from column F to G along with the added column.
  EXPECT_NE(sheet.find(R"(<dimension ref="A1:G5"/>)"), std::string::npos);
  // The untouched second row is as it was.
  std::string old_sheet = before["xl/worksheets/sheet1.xml"].data;
  // Cuts the old row from its opening tag up to its closing tag and looks for the same bytes in
  // the new sheet.
  size_t a = old_sheet.find("<row r=\"3\""), b = old_sheet.find("</row>", a);
  EXPECT_NE(sheet.find(old_sheet.substr(a, b - a)), std::string::npos);
}

TEST_F(WorkbookTest, AppendAddsTypedRowAfterTheLast) {
  // "valor" matches the header "Valor" in spite of its case; "Hecho" has no column yet and is
  // added as the third.
  nlohmann::json params = {{"k", "nuevo"}, {"v", 1500000}, {"ok", true}};
  Affected got =
      AppendRow("Resumen", {{"Clave", "k"}, {"valor", "v"}, {"Hecho", "ok"}}, params, fileConn(path_));
  ASSERT_FALSE(got.Err) << got.Err.Text();
  EXPECT_EQ(got.Count, 1);
  auto wb = Workbook::Open(path_);
  ASSERT_TRUE(wb.has_value());
  auto rows = wb->ReadRows(1);
  ASSERT_TRUE(rows.has_value());
  // Four rows before, five now: the new one sits at index 4, which is sheet row 5.
  ASSERT_EQ(rows->size(), 5u);
  EXPECT_EQ((*rows)[0], (std::vector<std::string>{"Clave", "Valor", "Hecho"}));
  EXPECT_EQ((*rows)[4], (std::vector<std::string>{"nuevo", "1500000", "TRUE"}));
  std::string sheet = zipParts(path_)["xl/worksheets/sheet2.xml"].data;
  EXPECT_NE(
      sheet.find(
          R"(<row r="5"><c r="A5" t="inlineStr"><is><t>nuevo</t></is></c><c r="B5"><v>1500000</v></c>)"),
      std::string::npos)
      << sheet;
}

TEST_F(WorkbookTest, MacroWorkbookKeepsItsMacros) {
  std::string vba = dir_.Utf8("vbaProject.bin");
  std::string macro_bytes;
  // Since 37 is odd, the pattern runs through all 256 byte values before it repeats, so a change
  // to a particular byte value would show up.
  for (int i = 0; i < 5000; ++i) macro_bytes.push_back(static_cast<char>((i * 37) % 256));
  writeFile(vba, macro_bytes);
  std::string xlsm = dir_.Utf8("macros.xlsm");
  makeSalesWorkbook(xlsm, vba);
  auto before = zipParts(xlsm);
  ASSERT_TRUE(before.count("xl/vbaProject.bin"));

  Affected got =
      UpdateRows("Resumen", "Clave", {{"Valor", "v"}}, {{"Clave", "tasa"}, {"v", 0.3}}, 0, fileConn(xlsm));
  ASSERT_FALSE(got.Err) << got.Err.Text();
  EXPECT_EQ(got.Count, 1);
  auto after = zipParts(xlsm);
  EXPECT_EQ(after["xl/vbaProject.bin"].data, macro_bytes);
  // The content types part declares what kind of workbook this is, so it has to stay the same for
  // the file to remain a macro workbook.
  EXPECT_EQ(after["[Content_Types].xml"].data, before["[Content_Types].xml"].data);
  EXPECT_EQ(after["xl/worksheets/sheet1.xml"].data, before["xl/worksheets/sheet1.xml"].data);
  auto wb = Workbook::Open(xlsm);
  ASSERT_TRUE(wb.has_value());
  // 0.3 shows as 30% because the cell keeps its percentage style.
  EXPECT_EQ((*wb->ReadRows(1))[1], (std::vector<std::string>{"tasa", "30%"}));
}

TEST_F(WorkbookTest, RefusalsLeaveTheWorkbookAlone) {
  // The whole file is compared byte for byte below, so even rewriting it with equal cells would be
  // noticed.
  std::string bytes = readFile(path_);
  Affected none = UpdateRows("Nada", "Clave", {}, {}, 0, fileConn(path_));
  EXPECT_EQ(none.Err.Text(), "el libro no tiene la hoja «Nada»");

  // "primera" stands in sheet rows 2 and 5, so two rows match against a limit of 1. The call is
  // refused, yet Count still reports the 2 matches.
  Affected capped = UpdateRows("Ventas 2024", "Nota", {{"Importe", "x"}}, {{"Nota", "primera"}, {"x", 1}}, 1,
                               fileConn(path_));
  EXPECT_EQ(capped.Err.Text(), "se actualizarían 2 filas, más de las 1 permitidas: no se ha tocado nada");
  EXPECT_EQ(capped.Count, 2);
  EXPECT_EQ(readFile(path_), bytes);

  // A workbook that another program holds cannot be replaced.
  renameOver = [](const char*, const char*) {
    errno = EBUSY;
    return -1;
  };
  Affected held = AppendRow("Resumen", {{"Clave", "k"}}, {{"k", "x"}}, fileConn(path_));
  EXPECT_EQ(held.Err.Text(), "no se pudo guardar el libro: ciérralo en Excel y vuelve a intentarlo");
  EXPECT_EQ(readFile(path_), bytes);
  // The failed replacement must also clean up after itself: a temporary file left in the folder
  // would be listed here.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path)) {
    EXPECT_EQ(e.path().filename(), "ventas.xlsx") << "left behind: " << e.path();
  }
}

TEST_F(WorkbookTest, NotAWorkbookIsAClearError) {
  // Plain text under the .xlsx name, so the failure has to come from reading the content.
  writeFile(path_, "Nombre,Importe\n");
  auto db = history::Database::Open(":memory:");
  ASSERT_TRUE(db.has_value());
  Error err = loadFile(Background(), *db, path_);
  ASSERT_TRUE(err);
  // rfind with position 0 can match at the start alone, which makes this a test for the prefix.
  EXPECT_EQ(err.Text().rfind("xlsx: ", 0), 0u) << err.Text();
}

// Parts written by other programs than Excel: namespace prefixes, cells and
// rows without addresses, inline strings, formula strings, errors, ISO dates,
// the 1904 date system.
TEST_F(WorkbookTest, ReadsAndEditsPartsOfOtherWriters) {
  // The first two rows and their cells carry no address, so their place counts: rows 1 and 2,
  // columns A and B. The third row names itself 4, which leaves row 3 empty, and its cells A4 and
  // C4 leave B4 blank. The text _x000D_ stands for a carriage return.
  const std::string sheet =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
      R"(<x:dimension ref="A1:C3"/><x:sheetData>)"
      R"(<x:row><x:c t="inlineStr"><x:is><x:t>Clave</x:t></x:is></x:c><x:c t="inlineStr"><x:is><x:t>Valor</x:t></x:is></x:c></x:row>)"
      R"(<x:row><x:c t="str"><x:f>"a"&amp;"b"</x:f><x:v>ab</x:v></x:c><x:c t="e"><x:v>#DIV/0!</x:v></x:c></x:row>)"
      R"(<x:row r="4"><x:c r="A4" t="inlineStr"><x:is><x:t xml:space="preserve"> k_x000D_ </x:t></x:is></x:c><x:c r="C4" t="d" s="2"><x:v>2024-05-01T12:00:00</x:v></x:c></x:row>)"
      R"(</x:sheetData></x:worksheet>)";
  testutil::replaceZipPart(path_, "xl/worksheets/sheet2.xml", sheet);
  std::string wbxml = zipParts(path_)["xl/workbook.xml"].data;
  size_t at = wbxml.find("<workbookPr");
  ASSERT_NE(at, std::string::npos);
  // Number dates now count from 1904, which moves them by 1462 days: 01/05/2024 becomes
  // 02/05/2028. The ISO date in the other sheet is written out and stays 01/05/2024.
  wbxml.insert(at + std::string("<workbookPr").size(), " date1904=\"1\"");
  testutil::replaceZipPart(path_, "xl/workbook.xml", wbxml);

  {
    // Closed before the edit: Windows replaces no file that is open.
    auto wb = Workbook::Open(path_);
    ASSERT_TRUE(wb.has_value()) << wb.error().Text();
    auto rows = wb->ReadRows(1);
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    // Style 2 of this workbook is its date format dd/mm/yyyy.
    EXPECT_EQ(*rows, (CellRows{{"Clave", "Valor"}, {"ab", "#DIV/0!"}, {}, {" k\r ", "", "01/05/2024"}}));
    // The 1904 system moves the dates of the number cells by four years.
    EXPECT_EQ((*wb->ReadRows(0))[1][0], "02/05/2028");
  }

  // The key "ab" is the stored result of a formula string, so matching works on the value and not
  // on the formula.
  Affected got =
      UpdateRows("Resumen", "Clave", {{"Valor", "v"}}, {{"Clave", "ab"}, {"v", "nuevo"}}, 0, fileConn(path_));
  ASSERT_FALSE(got.Err) << got.Err.Text();
  EXPECT_EQ(got.Count, 1);
  std::string edited = zipParts(path_)["xl/worksheets/sheet2.xml"].data;
  // The cell held an error and had no address. The edit gives it the address B2 and the inline
  // type, and keeps the x: prefix the part uses.
  EXPECT_NE(edited.find(R"(<x:c r="B2" t="inlineStr"><x:is><x:t>nuevo</x:t></x:is></x:c>)"),
            std::string::npos)
      << edited;
  auto again = Workbook::Open(path_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again->ReadRows(1))[1], (std::vector<std::string>{"ab", "nuevo"}));
}

// Overwriting a formula takes its cell out of the calculation chain, which
// Excel would otherwise report as damaged.
TEST_F(WorkbookTest, OverwrittenFormulasLeaveTheCalculationChain) {
  const std::string ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  // E2, E3 and E5 are the formula cells of the sales sheet. Just the first entry names its sheet
  // with i; the later ones take it over from the entry before.
  testutil::addZipPart(
      path_, "xl/calcChain.xml",
      "<calcChain xmlns=\"" + ns + "\"><c r=\"E2\" i=\"1\"/><c r=\"E3\"/><c r=\"E5\"/></calcChain>");
  auto parts = zipParts(path_);
  std::string rels = parts["xl/_rels/workbook.xml.rels"].data;
  // The part also needs a relationship from the workbook, since that is how a chain is found.
  rels.insert(rels.find("</Relationships>"),
              "<Relationship Id=\"rId99\" "
              "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/calcChain\" "
              "Target=\"calcChain.xml\"/>");
  testutil::replaceZipPart(path_, "xl/_rels/workbook.xml.rels", rels);

  Affected got = UpdateRows("Ventas 2024", "Cliente ID", {{"Total (€)", "t"}}, {{"Cliente ID", 42}, {"t", 1}},
                            0, fileConn(path_));
  ASSERT_FALSE(got.Err) << got.Err.Text();
  EXPECT_EQ(got.Count, 2);
  auto after = zipParts(path_);
  // Key 42 overwrites E2 and E5. E3 now comes first and must carry i="1" itself, because the entry
  // it took the sheet from is gone.
  EXPECT_EQ(after["xl/calcChain.xml"].data,
            "<calcChain xmlns=\"" + ns + "\"><c r=\"E3\" i=\"1\"/></calcChain>");
  std::string sheet = after["xl/worksheets/sheet1.xml"].data;
  EXPECT_EQ(sheet.find("<f>C2*2</f>"), std::string::npos);
  EXPECT_NE(sheet.find("<f>C3*2</f>"), std::string::npos);
}

// LibreOffice, an independent reader, opens the edited workbook and shows the
// new values.
TEST_F(WorkbookTest, EditedWorkbookOpensInLibreOffice) {
#ifdef _WIN32
  GTEST_SKIP() << "LibreOffice is a Linux peer of these tests";
#endif
  std::string soffice;
  for (const char* p : {"/usr/bin/soffice", "/usr/bin/libreoffice", "/usr/lib/libreoffice/program/soffice"}) {
    if (std::filesystem::exists(p)) {
      soffice = p;
      break;
    }
  }
  // On CI a missing LibreOffice is a failure, so the check cannot drop out unnoticed; elsewhere
  // the test is skipped.
  if (soffice.empty()) {
    if (testutil::inCI()) FAIL() << "LibreOffice is not installed (package libreoffice-calc-nogui)";
    GTEST_SKIP() << "LibreOffice is not installed (package libreoffice-calc-nogui)";
  }
  // The key is given as text here and still matches the number cell 1500000.
  Affected got = UpdateRows("Ventas 2024", "Cliente ID", {{"Importe", "i"}, {"Observaciones", "o"}},
                            {{"Cliente ID", "1500000"}, {"i", 321.5}, {"o", "revisado"}}, 0, fileConn(path_));
  ASSERT_FALSE(got.Err) << got.Err.Text();
  ASSERT_EQ(got.Count, 1);
  AppendRow("Ventas 2024", {{"Cliente ID", "c"}, {"Nota", "n"}}, {{"c", 77}, {"n", "añadida"}},
            fileConn(path_));

  std::string out = dir_.Utf8("out");
  // HOME and the profile folder both point into the temporary folder, which keeps a user's own
  // LibreOffice settings out of the run. The timeout stops a hanging conversion after 180 seconds.
  std::string cmd =
      "HOME=" + dir_.path.string() + " timeout 180 " + soffice + " -env:UserInstallation=file://" +
      dir_.Utf8("lo-profile") +
      " --headless --norestore --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true'"
      " --outdir " +
      out + " " + path_ + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::string csv = readFile(out + "/ventas.csv");
  EXPECT_NE(csv.find("Observaciones"), std::string::npos) << csv;
  // 321.5 shows as 321.50 through the kept format. The total is the stored 199.998, not 643, which
  // a recalculation would give.
  EXPECT_NE(csv.find("02/05/2024,1500000,321.50,FALSE,199.998, con blancos ,revisado"), std::string::npos)
      << csv;
  // The appended row fills B and F; the empty fields around 77 are columns A, C, D and E.
  EXPECT_NE(csv.find(",77,,,,añadida"), std::string::npos) << csv;
}

}  // namespace
}  // namespace tarnel::data
