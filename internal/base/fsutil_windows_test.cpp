/*
 * Exercises the file helpers on a real Windows folder, together with the Win32 error and text
 * conversions they are used beside. The file tests check contents, leftovers and error kinds, and
 * make no claim about modes. The two suites at the end need no folder: they check that system
 * codes answer to the same sentinels as file errors, and that text passes between UTF-8 and UTF-16
 * unharmed.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "internal/base/fsutil.hpp"
#include "internal/base/win32_windows.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::fsutil {
namespace {

namespace fs = std::filesystem;

// tmp_ must stay declared before dir_: members are initialized in that order, and dir_ is copied
// from tmp_.
class FsutilWindowsTest : public ::testing::Test {
 protected:
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  const ::tarnel::testing::TempDir tmp_{"tarnel-fsutil"};
  const fs::path dir_ = tmp_.path;
};

TEST_F(FsutilWindowsTest, AtomicWriteReplacesAndLeavesNoTmp) {
  // UTF-8 names reach the system as the same UTF-16 name.
  fs::path p = dir_ / fs::path(win32::Widen("réglages-ü.json"));
  ASSERT_FALSE(WriteFileAtomic(p, "first"));
  EXPECT_EQ(slurp(p), "first");
  // The 9 counts the zero byte and the line ending. Both must come back unchanged, which a
  // text-mode write or read would not ensure.
  ASSERT_FALSE(WriteFileAtomic(p, std::string("sec\0ond\r\n", 9)));
  EXPECT_EQ(slurp(p), std::string("sec\0ond\r\n", 9));
  EXPECT_FALSE(fs::exists(fs::path(p) += ".tmp"));
  EXPECT_EQ(ReadFile(p).value(), std::string("sec\0ond\r\n", 9));
  // Without sync the flush and the write-through are skipped, but the replacement goes the same
  // way, here with no bytes at all.
  ASSERT_FALSE(WriteFileAtomic(p, "", {.sync = false}));
  EXPECT_EQ(ReadFile(p).value(), "");
}

TEST_F(FsutilWindowsTest, StaleTmpIsReplacedAndAFailedRenameKeepsTheOldContent) {
  fs::path p = dir_ / "config.json";
  // The suffix is added to a temporary copy, so p itself keeps its name.
  std::ofstream(fs::path(p) += ".tmp") << "stale";
  ASSERT_FALSE(WriteFileAtomic(p, "new"));
  EXPECT_EQ(slurp(p), "new");
  // A folder in the target's place cannot be replaced: the error names the
  // step and the .tmp file is gone.
  fs::path folder = dir_ / "taken";
  fs::create_directory(folder);
  std::ofstream(folder / "inside") << "kept";
  Error e = WriteFileAtomic(folder, "x");
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("rename"), std::string::npos) << e.Text();
  EXPECT_FALSE(fs::exists(fs::path(folder) += ".tmp"));
  EXPECT_EQ(slurp(folder / "inside"), "kept");
  // A missing folder fails at the open.
  Error missing = WriteFileAtomic(dir_ / "absent" / "f", "x");
  EXPECT_TRUE(Is(missing, ErrNotExist)) << missing.Text();
}

TEST_F(FsutilWindowsTest, ReadFileErrors) {
  auto missing = ReadFile(dir_ / "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist)) << missing.error().Text();
  // rfind with position 0 can match only at the start, so this asks whether the text begins with
  // "open ".
  EXPECT_EQ(missing.error().Text().rfind("open ", 0), 0u) << missing.error().Text();
  std::ofstream(dir_ / "big") << std::string(100, 'x');
  EXPECT_TRUE(Is(ReadFile(dir_ / "big", {.max_bytes = 99}).error(), ErrTooLarge));
  EXPECT_EQ(ReadFile(dir_ / "big", {.max_bytes = 100}).value().size(), 100u);
  // On Windows a folder already fails at the open; only the failure is checked, not its kind.
  EXPECT_FALSE(ReadFile(dir_));
}

TEST_F(FsutilWindowsTest, Folders) {
  fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_FALSE(MkdirAll(deep));
  EXPECT_TRUE(IsDir(deep));
  ASSERT_FALSE(MkdirAll(deep));
  ASSERT_FALSE(MkdirOwnerOnly(dir_ / "own" / "cfg"));
  EXPECT_TRUE(IsDir(dir_ / "own" / "cfg"));
  std::ofstream(dir_ / "file") << "x";
  EXPECT_TRUE(MkdirAll(dir_ / "file"));
  EXPECT_TRUE(MkdirAll(dir_ / "file" / "sub"));
  EXPECT_FALSE(RemoveIfExists(dir_ / "file"));
  EXPECT_FALSE(RemoveIfExists(dir_ / "file"));
  EXPECT_FALSE(Exists(dir_ / "file"));
}

TEST(Win32Errors, NameTheCallAndAnswerForTheFileSentinels) {
  Error e = win32::ErrorOf("CreateFileW", ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(e.Text().rfind("CreateFileW: ", 0), 0u) << e.Text();
  EXPECT_GT(e.Text().size(), std::string("CreateFileW: ").size());
  // Windows message texts normally end in a line break, which must not reach the error's text.
  EXPECT_NE(e.Text().back(), '\n');
  EXPECT_TRUE(Is(e, ErrNotExist));
  EXPECT_TRUE(Is(win32::ErrorOf("x", ERROR_ACCESS_DENIED), ErrPermission));
  EXPECT_FALSE(Is(win32::ErrorOf("x", ERROR_ACCESS_DENIED), ErrNotExist));
  // The typed error must still be found beneath a wrapping message.
  auto* typed = As<win32::CallError>(Errorf("wrapped: %w", e));
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->Call, "CreateFileW");
  EXPECT_EQ(typed->Code, static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
  // Sets the thread's last error by hand, so no real call has to fail.
  SetLastError(ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(Is(win32::LastError("CreateDirectoryW"), ErrExist));
}

TEST(Win32Text, UTF8AndUTF16RoundTrip) {
  // The explicit length 6 keeps the embedded zero byte, which a plain literal would cut off at
  // "nul".
  for (const std::string& s : std::vector<std::string>{"", "plain", "ñandú €", "\xf0\x9f\x98\x80 astral",
                                                       std::string("nul\0in", 6)}) {
    EXPECT_EQ(win32::Narrow(win32::Widen(s)), s);
  }
  EXPECT_EQ(win32::Widen("é"), L"\u00e9");
  EXPECT_EQ(win32::Widen("\xf0\x9f\x98\x80").size(), 2u);  // a surrogate pair
  // The byte 0xff is never valid in UTF-8. It turns into the replacement character U+FFFD, three
  // bytes in UTF-8, so such input does not survive the round trip.
  EXPECT_EQ(win32::Narrow(win32::Widen("\xff")), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace tarnel::fsutil
