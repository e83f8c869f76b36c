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
    c.make(tmp.path / "config.json");
    auto f = Load(tmp.path);
    ASSERT_FALSE(f.has_value()) << c.what;
    EXPECT_TRUE(Is(f.error(), c.kind)) << c.what << ": " << f.error().Text();
    EXPECT_NE(f.error().Text().find("config.json"), std::string::npos) << f.error().Text();
  }
}

// At the agent's start a config.json that is not JSON at all is set aside
// under a dated name and a fresh one made; one that reads as JSON of another
// shape, or that cannot be read, stays where it is and fails as Load does.
TEST(LoadReplacingDamaged, OnlyAFileThatIsNotJsonIsMovedAside) {
  struct Case {
    const char* what;
    std::string body;
    bool moved;
  };
  for (const Case& c : std::vector<Case>{
           {"empty", "", true},
           {"cut short", R"({"version": 2, "accounts": [{"tarnel": "https://tar)", true},
           {"random bytes", std::string("\x8f\x00\xffZ\x13", 5) + std::string(300, '\x5a'), true},
           {"not an object", "[1,2]", true},
           {"another shape", R"({"accounts": "many"})", false},
       }) {
    TempDir tmp;
    WriteAll(tmp.path / "config.json", c.body);
    auto sink = std::make_shared<MemorySink>();
    auto f = LoadReplacingDamaged(tmp.path, Logger({sink}, Level::Debug));
    std::vector<std::filesystem::path> aside;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path)) {
      if (e.path().filename().string().starts_with("config.json.damaged-")) aside.push_back(e.path());
    }
    if (!c.moved) {
      ASSERT_FALSE(f.has_value()) << c.what;
      EXPECT_TRUE(aside.empty()) << c.what;
      EXPECT_EQ(testing::ReadAll(tmp.path / "config.json"), c.body) << c.what;
      continue;
    }
    ASSERT_TRUE(f.has_value()) << c.what << ": " << f.error().Text();
    EXPECT_TRUE((*f)->Accounts().empty()) << c.what;
    ASSERT_EQ(aside.size(), 1u) << c.what;
    EXPECT_EQ(testing::ReadAll(aside[0]), c.body) << c.what;
    EXPECT_FALSE(std::filesystem::exists(tmp.path / "config.json")) << c.what;
    std::string text = sink->Text();
    EXPECT_NE(text.find("level=ERROR msg=\"config.json was damaged"), std::string::npos) << text;
    EXPECT_NE(text.find(aside[0].string()), std::string::npos) << text;
  }

  // A FIFO fails at once and stays.
  TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp.path / "config.json").c_str(), 0600), 0);
  auto f = LoadReplacingDamaged(tmp.path, Logger::Discard());
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(Is(f.error(), fsutil::ErrNotRegular)) << f.error().Text();
  EXPECT_TRUE(std::filesystem::exists(tmp.path / "config.json"));
}

}  // namespace
}  // namespace tarnel::config
