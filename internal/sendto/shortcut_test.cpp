#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/fsutil.hpp"
#include "internal/platform/powershell.hpp"
#include "internal/sendto/sendto.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::sendto {
namespace {

namespace fs = std::filesystem;

TEST(ShortcutScriptTest, EveryValueIsQuotedCompletely) {
  // PowerShell takes U+2018 to U+201B as single quotes too, so each of them is doubled like the
  // plain one: two plain quotes become four. The last case would otherwise close the string and
  // run as a command.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:\\Program Files\\MORVIK\\tarnel-local.exe", "C:\\Program Files\\MORVIK\\tarnel-local.exe"},
      {"C:\\Users\\O'Brien\\a.exe", "C:\\Users\\O''Brien\\a.exe"},
      {"''", "''''"},
      {"a\u2018b", "a\u2018\u2018b"},
      {"a\u2019b", "a\u2019\u2019b"},
      {"a\u201Ab", "a\u201A\u201Ab"},
      {"a\u201Bb", "a\u201B\u201Bb"},
      {"\u201C\u201D\"$(x)`", "\u201C\u201D\"$(x)`"},  // double quotes and $ mean nothing inside '...'
      {"'); Remove-Item C:\\ -Recurse; ('", "''); Remove-Item C:\\ -Recurse; (''"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::powershell::QuoteSingle(c.in), c.want) << c.in;

  EXPECT_EQ(
      shortcutScript("C:\\Users\\O'Brien\\SendTo\\Enviar a MORVIK Tarnel.lnk", "C:\\T\u2019s\\t.exe",
                     "Enviar a MORVIK Tarnel"),
      "$s = (New-Object -ComObject WScript.Shell).CreateShortcut('C:\\Users\\O''Brien\\SendTo\\Enviar a "
      "MORVIK Tarnel.lnk'); $s.TargetPath = 'C:\\T\u2019\u2019s\\t.exe'; $s.Arguments = 'send-to'; "
      "$s.IconLocation = 'C:\\T\u2019\u2019s\\t.exe,0'; $s.Description = 'Enviar a MORVIK Tarnel'; "
      "$s.Save()");
}

// A stand-in for powershell.exe: a shell script in a temporary folder.
class ShortcutRunTest : public ::testing::Test {
 protected:
  fs::path root;
  void SetUp() override {
#ifdef _WIN32
    // The skip returns from SetUp, so no folder is made and the test bodies do not run.
    GTEST_SKIP() << "the PowerShell stand-in of these tests is a shell script";
#endif
    root = ::tarnel::testing::MakeTempDir("tarnel-sendto");
  }
  void TearDown() override {
    // Reset before the folder goes, so that later tests do not start a deleted script.
    platform::powershell::SetProgram("");
    fs::remove_all(root);
  }
  void standIn(const std::string& body) {
    fs::path p = root / "powershell";
    // The stream is a temporary that closes at the end of this statement; a script still open for
    // writing could not be executed.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    platform::powershell::SetProgram(p.string());
  }
};

TEST_F(ShortcutRunTest, RunsTheScriptWithThePartsArguments) {
  standIn("printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"");
  fs::path lnk = root / "roaming" / "Microsoft" / "Windows" / "SendTo" / std::string(kShortcutName);
  // The SendTo folder does not exist yet, so this also shows that makeShortcut creates it.
  ASSERT_FALSE(makeShortcut(Background(), lnk, "/opt/it's/tarnel-local"));
  EXPECT_TRUE(fs::is_directory(lnk.parent_path()));
  std::string args = fsutil::ReadFile(root / "args").value_or("");
  // The prefix and the script must arrive as one argument after -Command; the last newline is the
  // one printf adds.
  EXPECT_EQ(args, "-NoProfile\n-NonInteractive\n-ExecutionPolicy\nBypass\n-Command\n" +
                      std::string(platform::powershell::kUtf8Prefix) +
                      shortcutScript(lnk.string(), "/opt/it's/tarnel-local", kDescription) + "\n")
      << args;
}

TEST_F(ShortcutRunTest, AFailureCarriesPowerShellsOutput) {
  // The message goes to standard error with spaces around it: it must be picked up from there and
  // arrive trimmed.
  standIn("echo '  New-Object : class not registered  ' >&2; exit 1");
  Error err = makeShortcut(Background(), root / "SendTo" / "x.lnk", "/opt/t");
  EXPECT_EQ(err.Text(), "sendto: New-Object : class not registered");

  platform::powershell::SetProgram("");
#ifndef _WIN32
  // Nothing to run here, and no output: the runner's own error says why.
  Error none = makeShortcut(Background(), root / "SendTo" / "x.lnk", "/opt/t");
  EXPECT_EQ(none.Text(), "sendto: " + platform::powershell::ErrNoPowerShell.Text());
  // With no output the runner's error is wrapped, so it can still be recognised and not only read.
  EXPECT_TRUE(Is(none, platform::powershell::ErrNoPowerShell));
#endif
}

}  // namespace
}  // namespace tarnel::sendto
