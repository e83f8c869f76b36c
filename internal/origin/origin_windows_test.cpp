#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "internal/base/fsutil.hpp"
#include "internal/origin/origin.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::origin {
namespace {

namespace fs = std::filesystem;

class MarkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = ::tarnel::testing::MakeTempDir("tarnel-origin");
    // A name outside the ANSI code page: the stream's path must be built wide.
    file = dir / fsutil::FromUtf8("Acta \xce\xb1\xce\xb2.docx");
    std::ofstream(file, std::ios::binary) << "content";
  }
  void TearDown() override { fs::remove_all(dir); }

  std::optional<std::string> stream() const {
    std::wstring name = file.wstring() + L":Zone.Identifier";
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    char buf[4096];
    DWORD n = 0;
    BOOL ok = ReadFile(h, buf, sizeof buf, &n, nullptr);
    CloseHandle(h);
    if (!ok) return std::nullopt;
    return std::string(buf, n);
  }

  fs::path dir, file;
};

TEST_F(MarkTest, TheZoneStreamHoldsTheLatestMarkAndTheFileStaysAsItIs) {
  ASSERT_FALSE(Mark(file, "https://tarnel.example/app"));
  EXPECT_EQ(stream(), "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=https://tarnel.example/app\r\n");
  // A shorter mark leaves nothing of the longer one behind.
  ASSERT_FALSE(Mark(file, ""));
  EXPECT_EQ(stream(), "[ZoneTransfer]\r\nZoneId=3\r\n");
  EXPECT_EQ(fsutil::ReadFile(file).value_or(""), "content");
}

TEST_F(MarkTest, AMissingFileIsAnErrorAndIsNotMade) {
  // Writing a stream of a missing file in a folder would make the file.
  for (fs::path missing : {dir / "Acta.pdf", dir / "missing" / "Acta.pdf"}) {
    Error e = Mark(missing, "https://tarnel.example");
    ASSERT_TRUE(e) << missing;
    EXPECT_TRUE(e.Text().starts_with("the file could not be marked as downloaded: ")) << e.Text();
    EXPECT_TRUE(Is(e, fsutil::ErrNotExist)) << e.Text();
    EXPECT_FALSE(fs::exists(missing)) << missing;
  }
}

}  // namespace
}  // namespace tarnel::origin
