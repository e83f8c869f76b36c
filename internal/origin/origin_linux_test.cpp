/*
 * Compares the zone text as whole strings, and checks Mark by reading the attribute back from a
 * real file. Each MarkTest case works in a temporary folder of its own, which SetUp fills with one
 * small file and TearDown deletes. The temporary folder must be on a file system that takes user
 * attributes, or the marking case fails.
 */
#include "internal/origin/origin.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "internal/base/fsutil.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::origin {
namespace {

namespace fs = std::filesystem;

TEST(ZoneIdentifier, TwoOrThreeCrLfLines) {
  EXPECT_EQ(zoneIdentifier("https://tarnel.example"),
            "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=https://tarnel.example\r\n");
  EXPECT_EQ(zoneIdentifier(""), "[ZoneTransfer]\r\nZoneId=3\r\n");
}

class MarkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = ::tarnel::testing::MakeTempDir("tarnel-origin");
    file = dir / "Acta.docx";
    std::ofstream(file) << "content";
  }
  void TearDown() override { fs::remove_all(dir); }

  std::optional<std::string> mark() const {
    char buf[4096];
    ssize_t n = ::getxattr(file.c_str(), "user.xdg.origin.url", buf, sizeof buf);
    // No attribute gives nothing, while an empty attribute gives an empty string; the check after
    // marking with an empty address relies on this difference.
    if (n < 0) return std::nullopt;
    // The value carries no terminating NUL, so its length comes from n.
    return std::string(buf, static_cast<size_t>(n));
  }

  fs::path dir, file;
};

TEST_F(MarkTest, TheLatestMarkReplacesTheFormerAndTheFileStaysAsItIs) {
  ASSERT_FALSE(Mark(file, "https://tarnel.example/app"));
  EXPECT_EQ(mark(), "https://tarnel.example/app");
  ASSERT_FALSE(Mark(file, "https://b.example"));
  EXPECT_EQ(mark(), "https://b.example");
  ASSERT_FALSE(Mark(file, ""));
  EXPECT_EQ(mark(), "");  // marked, from an unknown address
  EXPECT_EQ(fsutil::ReadFile(file).value_or(""), "content");
}

TEST_F(MarkTest, AFileThatCannotBeMarkedIsAnError) {
  Error e = Mark(dir / "missing.pdf", "https://tarnel.example");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("the file could not be marked as downloaded: ")) << e.Text();
  // The ENOENT from setxattr can still be recognised through the wrapped message.
  EXPECT_TRUE(Is(e, fsutil::ErrNotExist));
  // /proc takes no user attributes: the file system refuses the mark.
  e = Mark("/proc/self/status", "https://tarnel.example");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("the file could not be marked as downloaded: ")) << e.Text();
}

}  // namespace
}  // namespace tarnel::origin
