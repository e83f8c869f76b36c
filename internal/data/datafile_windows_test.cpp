// Loading data files through the Windows side of their file calls: names
// outside the ANSI code page, and the private copy gone once loaded.
#include "internal/data/datafile_windows_test.hpp"

namespace tarnel::data {
namespace {

namespace fs = std::filesystem;
using testutil::workbookParts;
using testutil::writeZip;

TEST_F(DataFileWindowsTest, LoadsFilesNamedOutsideTheCodePageAndDropsTheCopy) {
  std::string csv = put("clientes \xce\xb1\xce\xb2 \xe2\x82\xac.csv",
                        "Nombre;Nota\r\nPe\xc3\xb1"
                        "a;x\r\n");
  Error err = loadFile(Background(), db_, csv);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(rows("SELECT * FROM data"), (TextRows{{"Peña", "x"}}));

  std::string xlsx = fsutil::ToUtf8(dir_.path / fsutil::FromUtf8("hoja \xce\xb3.xlsx"));
  writeZip(xlsx,
           workbookParts({{"Hoja", R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Nombre</t></is></c></row>)"
                                   R"(<row r="2"><c r="A2" t="inlineStr"><is><t>Ana</t></is></c></row>)"}}));
  err = loadFile(Background(), db_, xlsx);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(rows("SELECT * FROM Hoja"), (TextRows{{"Ana"}}));
  EXPECT_TRUE(leftovers().empty());

  auto fp = Fingerprint(csv);
  ASSERT_TRUE(fp.has_value()) << fp.error().Text();
  EXPECT_TRUE(fp->starts_with("22-")) << *fp;
  EXPECT_FALSE(Fingerprint(put("otro.csv", "") + ".no").has_value());
}

}  // namespace
}  // namespace tarnel::data
