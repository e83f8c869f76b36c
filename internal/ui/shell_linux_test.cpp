// The Linux shell's toast on a real session bus: the test runs itself again
// under Xvfb and dbus-run-session, with a recorder owning the notification
// service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/ui/host_shell.hpp"
#include "internal/ui/texts.hpp"

namespace tarnel::ui {
namespace {

namespace fs = std::filesystem;

TEST(ShellLinuxChild, ShowsOneToast) {
  if (!std::getenv("SHELL_CHILD")) GTEST_SKIP() << "run by ShellLinux.ToastReachesTheNotificationService";
  auto shell = NewDesktopShell();
  ASSERT_TRUE(shell) << shell.error().Text();
  SetLanguage("es");
  (*shell)->Show("tarnel-local-1", Note{Tf("n_error", {"a.pdf"}), "timeout"});
  std::thread quit([s = *shell] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    s->Quit();
  });
  EXPECT_FALSE((*shell)->RunLoop());
  quit.join();
}

TEST(ShellLinux, ToastReachesTheNotificationService) {
  if (std::system("command -v xvfb-run >/dev/null && /usr/bin/python3 -c 'import dbus, gi' 2>/dev/null") != 0)
    GTEST_SKIP() << "no Xvfb or D-Bus bindings here";
  fs::path dir = fs::temp_directory_path() / ("shell-toast-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "run.sh")
      << "/usr/bin/python3 '" << TARNEL_SOURCE_DIR << "/cmd/tarnel-local/testdata/bus_recorder.py' '"
      << (dir / "bus.jsonl").string() << "' 2>/dev/null &\nR=$!\n"
      << "gdbus wait --session --timeout 10 org.freedesktop.Notifications\n"
      << "SHELL_CHILD=1 XDG_RUNTIME_DIR='" << dir.string() << "' '"
      << fs::read_symlink("/proc/self/exe").string()
      << "' --gtest_filter=ShellLinuxChild.ShowsOneToast\nrc=$?\nkill $R\nexit $rc\n";
  std::string cmd =
      "timeout 60 xvfb-run -a -s '-screen 0 1024x768x24 -nolisten tcp' dbus-run-session -- bash '" +
      (dir / "run.sh").string() + "' >'" + (dir / "out.log").string() + "' 2>&1";
  int rc = std::system(cmd.c_str());
  std::stringstream bus, out;
  bus << std::ifstream(dir / "bus.jsonl").rdbuf();
  out << std::ifstream(dir / "out.log").rdbuf();
  EXPECT_EQ(rc >> 8, 0) << out.str();
  EXPECT_EQ(bus.str(), "{\"notify\": \"«a.pdf» no se ha podido enviar\", \"body\": \"timeout\"}\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnel::ui
