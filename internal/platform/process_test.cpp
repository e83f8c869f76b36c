/*
 * Checks the process facts against what is known of the test program itself.
 */
#include "internal/platform/process.hpp"

#include <gtest/gtest.h>

namespace tarnel::platform {
namespace {

TEST(Process, TheExecutableIsThisTestAndThePidIsOurs) {
  Result<std::filesystem::path> exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().Text();
  EXPECT_TRUE(exe->is_absolute());
  // The stem leaves out the extension, so the name also matches with .exe on Windows.
  EXPECT_EQ(exe->stem(), "tarnel_platform_test");
  EXPECT_TRUE(std::filesystem::exists(*exe));
  EXPECT_GT(CurrentPid(), 0);
  EXPECT_EQ(CurrentPid(), CurrentPid());
}

}  // namespace
}  // namespace tarnel::platform
