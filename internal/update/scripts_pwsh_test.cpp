// The update's PowerShell scripts (the window's install watcher, the restart
// onto the service's program) read by the real parser and run by real
// PowerShell over the stand-in Windows cmdlets, for program paths that hold
// every character that could end a literal, run code or act as a wildcard.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/fsutil.hpp"
#include "internal/platform/powershell.hpp"
#include "internal/update/apply.hpp"
#include "internal/update/installer.hpp"
#include "tests/support/pwsh/computer.hpp"

namespace tarnel::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The files of the computer's folder but its own (the state, the scripts run).
std::set<std::string> filesUnder(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir / "Programas"))
    if (e.is_regular_file()) out.insert(fsutil::ToUtf8(e.path().lexically_relative(dir)));
  return out;
}

TEST(UpdateScriptsPwsh, EveryScriptParsesForAnyProgramPath) {
  TARNEL_NEED_PWSH();
  std::vector<std::string> scripts;
  for (const std::string& n : testpwsh::HostileNames()) {
    for (const std::string& exe : {"C:\\Program Files\\" + n + "\\tarnel-local.exe",
                                   "C:\\Users\\" + n + "\\AppData\\Local\\" + n + ".exe"}) {
      scripts.push_back(windowsWatcherScript(exe, 4242));
      scripts.push_back(windowsRestartScript(exe, 4242));
    }
  }
  std::vector<std::string> errors = testpwsh::ParseErrors(scripts);
  ASSERT_EQ(errors.size(), scripts.size());
  for (size_t i = 0; i < scripts.size(); ++i) EXPECT_EQ(errors[i], "") << scripts[i];
}

// Each program sits in a folder of a hostile name, beside folders that name
// would match as a wildcard, each with a program of its own: the watcher
// waits for the installer, which replaces the program, and starts that one
// program; the restart waits for the window's process and starts it again;
// a program that is not there is not started.
TEST(UpdateScriptsPwsh, TheWatcherAndTheRestartStartOnlyTheirOwnProgram) {
  TARNEL_NEED_PWSH();
  testpwsh::WindowsComputer pc;
  const fs::path root = pc.Dir() / "Programas";
  for (const char* decoy : {"Sala 2", "SalaZ", "Sala x"}) {
    fs::create_directories(root / decoy);
    std::ofstream(root / decoy / "tarnel-local.exe") << "old";
  }
  json::Value running = json::Value::array();
  std::vector<std::string> exes;
  std::string all;
  int pid = 1000;
  for (const std::string& n : testpwsh::HostileNames()) {
    fs::path folder = root / fsutil::FromUtf8(n);
    fs::create_directories(folder);
    std::ofstream(folder / "tarnel-local.exe") << "old";
    std::string exe = fsutil::ToUtf8(folder / "tarnel-local.exe");
    exes.push_back(exe);
    // The installer ends by replacing the program; the window just ends.
    running.push_back({{"Id", pid}, {"Exits", {{"Write", exe}, {"Text", "new"}}}});
    running.push_back({{"Id", pid + 1}});
    all += windowsWatcherScript(exe, uint32_t(pid)) + windowsRestartScript(exe, uint32_t(pid + 1));
    pid += 2;
  }
  // Neither starts a program that has gone; the window's process has ended
  // already.
  all += windowsRestartScript(fsutil::ToUtf8(root / "Sala [2]" / "gone.exe"), 4242);
  const std::set<std::string> before = filesUnder(pc.Dir());
  pc.SetState({{"running", running}, {"clock", "fast"}});

  auto [ctx, cancel] = WithTimeout(Background(), 300s);
  platform::powershell::Output r = platform::powershell::Run(ctx, all);
  cancel();
  ASSERT_FALSE(r.Failure) << r.Failure.Text() << "\n" << r.Text();

  json::Value s = pc.State();
  std::vector<std::string> started;
  for (const json::Value& p : s["processes"]) started.push_back(p["FilePath"].get<std::string>());
  std::vector<std::string> want;
  for (const std::string& exe : exes) {
    want.push_back(exe);  // by the watcher
    want.push_back(exe);  // by the restart
  }
  EXPECT_EQ(started, want);
  EXPECT_TRUE(s["running"].empty()) << s["running"];
  // The installer's programs were replaced; nothing else changed or appeared.
  for (const std::string& exe : exes) EXPECT_EQ(slurp(fsutil::FromUtf8(exe)), "new") << exe;
  for (const char* decoy : {"Sala 2", "SalaZ", "Sala x"})
    EXPECT_EQ(slurp(root / decoy / "tarnel-local.exe"), "old") << decoy;
  EXPECT_EQ(filesUnder(pc.Dir()), before);
  // The pauses each script takes before starting the program.
  std::vector<double> sleeps;
  for (const json::Value& l : s["log"])
    if (l["cmd"] == "Start-Sleep") sleeps.push_back(l["target"].get<double>());
  std::vector<double> want_sleeps;
  for (size_t i = 0; i < exes.size(); ++i) {
    want_sleeps.push_back(3);
    want_sleeps.push_back(1);
  }
  want_sleeps.push_back(1);
  EXPECT_EQ(sleeps, want_sleeps);
}

}  // namespace
}  // namespace tarnel::update
