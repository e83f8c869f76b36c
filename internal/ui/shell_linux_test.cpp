// The Linux shell, through the window module, under Xvfb. Its toast on a
// real session bus: the test runs itself again under Xvfb and
// dbus-run-session, with a recorder owning the notification service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/sysenv.hpp"
#include "internal/ui/bridge.hpp"
#include "internal/ui/host_shell.hpp"
#include "internal/ui/texts.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::ui {
namespace {

namespace fs = std::filesystem;

// The shell of the window module this build made.
Result<std::shared_ptr<DesktopShell>> windowShell() {
#ifdef TARNEL_WINDOW_MODULE
  // The build passes the module's path in this macro. Without it the caller gets an error, so a
  // child test fails at its ASSERT_TRUE instead of skipping.
  return LoadDesktopShell(TARNEL_WINDOW_MODULE);
#else
  return Fail(NewError("this build has no window module"));
#endif
}

TEST(ShellLinuxChild, ShowsOneToast) {
  // The parent test sets SHELL_CHILD; an ordinary run of the whole binary has no display or bus
  // prepared and skips here.
  if (!std::getenv("SHELL_CHILD")) GTEST_SKIP() << "run by ShellLinux.ToastReachesTheNotificationService";
  auto shell = windowShell();
  ASSERT_TRUE(shell) << shell.error().Text();
  // Set before Tf builds the title, because the parent compares the toast with the Spanish
  // sentence.
  SetLanguage("es");
  (*shell)->Show("tarnel-local-1", Note{Tf("n_error", {"a.pdf"}), "timeout"});
  // RunLoop holds this thread until someone quits, so another thread does it, after 1.5 s in which
  // the toast can reach the bus. The lambda holds its own reference to the shell.
  std::thread quit([s = *shell] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    s->Quit();
  });
  // EXPECT rather than ASSERT: an early return would destroy a thread not yet joined, which ends
  // the process.
  EXPECT_FALSE((*shell)->RunLoop());
  quit.join();
}

TEST(ShellLinux, ToastReachesTheNotificationService) {
  if (std::system("command -v xvfb-run >/dev/null && /usr/bin/python3 -c 'import dbus, gi' 2>/dev/null") != 0)
    GTEST_SKIP() << "no Xvfb or D-Bus bindings here";
  const ::tarnel::testing::TempDir tmp("tarnel-shell-toast");
  const fs::path dir = tmp.path;
  // The recorder starts in the background and the child waits, up to 10 s, until the notification
  // name has an owner; a toast sent earlier could be missed. The child's exit status is saved in
  // rc before the kill, so the script ends with the test's result. The temporary stream closes at
  // the end of this statement, before bash reads the file.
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
  // std::system gives a wait status with the exit code in its second byte: when timeout stops the
  // run with 124, rc is 31744 and rc >> 8 is 124.
  EXPECT_EQ(rc >> 8, 0) << out.str();
  // The whole file is compared, so a missing line and an extra one both fail.
  EXPECT_EQ(bus.str(), "{\"notify\": \"«a.pdf» no se ha podido enviar\", \"body\": \"timeout\"}\n");
}

// The page in the real web view, which tells the bridge it ran; the token and
// the start code go to a file for the test that looks for them on disk.
TEST(ShellLinuxChild, OpensThePage) {
  const std::string out = sysenv::Getenv("SHELL_PAGE_OUT");
  if (out.empty()) GTEST_SKIP() << "run by ShellLinux.TheWebViewKeepsNothingOfTheTokenOnDisk";
  // The page reports its own address, which shows later that it was really opened through the
  // start URL.
  static const PageFile page[] = {{"index.html",
                                   "<!doctype html><script src=\"/bridge/runtime.js\"></script>"
                                   "<script>bridge.call('tarnel.UI.Loaded', location.href)</script>"}};
  auto shell = windowShell();
  ASSERT_TRUE(shell) << shell.error().Text();
  std::shared_ptr<DesktopShell> s = *shell;
  // Declared before the bridge, whose handler writes to it by reference, so it is destroyed after
  // it.
  std::string loaded;
  auto b = Bridge::Start(
      [&](const Context&, const std::string& name, const json::Value& args) -> Result<json::Ordered> {
        if (name == "tarnel.UI.Loaded") {
          // Stored before Quit, so that it is filled by the time RunLoop returns.
          loaded = args.dump();
          s->Quit();
        }
        return json::Ordered(nullptr);
      },
      {.Files = page});
  ASSERT_TRUE(b) << b.error().Text();
  std::string start = (*b)->StartURL();
  ASSERT_FALSE(s->CreateWindow({.Title = "t", .Width = 400, .Height = 300, .URL = start}));
  s->ShowWindow();
  EXPECT_FALSE(s->RunLoop());
  // Three lines, in the order the parent reads them: the token, the start code and the page's
  // report. The 6 skips "token=", and the code runs from there to the end of the URL.
  std::ofstream(out) << (*b)->Token() << "\n"
                     << start.substr(start.find("token=") + 6) << "\n"
                     << loaded << "\n";
}

TEST(ShellLinux, TheWebViewKeepsNothingOfTheTokenOnDisk) {
  if (std::system("command -v xvfb-run >/dev/null && command -v dbus-run-session >/dev/null") != 0)
    GTEST_SKIP() << "no Xvfb here";
  const ::tarnel::testing::TempDir tmp("tarnel-shell-page");
  const fs::path dir = tmp.path;
  fs::create_directories(dir / "home");
  // The home also serves as XDG_RUNTIME_DIR, which must be accessible to its owner alone.
  fs::permissions(dir / "home", fs::perms::owner_all);
  std::string home = (dir / "home").string();
  // Home, cache, data, config and runtime folders all lie under one directory, so the scan below
  // covers what the web view writes to them. out.txt and out.log stay outside it: out.txt holds
  // both secrets and would itself be found.
  std::string cmd =
      "cd '" + home + "' && HOME='" + home + "' XDG_CACHE_HOME='" + home + "/.cache' XDG_DATA_HOME='" + home +
      "/.local/share' XDG_CONFIG_HOME='" + home + "/.config' XDG_RUNTIME_DIR='" + home +
      "' SHELL_PAGE_OUT='" + (dir / "out.txt").string() +
      "' timeout 120 xvfb-run -a -s '-screen 0 1024x768x24 -nolisten tcp' dbus-run-session -- '" +
      fs::read_symlink("/proc/self/exe").string() + "' --gtest_filter=ShellLinuxChild.OpensThePage >'" +
      (dir / "out.log").string() + "' 2>&1";
  int rc = std::system(cmd.c_str());
  std::stringstream log;
  log << std::ifstream(dir / "out.log").rdbuf();
  ASSERT_EQ(rc >> 8, 0) << log.str();
  std::ifstream said(dir / "out.txt");
  std::string token, code, loaded;
  std::getline(said, token);
  std::getline(said, code);
  std::getline(said, loaded);
  // An empty string is found in every file, so a missing token or code has to stop the test before
  // the scan.
  ASSERT_EQ(token.size(), 64u) << log.str();
  ASSERT_EQ(code.size(), 64u);
  // A page that never loaded would leave nothing on disk and pass the remaining checks without
  // proving anything.
  EXPECT_NE(loaded.find("token="), std::string::npos) << "the page did not run: " << log.str();
  // The web view made no store of its own (cache, storage, cookies) where
  // it would keep what the bridge sends beyond the window's life.
  std::string prog = fs::read_symlink("/proc/self/exe").filename().string();
  // The child is this same executable, so folders named after the program carry the name taken
  // here.
  for (fs::path store : {dir / "home" / ".cache" / prog, dir / "home" / ".local" / "share" / prog})
    EXPECT_FALSE(fs::exists(store)) << store;
  // Whatever it left in its home: neither the token nor the code.
  for (const auto& e : fs::recursive_directory_iterator(dir / "home")) {
    // Directories and special files, such as sockets in the runtime folder, have no content to
    // read this way.
    if (!e.is_regular_file()) continue;
    std::stringstream body;
    body << std::ifstream(e.path(), std::ios::binary).rdbuf();
    EXPECT_EQ(body.str().find(token), std::string::npos) << e.path();
    EXPECT_EQ(body.str().find(code), std::string::npos) << e.path();
  }
}

TEST(WindowFit, TheWindowKeepsItsSizeWhereItFitsAndTakesTheWorkAreaWhereNot) {
  struct Case {
    WindowSize want, work, got;
  };
  // Width and height are limited separately: 1000 x 660 on 1024 x 600 gives 1000 x 600. A work
  // area of 0 x 0 limits nothing, and the wanted size stays.
  for (const Case& c :
       {Case{{1000, 660}, {1920, 1040}, {1000, 660}}, Case{{1000, 660}, {1000, 660}, {1000, 660}},
        Case{{1000, 660}, {1024, 600}, {1000, 600}}, Case{{1000, 660}, {800, 560}, {800, 560}},
        Case{{820, 560}, {640, 440}, {640, 440}}, Case{{1000, 660}, {0, 0}, {1000, 660}}}) {
    WindowSize got = FitToWorkArea(c.want, c.work);
    EXPECT_EQ(got.Width, c.got.Width) << c.work.Width << "x" << c.work.Height;
    EXPECT_EQ(got.Height, c.got.Height) << c.work.Width << "x" << c.work.Height;
  }
}

// The window asked at 1000 x 660 on an 800 x 600 screen: the page it shows is
// no larger than the screen.
TEST(ShellLinuxChild, OpensWithinTheScreen) {
  const std::string out = sysenv::Getenv("SHELL_FIT_OUT");
  if (out.empty()) GTEST_SKIP() << "run by ShellLinux.AWindowLargerThanTheScreenOpensWithinIt";
  // The size is taken 300 ms after load, to let the window settle first.
  static const PageFile page[] = {
      {"index.html",
       "<!doctype html><script src=\"/bridge/runtime.js\"></script>"
       "<script>addEventListener('load', () => setTimeout(() => "
       "bridge.call('tarnel.UI.Size', innerWidth + 'x' + innerHeight), 300))</script>"}};
  auto shell = windowShell();
  ASSERT_TRUE(shell) << shell.error().Text();
  std::shared_ptr<DesktopShell> s = *shell;
  std::string size;
  auto b = Bridge::Start(
      [&](const Context&, const std::string& name, const json::Value& args) -> Result<json::Ordered> {
        if (name == "tarnel.UI.Size") {
          size = args.dump();
          s->Quit();
        }
        return json::Ordered(nullptr);
      },
      {.Files = page});
  ASSERT_TRUE(b) << b.error().Text();
  // Even the minimum width, 820, exceeds the 800 of the screen, so the minimum has to give way as
  // well as the wanted size.
  ASSERT_FALSE(s->CreateWindow({.Title = "t",
                                .Width = 1000,
                                .Height = 660,
                                .MinWidth = 820,
                                .MinHeight = 560,
                                .URL = (*b)->StartURL()}));
  s->ShowWindow();
  EXPECT_FALSE(s->RunLoop());
  std::ofstream(out) << size << "\n";
}

TEST(ShellLinux, AWindowLargerThanTheScreenOpensWithinIt) {
  if (std::system("command -v xvfb-run >/dev/null && command -v dbus-run-session >/dev/null") != 0)
    GTEST_SKIP() << "no Xvfb here";
  const ::tarnel::testing::TempDir tmp("tarnel-shell-fit");
  const fs::path dir = tmp.path;
  fs::create_directories(dir / "home");
  std::string home = (dir / "home").string();
  // The screen is 800 x 600 here, smaller than the window the child asks for; the limits checked
  // at the end are these same numbers.
  std::string cmd =
      "cd '" + home + "' && HOME='" + home + "' XDG_CACHE_HOME='" + home + "/.cache' XDG_RUNTIME_DIR='" +
      home + "' SHELL_FIT_OUT='" + (dir / "out.txt").string() +
      "' timeout 120 xvfb-run -a -s '-screen 0 800x600x24 -nolisten tcp' dbus-run-session -- '" +
      fs::read_symlink("/proc/self/exe").string() +
      "' --gtest_filter=ShellLinuxChild.OpensWithinTheScreen >'" + (dir / "out.log").string() + "' 2>&1";
  int rc = std::system(cmd.c_str());
  std::stringstream log;
  log << std::ifstream(dir / "out.log").rdbuf();
  ASSERT_EQ(rc >> 8, 0) << log.str();
  std::string size;
  std::getline(std::ifstream(dir / "out.txt") >> std::ws, size);
  int w = 0, h = 0;
  // The page's one argument arrives as a JSON array: ["800x600"] reads as w = 800 and h = 600, two
  // conversions. An empty report converts nothing and fails here.
  ASSERT_EQ(std::sscanf(size.c_str(), "[\"%dx%d\"]", &w, &h), 2) << size << "\n" << log.str();
  EXPECT_LE(w, 800) << size;
  EXPECT_LE(h, 600) << size;
  // A width of zero would satisfy both upper limits, so it is ruled out separately.
  EXPECT_GT(w, 0) << size;
}

}  // namespace
}  // namespace tarnel::ui
