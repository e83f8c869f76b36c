#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "internal/base/proc.hpp"
#include "internal/platform/console.hpp"

namespace tarnel::platform {
namespace {

// The child of these tests is this test program, started with a role: it
// attaches to its parent's console and writes through every stream the
// commands use.
const bool kIsChild = [] {
  const char* role = std::getenv("TARNEL_CONSOLE_CHILD");
  if (!role) return false;
  if (std::string(role) == "box") {
    FatalBox("run: the window could not start: ñ");
    std::printf("returned\n");
    std::fflush(stdout);
    ExitProcess(0);
  }
  if (std::string(role) == "detached") FreeConsole();
  AttachParentConsole();
  std::printf("printf line\n");
  std::fflush(stdout);
  std::cout << "cout line" << std::endl;
  std::fprintf(stderr, "stderr line\n");
  ExitProcess(0);
}();

std::string self() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return std::filesystem::path(std::wstring(buf, n)).string();
}

TEST(ConsoleWindows, OutputOfAnAttachedCommandReachesWhatTheParentGave) {
  for (const char* role : {"attached", "detached"}) {
    auto out = proc::Run(Background(), {.program = self(), .env = {{"TARNEL_CONSOLE_CHILD", role}}});
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->exit_code, 0);
    for (const char* line : {"printf line", "cout line", "stderr line"}) {
      EXPECT_NE(out->output.find(line), std::string::npos) << role << ": " << out->output;
    }
  }
}

TEST(ConsoleWindows, TheMessageBoxDoesNotHoldAProcessWithoutADesktop) {
  if (std::getenv("DISPLAY") != nullptr)
    GTEST_SKIP() << "a desktop is shown here: the box would wait for a click";
  // In a child bound to a deadline, so that a box that waits fails the test
  // instead of hanging it.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
  auto out = proc::Run(ctx, {.program = self(), .env = {{"TARNEL_CONSOLE_CHILD", "box"}}});
  cancel();
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->output, "returned\r\n");  // the C runtime writes text mode
}

}  // namespace
}  // namespace tarnel::platform
