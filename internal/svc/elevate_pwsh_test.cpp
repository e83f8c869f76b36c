// The elevated run's command as real PowerShell reads it, over the stand-in
// Windows cmdlets: the program and every argument reach Start-Process, and
// the command line it builds, as they were given.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"
#include "internal/platform/powershell.hpp"
#include "internal/svc/svc.hpp"
#include "tests/support/pwsh/computer.hpp"

namespace tarnel::svc {
namespace {

using namespace std::chrono_literals;

platform::powershell::Output runScript(const std::string& script, Duration deadline) {
  auto [ctx, cancel] = WithTimeout(Background(), deadline);
  platform::powershell::Output r = platform::powershell::Run(ctx, script);
  cancel();
  return r;
}

TEST(ServiceElevationPwsh, HostileArgumentsReachTheElevatedProgramAsGiven) {
  TARNEL_NEED_PWSH();
  testpwsh::WindowsComputer pc;
  std::vector<std::string> exes, scripts;
  std::vector<std::vector<std::string>> argvs;
  for (const std::string& n : testpwsh::HostileNames()) {
    exes.push_back("C:\\Program Files\\" + n + "\\tarnel-local.exe");
    argvs.push_back({"service", "install", "--name", n, "C:\\a b\\", "say \"hi\" \\\"", ""});
    scripts.push_back(elevateCommand(exes.back(), argvs.back()));
  }
  std::vector<std::string> errors = testpwsh::ParseErrors(scripts);
  ASSERT_EQ(errors.size(), scripts.size());
  for (size_t i = 0; i < scripts.size(); ++i) EXPECT_EQ(errors[i], "") << scripts[i];

  // Each command ends the run with the program's exit status: one run each
  // would be slow, so all run in one, without their last statement (the
  // whole command runs below).
  std::string all;
  const std::string exit = "; exit $p.ExitCode";
  for (const std::string& s : scripts) {
    ASSERT_TRUE(s.ends_with(exit)) << s;
    all += s.substr(0, s.size() - exit.size()) + "\n";
  }
  platform::powershell::Output r = runScript(all, 300s);
  ASSERT_FALSE(r.Failure) << r.Failure.Text() << "\n" << r.Text();
  json::Value started = pc.State()["processes"];
  ASSERT_EQ(started.size(), scripts.size());
  for (size_t i = 0; i < scripts.size(); ++i) {
    // Not a path of this computer: the lookup finds nothing and the cmdlet
    // takes the text as it is written.
    EXPECT_EQ(started[i]["FilePath"], platform::powershell::ProgramPath(exes[i]));
    EXPECT_EQ(started[i]["Verb"], "RunAs");
    EXPECT_EQ(started[i]["Argv"], json::Value(argvs[i])) << started[i]["CommandLine"];
  }

  // The person says no: the run fails with Windows' words for it.
  pc.SetState({{"elevation", "cancel"}});
  r = runScript(scripts[0], 120s);
  EXPECT_TRUE(r.Failure);
  EXPECT_TRUE(Is(elevationError(r.Failure, r.Text()), ErrPasswordNotGiven)) << r.Text();
}

namespace fs = std::filesystem;

// The folders "Sala [2]", "Sala?" and "Sala*" would match as wildcards.
const char* const kLookAlikes[] = {"Sala 2", "SalaZ", "Sala x"};

// A program that writes its own path to `record` and ends.
void writeProgram(const fs::path& p, const fs::path& record) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << "#!/bin/sh\nprintf '%s' \"$0\" > '" << record.string() << "'\n";
  fs::permissions(p, fs::perms::owner_all);
}

// Each program sits in a folder of a hostile name beside folders that the
// name matches as a wildcard, each with a program of its own. PowerShell's
// own Start-Process (not the stand-in: its lookup of the program is what
// reads the path as a pattern) starts the named program alone; given the
// path as it is, it starts a look-alike or nothing. Then the elevated run's
// command names that same program to the stand-in's Start-Process, which
// finds it by the same lookup.
TEST(ServiceElevationPwsh, TheProgramStartedIsTheOneNamedNotALookAlike) {
  TARNEL_NEED_PWSH();
  testpwsh::WindowsComputer pc;
  const fs::path root = pc.Dir() / "Programas", record = pc.Dir() / "started";
  for (const char* l : kLookAlikes) writeProgram(root / l / "tarnel-local.exe", record);
  auto startedBy = [&](const std::string& file_path) {
    fs::remove(record);
    platform::powershell::Output r = runScript(
        "$ErrorActionPreference = 'Stop'; "
        "Microsoft.PowerShell.Management\\Start-Process -Wait -FilePath '" +
            platform::powershell::QuoteSingle(file_path) + "'",
        120s);
    return r.Failure ? std::string() : fsutil::ReadFile(record).value_or("");
  };
  // The fault mended: as it is, the path starts a look-alike.
  writeProgram(root / "Sala [2]" / "tarnel-local.exe", record);
  EXPECT_EQ(startedBy((root / "Sala [2]" / "tarnel-local.exe").string()),
            (root / "Sala 2" / "tarnel-local.exe").string());

  std::vector<std::string> exes;
  std::string script;
  const std::string exit = "; exit $p.ExitCode";
  for (const std::string& n : testpwsh::HostileNames()) {
    const fs::path exe = root / fsutil::FromUtf8(n) / "tarnel-local.exe";
    writeProgram(exe, record);
    exes.push_back(fsutil::ToUtf8(exe));
    EXPECT_EQ(startedBy(platform::powershell::ProgramPath(exes.back())), exe.string()) << n;
    // All in one run, without the statement that ends it.
    const std::string line = elevateCommand(exes.back(), {"service", "install"});
    ASSERT_TRUE(line.ends_with(exit)) << line;
    script += line.substr(0, line.size() - exit.size()) + "\n";
  }
  platform::powershell::Output r = runScript(script, 300s);
  ASSERT_FALSE(r.Failure) << r.Failure.Text() << "\n" << r.Text();
  json::Value started = pc.State()["processes"];
  ASSERT_EQ(started.size(), exes.size());
  for (size_t i = 0; i < exes.size(); ++i) EXPECT_EQ(started[i]["FilePath"], exes[i]);
}

}  // namespace
}  // namespace tarnel::svc
