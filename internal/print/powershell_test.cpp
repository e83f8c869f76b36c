// The PowerShell runner, run for real against the stand-in program.
#include "internal/print/powershell.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>

#include "internal/platform/powershell.hpp"
#include "internal/print/fakeps_test.hpp"

namespace tarnel::print {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakePowerShell;
using ::testing::HasSubstr;

TEST(PowerShell, RunsTheProgramWithTheExactArgumentsAndThePrefix) {
  FakePowerShell fake;
  fake.Rules({{{"contains", "Get-Date"}, {"stdout", "hoy"}}});
  PsResult r = ps(Background(), "Get-Date -Format o");
  ASSERT_FALSE(r.Failure) << r.Failure.Text();
  EXPECT_EQ(r.Out, "hoy");
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(
      calls[0].args,
      ElementsAre("-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
                  "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); Get-Date -Format o"));
}

TEST(PowerShell, KeepsStandardErrorOutOfTheAnswer) {
  FakePowerShell fake;
  fake.Rules({{{"contains", "Win32_Printer"},
               {"stdout", "{\"Name\":\"Oficina\"}\r\n"},
               {"stderr", "WARNING: the CIM server answered slowly\r\n"}}});
  PsResult r = ps(Background(), "Get-CimInstance Win32_Printer | ConvertTo-Json");
  ASSERT_FALSE(r.Failure);
  auto rows = psRows(r.Out);
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["Name"], "Oficina");
  EXPECT_EQ(r.Err, "WARNING: the CIM server answered slowly\r\n");
  EXPECT_EQ(r.Text(), "{\"Name\":\"Oficina\"}\nWARNING: the CIM server answered slowly");
}

TEST(PowerShell, AFailedScriptKeepsItsOutput) {
  FakePowerShell fake;
  fake.Rules({{{"contains", "Remove-Printer"},
               {"stdout", "partial\n"},
               {"stderr", "Access denied\n"},
               {"exit", 3}}});
  PsResult r = ps(Background(), "Remove-Printer -Name 'x'");
  EXPECT_EQ(r.Failure.Text(), "exit status 3");
  EXPECT_EQ(r.Text(), "partial\nAccess denied");
}

bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  // A zombie has ended; nothing here may reap it.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(PowerShell, AScriptPastItsDeadlineIsKilledWithWhatItStarted) {
  FakePowerShell fake;
  fake.Rules({{{"contains", "Start-Sleep"}, {"delay_ms", 30000}, {"child", true}, {"stdout", "late"}}});
  auto [ctx, cancel] = WithTimeout(Background(), 700ms);
  auto start = std::chrono::steady_clock::now();
  PsResult r = ps(ctx, "Start-Process notepad; Start-Sleep 30");
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(Is(r.Failure, ErrDeadlineExceeded)) << r.Failure.Text();
  std::ifstream pid_file(fake.Dir() / "child.pid");
  int child = 0;
  ASSERT_TRUE(pid_file >> child) << "the stand-in did not start its child";
  for (int i = 0; i < 100 && running(child); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(running(child));
  if (running(child)) ::kill(child, SIGKILL);
}

TEST(PowerShell, WithoutAProgramThePlatformIsMissing) {
  platform::powershell::SetProgram("");
  PsResult r = ps(Background(), "Get-Printer");
  EXPECT_TRUE(Is(r.Failure, platform::powershell::ErrNoPowerShell));
}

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
  for (const auto& c : cases) EXPECT_EQ(psLiteral(c.in), c.want) << c.in;
}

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
