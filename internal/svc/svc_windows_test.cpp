// The service under Wine's Service Control Manager: this test program is the
// service's executable. Started by the manager as `service run`, it runs the
// service itself (RunAsService); otherwise it runs the tests, which install,
// start, query, stop and remove it through the module's own verbs.
#include <gtest/gtest.h>
#include <windows.h>

#include <io.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/fsutil.hpp"
#include "internal/base/sysenv.hpp"
#include "internal/svc/logfile.hpp"
#include "internal/svc/manager.hpp"
#include "internal/svc/svc.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::svc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

// What `status` prints, caught in a file beside the folder: googletest's own
// capture names its file in the ANSI code page, which fails under a %TEMP%
// outside it.
std::string statusLine(const fs::path& folder) {
  fs::path caught = folder;
  caught += L".status";
  std::fflush(stdout);
  FILE* f = _wfopen(caught.c_str(), L"w+b");
  if (f == nullptr) return "error: cannot open " + fsutil::ToUtf8(caught);
  int saved = _dup(_fileno(stdout));
  _dup2(_fileno(f), _fileno(stdout));
  Error err = Control("status", folder);
  std::fflush(stdout);
  _dup2(saved, _fileno(stdout));
  _close(saved);
  std::fclose(f);
  Result<std::string> out = fsutil::ReadFile(caught);
  fs::remove(caught);
  if (err) return "error: " + err.Text();
  return out ? *out : "error: " + out.error().Text();
}

TEST(ServiceUnderTheManager, InstallStartQueryStopUninstall) {
  // Made by the install.
  const ::tarnel::testing::TempDir tmp("tarnel-svc");
  const fs::path folder = tmp / "config";
  // Left over by an earlier run that did not finish.
  if (Query(folder).Installed) {
    if (Error e = Control("stop", folder)) std::fprintf(stderr, "earlier service: %s\n", e.Text().c_str());
    ASSERT_FALSE(Control("uninstall", folder));
  }

  EXPECT_EQ(Control("start", folder).Text(),
            "Failed to start MORVIK Tarnel Local: the service is not installed");
  ASSERT_FALSE(Control("install", folder));
  EXPECT_TRUE(fs::is_directory(folder));
  State st = Query(folder);
  EXPECT_TRUE(st.Supported);
  EXPECT_TRUE(st.Installed);
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.Error, "");
  EXPECT_EQ(statusLine(folder), "stopped\n");
  EXPECT_TRUE(Control("install", folder).Text().starts_with("Failed to install MORVIK Tarnel Local: "));

  Result<std::string> desc = Manager().Description(std::string(kName));
  ASSERT_TRUE(desc) << desc.error().Text();
  EXPECT_EQ(*desc, kDescription);

  Error started = Control("start", folder);
  ASSERT_FALSE(started) << started.Text();
  ASSERT_TRUE(eventually([&] { return Query(folder).Running; }));
  EXPECT_EQ(statusLine(folder), "running\n");
  // Running already: nothing is asked of the manager.
  EXPECT_FALSE(Control("start", folder));
  // The service's own run answered the manager and logs to its folder.
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "service-run.log"); }));

  ASSERT_FALSE(Control("stop", folder));
  EXPECT_FALSE(Query(folder).Running);
  {
    std::ifstream in(folder / "service-run.log");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("msg=\"service run\" under_manager=true"), std::string::npos) << text;
    EXPECT_EQ(text.find("service run ended"), std::string::npos) << text;
  }
  EXPECT_EQ(statusLine(folder), "stopped\n");
  EXPECT_TRUE(Control("restart", folder).Text().starts_with("Failed to restart MORVIK Tarnel Local: "));
  EXPECT_FALSE(Query(folder).Running);

  ASSERT_FALSE(Control("uninstall", folder));
  EXPECT_FALSE(Query(folder).Installed);
  EXPECT_EQ(Control("uninstall", folder).Text(),
            "Failed to uninstall MORVIK Tarnel Local: the service is not installed");
  EXPECT_EQ(statusLine(folder), "error: the service is not installed");
}

}  // namespace
}  // namespace tarnel::svc

int main(int argc, char** argv) {
  using namespace tarnel;
  // As the service: `service run --config-dir <folder>`, the folder's name
  // read from the wide command line.
  const std::vector<std::string> args = sysenv::Arguments(argc, argv);
  if (args.size() == 4 && args[0] == "service" && args[1] == "run") {
    std::filesystem::path folder = fsutil::FromUtf8(args[3]);
    auto file = std::make_shared<svc::RotatingFile>(folder / "service-run.log");
    Logger log({file}, Level::Info);
    log.Info("service run", {{"under_manager", svc::Manager().UnderManager()}});
    Error err = svc::RunAsService(folder, log);
    if (err) log.Error("service run ended", {{"error", err}});
    return err ? 1 : 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
