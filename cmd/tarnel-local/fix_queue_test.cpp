// fix-queue run for real: the built program started by the Linux elevation
// hook as the window's process would, its scripts run by real PowerShell over
// the stand-in Windows cmdlets, and by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/fsutil.hpp"
#include "internal/base/json.hpp"
#include "internal/base/proc.hpp"
#include "internal/print/fixqueue.hpp"
#include "tests/support/pwsh/computer.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testpwsh::WindowsComputer;

class FixQueueCmd : public ::testing::Test {
 protected:
  const testing::TempDir tmp{"tarnel-cmd-fix"};
  const fs::path dir = tmp.path;
  void SetUp() override {
    // The program inherits it, with the computer's state named by the
    // fixture of each test.
    ::setenv("TARNEL_POWERSHELL", testpwsh::Launcher().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TARNEL_POWERSHELL");
    ::unsetenv("TARNEL_ELEVATE");
  }
};

TEST_F(FixQueueCmd, AsTheElevatedChildOfTheWindow) {
  TARNEL_NEED_PWSH();
  WindowsComputer pc(
      {{"printers",
        {{{"Name", "Planta [2]"}, {"WorkOffline", true}}, {{"Name", "Planta 2"}, {"WorkOffline", true}}}}});
  print::ElevateFunc real = print::Elevator(TARNEL_LOCAL_BIN);
  fs::path spec_seen;
  print::ElevateFunc watch = [&](const Context& ctx, const std::vector<std::string>& args) {
    spec_seen = args.at(2);
    return real(ctx, args);
  };

  Error e = print::fixElevated(Background(), {.Action = "online", .Queue = "Planta [2]"}, watch);
  EXPECT_FALSE(e) << e.Text();
  // The queue of that name alone, not the one its brackets would match.
  EXPECT_EQ(pc.Log(),
            json::Value::parse(
                R"([{"cmd":"Set-CimInstance","target":"Planta [2]","with":{"WorkOffline":false}}])"));
  EXPECT_EQ(pc.State()["printers"][1]["WorkOffline"], true);
  EXPECT_FALSE(fs::exists(spec_seen.parent_path()));

  // A refused repair: the helper's own words come back, not the hook's.
  json::Value state = pc.State();
  state["deny"] = {"Remove-Printer"};
  pc.SetState(state);
  e = print::fixElevated(Background(), {.Action = "remove", .Queue = "Planta [2]"}, watch);
  EXPECT_THAT(e.Text(), StartsWith("print: this needs administrator rights: "));
  EXPECT_THAT(e.Text(), HasSubstr("Access was denied to the specified resource."));
  EXPECT_EQ(pc.Printers(), (std::vector<std::string>{"Planta [2]", "Planta 2"}));
  EXPECT_FALSE(fs::exists(spec_seen.parent_path()));

  ::setenv("TARNEL_ELEVATE", "declined", 1);
  EXPECT_EQ(print::fixElevated(Background(), {.Action = "online", .Queue = "Q"}, real),
            print::ErrAdminDeclined);
}

TEST_F(FixQueueCmd, ByHand) {
  TARNEL_NEED_PWSH();
  WindowsComputer pc({{"services", {{{"Name", "Spooler"}, {"Status", "Stopped"}}}}});
  fs::path spec = dir / "spec.json";
  fs::path result = dir / "result.json";
  std::ofstream(spec) << "no json here";

  auto only_spec = proc::Run(
      Background(), {.program = TARNEL_LOCAL_BIN, .args = {"fix-queue", "--spec-file", spec.string()}});
  ASSERT_TRUE(only_spec);
  EXPECT_EQ(only_spec->exit_code, 1);
  EXPECT_EQ(only_spec->output, "fix-queue: --spec-file and --result-file are both needed\n");
  EXPECT_TRUE(fs::exists(spec));

  auto bad =
      proc::Run(Background(),
                {.program = TARNEL_LOCAL_BIN,
                 .args = {"fix-queue", "--spec-file", spec.string(), "--result-file=" + result.string()}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->exit_code, 1);
  EXPECT_THAT(bad->output, HasSubstr("fix-queue: what to fix is not readable: "));
  EXPECT_FALSE(fs::exists(spec));
  EXPECT_THAT(print::ReadInstallResult(result).Text(), HasSubstr("what to fix is not readable: "));
  EXPECT_EQ(fsutil::Mode(result).value_or(0), 0644u);

  // The spooler needs no queue.
  fs::remove(result);
  std::ofstream(spec) << R"({"action": "start_spooler"})";
  auto ok = proc::Run(
      Background(), {.program = TARNEL_LOCAL_BIN,
                     .args = {"fix-queue", "--spec-file", spec.string(), "--result-file", result.string()}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->exit_code, 0) << ok->output;
  EXPECT_FALSE(print::ReadInstallResult(result));
  EXPECT_EQ(pc.Log(), json::Value::parse(R"([{"cmd":"Start-Service","target":"Spooler"}])"));
  EXPECT_EQ(pc.State()["services"][0]["Status"], "Running");
}

}  // namespace
}  // namespace tarnel
