// The elevated run's command as real PowerShell reads it, over the stand-in
// Windows cmdlets: the program and every argument reach Start-Process, and
// the command line it builds, as they were given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/strutil.hpp"
#include "internal/platform/powershell.hpp"
#include "internal/svc/svc.hpp"
#include "tests/support/pwsh/computer.hpp"

namespace tarnel::svc {
namespace {

using namespace std::chrono_literals;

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
  std::string out;
  Error e = platform::powershell::Run(Background(), all, 300s, &out);
  ASSERT_FALSE(e) << e.Text() << "\n" << out;
  json::Value started = pc.State()["processes"];
  ASSERT_EQ(started.size(), scripts.size());
  for (size_t i = 0; i < scripts.size(); ++i) {
    EXPECT_EQ(started[i]["FilePath"], exes[i]);
    EXPECT_EQ(started[i]["Verb"], "RunAs");
    EXPECT_EQ(started[i]["Argv"], json::Value(argvs[i])) << started[i]["CommandLine"];
  }

  // The person says no: the run fails with Windows' words for it.
  pc.SetState({{"elevation", "cancel"}});
  e = platform::powershell::Run(Background(), scripts[0], 120s, &out);
  EXPECT_TRUE(e);
  EXPECT_TRUE(Is(elevationError(e, out), ErrPasswordNotGiven)) << out;
}

}  // namespace
}  // namespace tarnel::svc
