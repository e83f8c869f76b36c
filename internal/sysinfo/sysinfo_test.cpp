/*
 * Checks the device record and the values that go into it. The text-shaping functions get fixed
 * inputs with exact expected results, while OSVersion, MachineID and Device also run against the
 * computer the tests run on. Where the real value can't be known in advance, the test compares two
 * routes to it, such as MachineID with HashMachineID of rawMachineID.
 */
#include "internal/sysinfo/sysinfo.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "internal/base/strutil.hpp"

namespace tarnel::sysinfo {
namespace {

// Pins prefix, trimming and lower-casing together: changing one of them would give computers a new
// id, and this test fails.
constexpr const char* kGuidHash = "da59c7aebc29afb36cb11843f6dbaef7a8d04524a5c179ada83840c330f18195";

TEST(MachineID, HashOfTheTrimmedLowerCaseGuid) {
  EXPECT_EQ(HashMachineID("6f1c2d3e-aaaa-4bbb-8ccc-0123456789ab"), kGuidHash);
  EXPECT_EQ(HashMachineID("  6F1C2D3E-AAAA-4BBB-8CCC-0123456789AB\r\n"), kGuidHash);
  EXPECT_EQ(HashMachineID(""), "");
  EXPECT_EQ(HashMachineID(" \t\n"), "");
}

TEST(MachineID, WorkedOutOnceFromTheSystemsGuid) {
  // Sized before the threads start, so the references they hold stay valid; each thread writes its
  // own element, and the joins come before the reads.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = MachineID(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(seen[0], HashMachineID(rawMachineID()));
  // A computer without a GUID gives an empty id, which the checks above still accept.
  if (!strutil::TrimSpace(rawMachineID()).empty()) {
    EXPECT_EQ(seen[0].size(), 64u);
  }
}

TEST(OSVersion, TextFromTheVersionValues) {
  struct Case {
    platform::OSVersionValues v;
    std::string want;
  };
  // The rows cover both sides of the "22000" boundary, a four-digit build that the length test
  // keeps at "10", and a given Name, which is used as it stands without looking at the build.
  // Found being false wins over filled-in values.
  std::vector<Case> cases = {
      {{true, "", "23H2", "22631"}, "11 23H2 (22631)"},
      {{true, "", "22H2", "19045"}, "10 22H2 (19045)"},
      {{true, "", "", "9600"}, "10 (9600)"},
      {{true, "", "", ""}, "10"},
      {{true, "", "", "100000"}, "10 (100000)"},  // text order: "1..." is below "22000"
      {{true, "", "", "22000"}, "11 (22000)"},
      {{false, "", "23H2", "22631"}, ""},
      {{true, "Debian GNU/Linux", "12", "6.1.0-18-amd64"}, "Debian GNU/Linux 12 (6.1.0-18-amd64)"},
  };
  for (const auto& c : cases) EXPECT_EQ(osVersionText(c.v), c.want) << c.want;
  // Needs a system whose version values can be read.
  EXPECT_FALSE(OSVersion().empty());
}

TEST(Hostname, OnlyAnExactLowerCaseLocalSuffixIsDropped) {
  EXPECT_EQ(hostnameFrom("office-pc.local"), "office-pc");
  EXPECT_EQ(hostnameFrom("x.local"), "x");
  EXPECT_EQ(hostnameFrom("office-pc.LOCAL"), "office-pc.LOCAL");
  // The suffix alone is exactly six characters, the shortest input that gets cut, and leaves an
  // empty name.
  EXPECT_EQ(hostnameFrom(".local"), "");
  EXPECT_EQ(hostnameFrom("local"), "local");
  EXPECT_EQ(hostnameFrom("office-pc"), "office-pc");
}

TEST(Device, RecordInKeyOrderWithEmptyKeysLeftOut) {
  DeviceInfo d{.UUID = "u-1", .Name = "PC", .Platform = "windows"};
  EXPECT_EQ(json::DumpCompact(d.ToJson()), R"({"uuid":"u-1","name":"PC","platform":"windows"})");
  d = DeviceInfo{"u-1", "PC", "windows", "amd64", "11 23H2 (22631)", "1.5.0", "session", "pc", "ab"};
  EXPECT_EQ(
      json::DumpCompact(d.ToJson()),
      R"x({"uuid":"u-1","name":"PC","platform":"windows","arch":"amd64","os_version":"11 23H2 (22631)",)x"
      R"x("agent_version":"1.5.0","mode":"session","hostname":"pc","machine_id":"ab"})x");
}

TEST(Device, FilledFromThisComputer) {
  DeviceInfo d = Device("u-1", "Recepción", "service");
  EXPECT_EQ(d.UUID, "u-1");
  EXPECT_EQ(d.Name, "Recepción");
  EXPECT_EQ(d.Platform, "windows");
  EXPECT_EQ(d.Arch, "amd64");
  // Tied to TARNEL_VERSION, so this text has to change with it.
  EXPECT_EQ(d.AgentVersion, "1.5.0");
  EXPECT_EQ(d.Mode, "service");
  EXPECT_EQ(d.OSVersion, OSVersion());
  EXPECT_EQ(d.Hostname, Hostname());
  EXPECT_EQ(d.MachineID, MachineID());
}

}  // namespace
}  // namespace tarnel::sysinfo
