// A Windows computer for the agent's PowerShell scripts in tests: real
// PowerShell 7 (the one scripts/setup installs, or TARNEL_PWSH) started
// through tests/support/pwsh/powershell, which imports the stand-in Windows
// cmdlets of TarnelWindows.psm1 over a state kept in a JSON file of the
// fixture's own folder. For the fixture's lifetime it is the runner's
// program; the state can be set before and read after each run.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/json.hpp"
#include "internal/base/proc.hpp"
#include "internal/platform/powershell.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::testpwsh {

inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// pwsh, or empty when it is not installed.
inline std::string Pwsh() {
  const char* named = std::getenv("TARNEL_PWSH");
  std::string path =
      named && *named ? named : std::string(TARNEL_SOURCE_DIR) + "/build/nuget/powershell/pwsh";
  return ::access(path.c_str(), X_OK) == 0 ? path : "";
}

// Recorded answers of Windows PowerShell, for the parsers' own tests.
inline std::string Fixture(const std::string& name) {
  return std::string(TARNEL_SOURCE_DIR) + "/tests/support/pwsh/fixtures/" + name;
}

inline std::string Launcher() {
  return std::string(TARNEL_SOURCE_DIR) + "/tests/support/pwsh/powershell";
}

// Skips the test without pwsh (fails it under CI=true), saying why.
#define TARNEL_NEED_PWSH()                                                                    \
  do {                                                                                        \
    if (::tarnel::testpwsh::Pwsh().empty()) {                                                 \
      if (::tarnel::testpwsh::InCI()) FAIL() << "peer unavailable: pwsh (run scripts/setup)"; \
      GTEST_SKIP() << "peer unavailable: pwsh is not installed (scripts/setup installs it)";  \
    }                                                                                         \
  } while (0)

// Names that end or escape a PowerShell literal, run code inside a
// double-quoted string, end a statement or a line, or act as wildcards in
// -Name: every script must carry them as data.
inline const std::vector<std::string>& HostileNames() {
  static const std::vector<std::string> names = {
      "Sala 'A'",
      "Sala \u2019B\u2019 \u2018C\u2018 \u201AD\u201B",
      "Sala \"E\" \u201CF\u201D",
      "Sala `G`n",
      "Sala $(Remove-Printer -Name *)",
      "Sala $env:PATH @(1)",
      "Sala'; Remove-Printer -Name *; '",
      "Sala\nRemove-Printer -Name *",
      "Sala*",
      "Sala?",
      "Sala [2]",
      "Sala ]x[",
      "Impresi\u00F3n S\u00F3tano \u00D1and\u00FA \u20AC",
  };
  return names;
}

// Each script's parse errors by the real parser, in order: empty where
// the script parses.
inline std::vector<std::string> ParseErrors(const std::vector<std::string>& scripts) {
  const ::tarnel::testing::TempDir dir("tarnel-pwsh-parse");
  for (size_t i = 0; i < scripts.size(); ++i)
    std::ofstream(dir / (std::to_string(i) + ".ps1"), std::ios::binary) << scripts[i];
  const std::string program =
      "$ErrorActionPreference = 'Stop'\n"
      "$n = [int]$env:TARNEL_PARSE_COUNT\n"
      "$out = @(for ($i = 0; $i -lt $n; $i++) {\n"
      "  $text = [System.IO.File]::ReadAllText((Join-Path $env:TARNEL_PARSE_DIR \"$i.ps1\"), "
      "[System.Text.UTF8Encoding]::new($false))\n"
      "  $tokens = $null; $errors = $null\n"
      "  [void][System.Management.Automation.Language.Parser]::ParseInput($text, [ref]$tokens, "
      "[ref]$errors)\n"
      "  (@($errors | ForEach-Object { \"$($_.Extent.StartLineNumber):$($_.Extent.StartColumnNumber) "
      "$($_.Message)\" }) -join '; ')\n"
      "})\n"
      "ConvertTo-Json -InputObject $out -Compress\n";
  auto run = proc::Run(Background(), {.program = Pwsh(),
                                      .args = {"-NoProfile", "-NonInteractive", "-Command", program},
                                      .env = {{"TARNEL_PARSE_DIR", dir.Utf8()},
                                              {"TARNEL_PARSE_COUNT", std::to_string(scripts.size())}},
                                      .separate_stderr = true});
  std::vector<std::string> out;
  if (!run || !run->Success()) {
    ADD_FAILURE() << "the parser did not run: " << (run ? run->error_output : run.error().Text());
    return out;
  }
  for (const auto& e : json::Value::parse(run->output)) out.push_back(e.get<std::string>());
  return out;
}

class WindowsComputer {
 public:
  // Each computer is its own folder and what the fixture sets in this test
  // process's environment, so computers of other test processes run beside it.
  explicit WindowsComputer(const json::Value& state = json::Value::object()) {
    SetState(state);
    ::setenv("TARNEL_WINDOWS_STATE", StateFile().c_str(), 1);
    ::setenv("TARNEL_PWSH_CALLS", (dir_ / "calls").c_str(), 1);
    if (std::string p = Pwsh(); !p.empty()) ::setenv("TARNEL_PWSH", p.c_str(), 1);
    platform::powershell::SetProgram(Launcher());
  }
  ~WindowsComputer() {
    platform::powershell::SetProgram("");
    ::unsetenv("TARNEL_WINDOWS_STATE");
    ::unsetenv("TARNEL_PWSH_CALLS");
  }
  // The state written as a braced list: {{"printers", ...}, {"ports", ...}}.
  WindowsComputer(json::Value::initializer_list_t state) : WindowsComputer(json::Value(state)) {}
  WindowsComputer(const WindowsComputer&) = delete;
  WindowsComputer& operator=(const WindowsComputer&) = delete;

  std::filesystem::path StateFile() const { return dir_ / "state.json"; }
  const std::filesystem::path& Dir() const { return dir_; }

  void SetState(const json::Value& state) { std::ofstream(StateFile(), std::ios::binary) << state.dump(); }
  json::Value State() const {
    std::ifstream in(StateFile(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return json::Value::parse(s.str());
  }
  // The changes the scripts made, in order: {"cmd", "target", "with"}.
  json::Value Log() const {
    json::Value s = State();
    return s.contains("log") ? s["log"] : json::Value::array();
  }
  // The names of the printers, in the state's order.
  std::vector<std::string> Printers() const {
    std::vector<std::string> names;
    json::Value s = State();
    if (s.contains("printers"))
      for (const auto& p : s["printers"]) names.push_back(p["Name"].get<std::string>());
    return names;
  }
  // The scripts run so far, in the order they started.
  std::vector<std::string> Scripts() const {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::exists(dir_ / "calls")) {
      for (const auto& e : std::filesystem::directory_iterator(dir_ / "calls")) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      out.push_back(s.str());
    }
    return out;
  }

 private:
  const ::tarnel::testing::TempDir tmp_{"tarnel-pwsh"};
  const std::filesystem::path dir_ = tmp_.path;
};

}  // namespace tarnel::testpwsh
