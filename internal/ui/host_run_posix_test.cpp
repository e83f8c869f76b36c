// The window's start with its configuration folder replaced by a link: it
// stops before writing anything there (the log, the settings) and leaves the
// link's target as it was. Run in a child process, as the window is one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/ui/host.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::ui {
namespace {

namespace fs = std::filesystem;

TEST(HostRun, AConfigurationFolderThatIsALinkIsRefused) {
  tarnel::testing::TempDir tmp;
  fs::path target = tmp.path / "someone-else";
  fs::create_directories(target);
  ::chmod(target.c_str(), 0755);
  fs::path link = tmp.path / "cfg";
  fs::create_directory_symlink(target, link);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("TARNEL_LOCAL_CONFIG_DIR", link.c_str(), 1);
    ::setenv("HOME", tmp.path.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp.path / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp.path / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", tmp.path.c_str(), 1);
    // No display answers there: whatever passes the folder fails soon after.
    ::setenv("DISPLAY", ":4242", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    Error e = tarnel::ui::Run({});
    ::_exit(e && e.Text().find(link.string()) != std::string::npos ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "status " << status;
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(fs::is_empty(target));
  EXPECT_TRUE(fs::is_symlink(link));
}

}  // namespace
}  // namespace tarnel::ui
