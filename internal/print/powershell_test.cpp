// The PowerShell runner, run for real by PowerShell 7 over the stand-in
// Windows cmdlets.
#include "internal/print/powershell.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"
#include "internal/base/sysenv.hpp"
#include "internal/platform/powershell.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/pwsh/computer.hpp"

namespace tarnel::print {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testpwsh::WindowsComputer;

// Covers the encoding both ways: the accented letter and the euro sign must survive the trip, and
// the recorded script must be the caller's text with the UTF-8 prefix in front.
TEST(PowerShell, RunsTheScriptBehindThePrefixAndAnswersInUtf8) {
  TARNEL_NEED_PWSH();
  WindowsComputer pc({{"printers", {{{"Name", "Recepci\u00f3n \u20ac"}}}}});
  PsResult r = ps(Background(), "(Get-Printer).Name");
  ASSERT_FALSE(r.Failure) << r.Text();
  EXPECT_EQ(strutil::TrimSpace(r.Out), "Recepci\u00f3n \u20ac");
  EXPECT_EQ(pc.Scripts(),
            std::vector<std::string>{
                "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); (Get-Printer).Name"});
}

// A warning on standard error must not spoil the JSON: psRows reads Out alone, while Text() gives
// the output first and the error text after it.
TEST(PowerShell, KeepsStandardErrorOutOfTheAnswer) {
  TARNEL_NEED_PWSH();
  WindowsComputer pc({{"printers", {{{"Name", "Oficina"}}}}});
  PsResult r =
      ps(Background(),
         "Write-Error 'the CIM server answered slowly'; Get-CimInstance Win32_Printer | Select-Object "
         "Name | ConvertTo-Json -Compress");
  ASSERT_FALSE(r.Failure) << r.Text();
  auto rows = psRows(r.Out);
  ASSERT_TRUE(rows) << rows.error().Text() << "\n" << r.Out;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["Name"], "Oficina");
  EXPECT_THAT(r.Err, HasSubstr("the CIM server answered slowly"));
  EXPECT_THAT(r.Text(), ::testing::StartsWith("{\"Name\":\"Oficina\"}\n"));
}

// Exit code 3 has to show up in Failure without costing the text printed before it; Text() joins
// both streams, here with one line break between them.
TEST(PowerShell, AFailedScriptKeepsItsOutput) {
  TARNEL_NEED_PWSH();
  WindowsComputer pc;
  PsResult r =
      ps(Background(), "Write-Output 'partial'; [Console]::Error.WriteLine('Access denied'); exit 3");
  EXPECT_EQ(r.Failure.Text(), "exit status 3");
  EXPECT_EQ(r.Text(), "partial\nAccess denied");
}

// pwsh replays the start-up profile it recorded last (in the cache folder,
// shared by every run on the machine) on background threads, and whether a
// module's assembly is loaded by the script's first line depends on it: a
// stand-in cmdlet must not lean on such an assembly's types. An empty cache
// folder is the run that preloads nothing.
TEST(PowerShell, AStandInCmdletServesAsTheFirstLineWhateverPwshPreloads) {
  TARNEL_NEED_PWSH();
  WindowsComputer pc;
  const std::filesystem::path cache = pc.Dir() / "cache";
  std::filesystem::create_directories(cache);
  const std::optional<std::string> kept = sysenv::LookupEnv("XDG_CACHE_HOME");
  ::setenv("XDG_CACHE_HOME", fsutil::ToUtf8(cache).c_str(), 1);
  PsResult r =
      ps(Background(), "Test-Path -LiteralPath '" + platform::powershell::QuoteSingle(pc.Dir().string()) +
                           "' -PathType Container");
  // The variable is put back before the first assertion, because a failing ASSERT leaves the test
  // at once and later tests would inherit the empty cache folder.
  if (kept) {
    ::setenv("XDG_CACHE_HOME", kept->c_str(), 1);
  } else {
    ::unsetenv("XDG_CACHE_HOME");
  }
  ASSERT_FALSE(r.Failure) << r.Text();
  EXPECT_EQ(strutil::TrimSpace(r.Out), "True") << r.Err;
  EXPECT_EQ(strutil::TrimSpace(r.Err), "");
}

// Reads the process state from /proc. The program name stands in brackets and may itself hold ")",
// so the last one is searched for; the state letter follows after a blank. In "42 (sleep) S 1" the
// bracket is at index 9 and the state at 11. A missing file means the process is gone.
bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  // A zombie has ended; nothing here may reap it.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Cancelling has to end the whole process tree, not just PowerShell: the script starts a long
// sleep, writes its process id to a file and then sleeps itself, so the test can follow the child
// from outside.
TEST(PowerShell, AScriptEndedByItsContextIsKilledWithWhatItStarted) {
  TARNEL_NEED_PWSH();
  WindowsComputer pc;
  const std::filesystem::path pid_file = pc.Dir() / "child.pid";
  auto [ctx, cancel] = WithCancel(Background());
  PsResult r;
  // The context is copied into the lambda by name, since a structured binding can't be relied on
  // for a plain capture. r belongs to this thread until the join.
  std::thread run([&, ctx = ctx] {
    r = ps(ctx, "$c = [System.Diagnostics.Process]::Start('/bin/sleep', '600'); Set-Content -LiteralPath '" +
                    platform::powershell::QuoteSingle(pid_file.string()) +
                    "' -Value $c.Id; Start-Sleep -Seconds 600");
  });
  int child = 0;
  // EXPECT rather than ASSERT: returning here would destroy a thread that is still joinable, which
  // ends the whole test program. The wait is for a readable number, as the file may exist before
  // its content does.
  EXPECT_TRUE(tarnel::testing::eventually(
      [&] {
        std::ifstream in(pid_file);
        return static_cast<bool>(in >> child);
      },
      120s));
  cancel();
  run.join();
  EXPECT_TRUE(Is(r.Failure, ErrCanceled)) << r.Failure.Text();
  // A child still at 0 was never read from the file, and 0 must not reach kill, where it means the
  // caller's whole process group.
  ASSERT_GT(child, 0) << "the script did not start its child";
  EXPECT_TRUE(tarnel::testing::eventually([&] { return !running(child); }, 30s));
  // Clears up after a failed check, so that the sleep doesn't outlive the test by ten minutes.
  if (running(child)) ::kill(child, SIGKILL);
}

TEST(PowerShell, WithoutAProgramThePlatformIsMissing) {
  platform::powershell::SetProgram("");
  PsResult r = ps(Background(), "Get-Printer");
  EXPECT_TRUE(Is(r.Failure, platform::powershell::ErrNoPowerShell));
}

// PowerShell takes the curly quotes U+2018 to U+201B as single quotes too, so each must be doubled
// like the plain one. Dollar signs, backticks, double quotes and line breaks have no meaning
// inside such a literal and stay as they are.
TEST(PowerShell, LiteralsQuoteEveryKindOfSingleQuote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "''"},
      {"Oficina", "'Oficina'"},
      {"it's", "'it''s'"},
      {"a\u2018b\u2019c\u201Ad\u201Be", "'a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be'"},
      {"$env:TEMP `n \"x\" ; Remove-Item", "'$env:TEMP `n \"x\" ; Remove-Item'"},
      {"l\xC3\xADnea\r\nnueva", "'l\xC3\xADnea\r\nnueva'"},
  };
  for (const auto& c : cases) EXPECT_EQ(Literal(c.in), c.want) << c.in;
}

// Blank output is a success with no rows, whereas text before the JSON, a list of numbers or a
// bare string is an error, so a caller can tell "nothing found" from "not understood".
TEST(PowerShell, RowsOfTheThreeShapes) {
  EXPECT_TRUE(psRows("")->empty());
  EXPECT_TRUE(psRows(" \r\n")->empty());
  auto one = psRows("\xEF\xBB\xBF{\"Name\":\"A\"}\r\n");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  auto many = psRows("[{\"Name\":\"A\"},{\"Name\":\"B\"}]");
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), 2u);
  EXPECT_FALSE(psRows("WARNING: x\r\n{\"Name\":\"A\"}"));
  EXPECT_FALSE(psRows("[1,2]"));
  EXPECT_FALSE(psRows("\"text\""));
}

}  // namespace
}  // namespace tarnel::print
