// fix-queue run for real: the built program started by the Linux elevation
// hook as the window's process would, against the stand-in PowerShell, and
// by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/fsutil.hpp"
#include "internal/base/json.hpp"
#include "internal/base/proc.hpp"
#include "internal/print/fixqueue.hpp"

namespace tarnel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class FixQueueCmd : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("tarnel-cmd-fix-" + std::to_string(::getpid()));
  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir / "ps");
    // The elevated child inherits these: its PowerShell is the stand-in.
    ::setenv("TARNEL_POWERSHELL", FAKEPS_BIN, 1);
    ::setenv("TARNEL_FAKE_PS_DIR", (dir / "ps").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TARNEL_POWERSHELL");
    ::unsetenv("TARNEL_FAKE_PS_DIR");
    ::unsetenv("TARNEL_ELEVATE");
    fs::remove_all(dir);
  }
  void rules(const std::string& json) { std::ofstream(dir / "ps" / "rules.json") << json; }
  std::string firstScript() {
    std::ifstream in(dir / "ps" / "calls" / "001.json");
    std::stringstream s;
    s << in.rdbuf();
    return nlohmann::json::parse(s.str())["script"].get<std::string>();
  }
};

TEST_F(FixQueueCmd, AsTheElevatedChildOfTheWindow) {
  print::ElevateFunc real = print::Elevator(TARNEL_LOCAL_BIN);
  fs::path spec_seen;
  print::ElevateFunc watch = [&](const Context& ctx, const std::vector<std::string>& args) {
    spec_seen = args.at(2);
    return real(ctx, args);
  };

  rules(R"([{"contains": "WorkOffline = $false", "stdout": "OK\r\n"}])");
  EXPECT_FALSE(print::fixElevated(Background(), {.Action = "online", .Queue = "Planta [2]"}, watch));
  EXPECT_THAT(firstScript(), HasSubstr("Where-Object { $_.Name -eq 'Planta [2]' }"));
  EXPECT_FALSE(fs::exists(spec_seen.parent_path()));

  // A refused repair: the helper's own words come back, not the hook's.
  fs::remove_all(dir / "ps" / "calls");
  rules(R"([{"contains": "Remove-Printer", "stderr": "Remove-Printer : Acceso denegado", "exit": 1}])");
  Error e = print::fixElevated(Background(), {.Action = "remove", .Queue = "Planta [2]"}, watch);
  EXPECT_THAT(e.Text(), StartsWith("print: this needs administrator rights: "));
  EXPECT_THAT(e.Text(), HasSubstr("Acceso denegado"));
  EXPECT_FALSE(fs::exists(spec_seen.parent_path()));

  ::setenv("TARNEL_ELEVATE", "declined", 1);
  EXPECT_EQ(print::fixElevated(Background(), {.Action = "online", .Queue = "Q"}, real),
            print::ErrAdminDeclined);
}

TEST_F(FixQueueCmd, ByHand) {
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
  rules(R"([{"contains": "Start-Service -Name Spooler", "stdout": "OK"}])");
  std::ofstream(spec) << R"({"action": "start_spooler"})";
  auto ok = proc::Run(
      Background(), {.program = TARNEL_LOCAL_BIN,
                     .args = {"fix-queue", "--spec-file", spec.string(), "--result-file", result.string()}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->exit_code, 0) << ok->output;
  EXPECT_FALSE(print::ReadInstallResult(result));
}

}  // namespace
}  // namespace tarnel
