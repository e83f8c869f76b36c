// Edits through the Windows side of the file calls: files replaced in place
// byte for byte (no CR LF translation), read-only and held files left alone.
#include "internal/data/datafile_windows_test.hpp"

namespace tarnel::data {
namespace {

namespace fs = std::filesystem;
using testutil::workbookParts;
using testutil::writeZip;

TEST_F(DataFileWindowsTest, AnEditReplacesTheFileInPlaceByteForByte) {
  // CR LF lines and a byte-order mark come back as they were: no text-mode
  // translation on the way in or out.
  std::string csv = put("ventas \xce\xb4.csv", "\xEF\xBB\xBFNombre,Nota\r\nAna,\"dos\r\nlíneas\"\r\n");
  Affected got = AppendRow("data", {{"Nombre", "n"}}, {{"n", "Luis"}}, fileConn(csv));
  ASSERT_FALSE(got.Err) << got.Err.Text();
  EXPECT_EQ(read(csv), "\xEF\xBB\xBFNombre,Nota\r\nAna,\"dos\r\nlíneas\"\r\nLuis,\r\n");

  std::string xlsx = fsutil::ToUtf8(dir_.path / fsutil::FromUtf8("libro \xce\xb5.xlsx"));
  writeZip(xlsx, workbookParts(
                     {{"Hoja", R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Nombre</t></is></c></row>)"}}));
  got = AppendRow("Hoja", {{"Nombre", "n"}}, {{"n", "Eva"}}, fileConn(xlsx));
  ASSERT_FALSE(got.Err) << got.Err.Text();
  auto wb = Workbook::Open(xlsx);
  ASSERT_TRUE(wb.has_value());
  EXPECT_EQ(wb->ReadRows(0)->size(), 2u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(DataFileWindowsTest, ReadOnlyAndHeldFilesAreLeftAlone) {
  std::string csv = put("fijo.csv", "Nombre\r\nAna\r\n");
  std::wstring wide = fsutil::FromUtf8(csv).wstring();
  ASSERT_TRUE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY));
  Affected got = AppendRow("data", {{"Nombre", "n"}}, {{"n", "Luis"}}, fileConn(csv));
  EXPECT_NE(got.Err.Text().find("solo lectura"), std::string::npos) << got.Err.Text();
  ASSERT_TRUE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(read(csv), "Nombre\r\nAna\r\n");

  // Open in another program that lets no one delete or replace it, as Excel does.
  HANDLE held = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  got = AppendRow("data", {{"Nombre", "n"}}, {{"n", "Luis"}}, fileConn(csv));
  CloseHandle(held);
  EXPECT_EQ(got.Err.Text(), "no se pudo guardar el archivo: ciérralo en Excel y vuelve a intentarlo");
  EXPECT_EQ(read(csv), "Nombre\r\nAna\r\n");
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace tarnel::data
