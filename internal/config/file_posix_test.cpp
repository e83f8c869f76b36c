#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "internal/base/fsutil.hpp"
#include "internal/config/config.hpp"
#include "internal/config/testutil_test.hpp"

namespace tarnel::config {
namespace {

using testing::TempDir;
using testing::WriteAll;

// What sits at config.json may be anything: it is refused at once, without
// waiting on a writer or reading without end.
TEST(Load, OnlyARegularFileOfSaneSizeIsRead) {
  struct Case {
    const char* what;
    void (*make)(const std::filesystem::path&);
    const Error& kind;
  };
  for (const Case& c : std::vector<Case>{
           {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
            fsutil::ErrNotRegular},
           {"link to /dev/zero",
            [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); },
            fsutil::ErrNotRegular},
           {"huge",
            [](const std::filesystem::path& p) {
              WriteAll(p, "{}");
              std::filesystem::resize_file(p, 300u << 20);  // sparse: costs no disk
            },
            fsutil::ErrTooLarge},
       }) {
    TempDir tmp;
    c.make(tmp.path() / "config.json");
    auto f = Load(tmp.path());
    ASSERT_FALSE(f.has_value()) << c.what;
    EXPECT_TRUE(Is(f.error(), c.kind)) << c.what << ": " << f.error().Text();
    EXPECT_NE(f.error().Text().find("config.json"), std::string::npos) << f.error().Text();
  }
}

}  // namespace
}  // namespace tarnel::config
