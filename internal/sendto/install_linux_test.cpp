/*
 * Runs Install, EntryPath and Remove against a temporary XDG_DATA_HOME, so the person's own
 * applications folder is not touched, and checks apart from that how desktopEntry quotes a path.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "internal/base/fsutil.hpp"
#include "internal/sendto/sendto.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::sendto {
namespace {

namespace fs = std::filesystem;

class SendToEntryTest : public ::testing::Test {
 protected:
  fs::path root;
  // Without a value the variable was unset before the test; TearDown tells that from one set to an
  // empty string.
  std::optional<std::string> saved;
  void SetUp() override {
    root = ::tarnel::testing::MakeTempDir("tarnel-sendto-entry");
    if (const char* v = std::getenv("XDG_DATA_HOME")) saved = v;
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  }
  void TearDown() override {
    if (saved) {
      ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    fs::remove_all(root);
  }
};

TEST_F(SendToEntryTest, InstallWritesTheEntryAndRemoveDeletesIt) {
  fs::path entry = root / "applications" / std::string(kDesktopEntryName);
  ASSERT_EQ(EntryPath().value_or(""), entry);
  ASSERT_FALSE(Install());
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string text = fsutil::ReadFile(entry).value_or("");
  EXPECT_NE(text.find("\nName=Enviar a MORVIK Tarnel\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=\"" + exe + "\" send-to %F\n"), std::string::npos) << text;
  ASSERT_FALSE(Install());  // replaces
  ASSERT_FALSE(Remove());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(Remove());  // already gone
}

TEST(SendToDesktopEntryTest, ThePathIsQuotedForTheExecKey) {
  Result<std::string> e = desktopEntry("/opt/a \"b\" $c 100%/tarnel-local");
  ASSERT_TRUE(e);
  // An Exec value is unescaped twice, as a string and then as a quoted argument, so a quote or a
  // dollar in the path gets two backslashes; a percent is doubled because a single one starts a
  // field code.
  EXPECT_NE(e->find("\nExec=\"/opt/a \\\\\"b\\\\\" \\\\$c 100%%/tarnel-local\" send-to %F\n"),
            std::string::npos)
      << *e;
  // A line break would end the key's line, so such a path must give an error.
  EXPECT_FALSE(desktopEntry("/opt/a\nb"));
}

}  // namespace
}  // namespace tarnel::sendto
