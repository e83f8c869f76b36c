#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/detach.hpp"
#include "internal/base/proc.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::proc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Waits (boundedly, for a loaded machine) until the program has written path.
std::string waitFor(const fs::path& path) {
  auto end = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(path) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  return ::tarnel::testing::ReadAll(path);
}

TEST(StartDetached, RunsInASessionOfItsOwnWithNothingOfOurs) {
  ::tarnel::testing::TempDir tmp("detach");
  fs::path out = tmp.path / "ran";
  // A descriptor this process leaves inheritable must not reach the program.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const std::string script = "printf '%s %s %s ' $$ $(ps -o sid= -p $$) $(ps -o ppid= -p $$) > '" +
                             out.string() + ".tmp'; ls /proc/self/fd | tr '\\n' ' ' >> '" + out.string() +
                             ".tmp'; mv '" + out.string() + ".tmp' '" + out.string() + "'";
  Result<int> pid = StartDetached({.program = "sh", .args = {"-c", script}});
  ::close(leaked);
  ASSERT_TRUE(pid) << pid.error().Text();

  std::istringstream in(waitFor(out));
  long own = 0, sid = 0, ppid = 0;
  in >> own >> sid >> ppid;
  EXPECT_EQ(own, *pid);               // the id given is the program's own
  EXPECT_NE(sid, long(::getsid(0)));  // a session of its own
  EXPECT_NE(ppid, long(::getpid()));
  std::vector<int> fds;
  for (int fd; in >> fd;) fds.push_back(fd);
  // Its three standard streams and the folder ls opened to list them.
  EXPECT_LE(fds.size(), 4u);
  for (int fd : fds) EXPECT_TRUE(fd <= 3) << "descriptor " << fd << " was passed on";
}

TEST(StartDetached, AProgramThatCannotRunIsAnError) {
  ::tarnel::testing::TempDir tmp("detach");
  Result<int> missing = StartDetached({.program = (tmp.path / "missing").string()});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find((tmp.path / "missing").string()), std::string::npos);

  Result<int> unknown = StartDetached({.program = "no-such-program-here"});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrNotFound));

  // Found but refused by the system at exec: the error comes back all the same.
  fs::path bad = tmp.path / "bad";
  {
    std::ofstream f(bad);
    f << "\x7f"
         "ELF not really";
  }
  fs::permissions(bad, fs::perms::owner_all);
  Result<int> refused = StartDetached({.program = bad.string()});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("fork/exec"), std::string::npos) << refused.error().Text();
}

}  // namespace
}  // namespace tarnel::proc
