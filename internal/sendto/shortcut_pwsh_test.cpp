// The "Send to" shortcut script as real PowerShell runs it, over the
// stand-in Windows cmdlets: hostile paths reach the shortcut as they are.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/strutil.hpp"
#include "internal/platform/powershell.hpp"
#include "internal/sendto/sendto.hpp"
#include "tests/support/pwsh/computer.hpp"

namespace tarnel::sendto {
namespace {

using namespace std::chrono_literals;

TEST(ShortcutScriptPwsh, HostilePathsMakeTheirOwnShortcut) {
  TARNEL_NEED_PWSH();
  testpwsh::WindowsComputer pc;
  std::vector<std::string> lnks, exes, scripts;
  for (const std::string& n : testpwsh::HostileNames()) {
    lnks.push_back((pc.Dir() / ("Enviar a " + n + ".lnk")).string());
    exes.push_back("C:\\Users\\" + n + "\\tarnel-local.exe");
    scripts.push_back(shortcutScript(lnks.back(), exes.back(), "Enviar a " + n));
  }
  auto [ctx, cancel] = WithTimeout(Background(), 120s);
  // One PowerShell run takes all the scripts, one to a line. Each assigns $s anew before using it,
  // so they do not disturb one another.
  platform::powershell::Output r = platform::powershell::Run(ctx, strutil::Join(scripts, "\n"));
  cancel();
  ASSERT_FALSE(r.Failure) << r.Failure.Text() << "\n" << r.Text();
  json::Value made = pc.State()["shortcuts"];
  // The shortcuts are recorded by path, so two scripts that wrote to the same path would leave
  // fewer entries than scripts.
  ASSERT_EQ(made.size(), scripts.size()) << made.dump(1);
  for (size_t i = 0; i < scripts.size(); ++i) {
    ASSERT_TRUE(made.contains(lnks[i])) << lnks[i];
    const json::Value& s = made[lnks[i]];
    EXPECT_EQ(s["TargetPath"], exes[i]);
    EXPECT_EQ(s["Arguments"], "send-to");
    EXPECT_EQ(s["IconLocation"], exes[i] + ",0");
    // Relies on HostileNames giving the same names in the same order as in the loop above.
    EXPECT_EQ(s["Description"], "Enviar a " + testpwsh::HostileNames()[i]);
    EXPECT_TRUE(std::filesystem::exists(lnks[i]));
  }
}

}  // namespace
}  // namespace tarnel::sendto
