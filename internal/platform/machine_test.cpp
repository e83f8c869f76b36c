/*
 * Checks the machine facts against the running system, and that each registry call here reports
 * ErrNoRegistry. Exact values differ between computers, so most checks ask only that a fact is
 * present.
 */
#include "internal/platform/machine.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/strutil.hpp"
#include "internal/platform/registry.hpp"

namespace tarnel::platform {
namespace {

TEST(Machine, FactsComeFromTheSystem) {
  // A minimal system or container may have no such file, and an empty GUID is then a valid answer.
  if (std::filesystem::exists("/etc/machine-id")) {
    EXPECT_FALSE(strutil::TrimSpace(MachineGUID()).empty());
  }
  OSVersionValues v = ReadOSVersionValues();
  EXPECT_TRUE(v.Found);
  EXPECT_FALSE(v.Name.empty());
  EXPECT_FALSE(v.Build.empty());
  auto host = HostName();
  ASSERT_TRUE(host) << host.error().Text();
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  // The host name can be compared exactly, since the test asks the system itself.
  EXPECT_EQ(*host, buf);
}

TEST(RegistrySeam, ThisPlatformHasNone) {
  using namespace registry;
  EXPECT_TRUE(Is(ReadString(Hive::CurrentUser, "Software\\X", "v").error(), ErrNoRegistry));
  EXPECT_TRUE(Is(ReadDword(Hive::LocalMachine, "Software\\X", "v").error(), ErrNoRegistry));
  EXPECT_TRUE(Is(WriteString(Hive::CurrentUser, "Software\\X", "", "v"), ErrNoRegistry));
  EXPECT_TRUE(Is(WriteDword(Hive::CurrentUser, "Software\\X", "v", 1), ErrNoRegistry));
  EXPECT_TRUE(Is(DeleteValue(Hive::CurrentUser, "Software\\X", "v"), ErrNoRegistry));
}

}  // namespace
}  // namespace tarnel::platform
