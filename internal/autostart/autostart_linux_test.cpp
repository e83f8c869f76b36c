/*
 * Checks how autostart is switched on and off on Linux, where the state is a desktop entry plus an
 * opt-out key in a settings file. The fixture redirects both XDG variables before each test, so
 * Enable and Disable change temporary files instead of the person's own, and the assertions then
 * read those files back. The environment belongs to the whole process, so these tests must not run
 * on parallel threads.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "internal/autostart/autostart.hpp"
#include "internal/base/fsutil.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::autostart {
namespace {

namespace fs = std::filesystem;

// Points the user's and the system's configuration folders into a temporary folder.
class AutostartTest : public ::testing::Test {
 protected:
  fs::path root, home, system;
  // An empty optional means the variable was unset, so TearDown unsets it again instead of leaving
  // an empty string.
  std::optional<std::string> saved_home, saved_dirs;

  void SetUp() override {
    root = ::tarnel::testing::MakeTempDir("tarnel-autostart");
    home = root / "config";
    system = root / "xdg";
    // Copied before setenv runs, because that call may invalidate the pointer getenv returned.
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) saved_home = v;
    if (const char* v = std::getenv("XDG_CONFIG_DIRS")) saved_dirs = v;
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root / "none").string().append(":").append(system.string()).c_str(), 1);
  }
  void TearDown() override {
    auto restore = [](const char* name, const std::optional<std::string>& v) {
      if (v) {
        ::setenv(name, v->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    };
    restore("XDG_CONFIG_HOME", saved_home);
    restore("XDG_CONFIG_DIRS", saved_dirs);
    fs::remove_all(root);
  }

  fs::path entry() const { return home / "autostart" / std::string(kEntryName); }
  fs::path settings() const { return home / "MORVIK" / "Tarnel Local.conf"; }
  // A file that can't be read gives a marker text, so a comparison fails with a readable message.
  std::string read(const fs::path& p) const { return fsutil::ReadFile(p).value_or("<missing>"); }
  void write(const fs::path& p, const std::string& text) const {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the next call reads it.
    std::ofstream(p) << text;
  }
};

TEST_F(AutostartTest, EnableWritesTheEntryAndDisableRemovesItKeepingTheOptOut) {
  ASSERT_FALSE(Enable()) << "enable";
  // Enable records the running binary, which here is the test program itself.
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string text = read(entry());
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\nName=MORVIK Tarnel Local\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nExec=\"" + exe + "\" run --autostart\n"), std::string::npos) << text;
  EXPECT_TRUE(Enabled());
  EXPECT_FALSE(Suppressed());

  // Other settings of the program's file survive both switches.
  write(settings(), "Other=7\n");
  ASSERT_FALSE(Disable());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(read(settings()), "Other=7\nAutostartOff=1\n");
  EXPECT_TRUE(Suppressed());
  EXPECT_FALSE(Enabled());

  ASSERT_FALSE(Enable());
  EXPECT_EQ(read(settings()), "Other=7\n");
  EXPECT_TRUE(fs::exists(entry()));
  EXPECT_TRUE(Enabled());
}

TEST_F(AutostartTest, DisableWithNothingBeforeCreatesTheOptOut) {
  ASSERT_FALSE(Disable());
  EXPECT_EQ(read(settings()), "AutostartOff=1\n");
  EXPECT_TRUE(Suppressed());
  // A value that is not a number, or 0, is no opt-out.
  write(settings(), "AutostartOff=yes\n");
  EXPECT_FALSE(Suppressed());
  write(settings(), "AutostartOff=0\n");
  EXPECT_FALSE(Suppressed());
}

TEST_F(AutostartTest, ASystemEntryCountsAndIsNeverTouched) {
  // This folder comes second in XDG_CONFIG_DIRS, after one that is never created, so finding the
  // entry also shows that the search goes past a missing folder.
  fs::path machine = system / "autostart" / std::string(kEntryName);
  write(machine, "[Desktop Entry]\nExec=/opt/x run --autostart\n");
  ASSERT_FALSE(Enable());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_TRUE(Enabled());
  ASSERT_FALSE(Disable());
  // The opt-out wins over the system entry, which is still there.
  EXPECT_FALSE(Enabled());
  EXPECT_TRUE(fs::exists(machine));
}

TEST_F(AutostartTest, AnExistingUserEntryIsLeftAsItIs) {
  write(entry(), "[Desktop Entry]\nExec=/elsewhere run --autostart\n");
  ASSERT_FALSE(Enable());
  EXPECT_EQ(read(entry()), "[Desktop Entry]\nExec=/elsewhere run --autostart\n");
}

TEST(AutostartCommandTest, RunValueQuotesThePath) {
  EXPECT_EQ(runCommand("C:\\Program Files\\MORVIK\\tarnel-local.exe"),
            "\"C:\\Program Files\\MORVIK\\tarnel-local.exe\" run --autostart");
}

}  // namespace
}  // namespace tarnel::autostart
