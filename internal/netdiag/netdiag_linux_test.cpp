// The MAC helpers and parsers, the Windows steps against stand-in programs,
// and the lookup here against a real neighbour in a network namespace.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/json.hpp"
#include "internal/netdiag/netdiag.hpp"
#include "internal/platform/powershell.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::netdiag {
namespace {

namespace fs = std::filesystem;

}  // namespace
void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{mac=" << s.MAC << " reachable=" << s.Reachable << "}";
}
namespace {
using namespace std::chrono_literals;

TEST(Netdiag, NormalizeMACTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"AA-BB-CC-DD-EE-FF", "aa:bb:cc:dd:ee:ff"},
      {" aa:bb:cc:dd:ee:ff ", "aa:bb:cc:dd:ee:ff"},
      {"a:b:c:d:e:f", "0a:0b:0c:0d:0e:0f"},
      {"AABBCCDDEEFF", "aa:bb:cc:dd:ee:ff"},
      {"00:00:00:00:00:00", ""},
      {"FF-FF-FF-FF-FF-FF", ""},
      {"aa:bb:cc:dd:ee:fg", ""},
      {"aa:bb:cc:dd:ee", ""},
      {"0011.2233.4455", ""},
      {"aaa:bb:cc:dd:ee:ff", ""},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(NormalizeMAC(in), want) << in;
  EXPECT_TRUE(SameMAC("AA-BB-CC-DD-EE-FF", "aa:bb:cc:dd:ee:ff"));
  EXPECT_FALSE(SameMAC("", "aa:bb:cc:dd:ee:ff"));
  EXPECT_FALSE(SameMAC("aa:bb:cc:dd:ee:ff", "junk"));
  EXPECT_TRUE(Private("02:00:00:00:00:01"));
  EXPECT_TRUE(Private("da:a1:19:00:00:01"));
  EXPECT_FALSE(Private("00:1b:a9:00:00:01"));
  EXPECT_EQ(Vendor("08-00-27-12-34-56"), "VirtualBox (máquina virtual)");
  EXPECT_EQ(Vendor("00:1B:A9:12:34:56"), "Brother");
  EXPECT_EQ(Vendor("02:12:34:56:78:9a"), "dirección privada (móvil o portátil)");
  EXPECT_EQ(Vendor("da:12:34:56:78:9a"), "dirección privada (móvil o portátil)");
  EXPECT_EQ(Vendor("00:12:34:56:78:9a"), "");
  EXPECT_EQ(ToJson(Seen{"", true}).dump(), R"({"reachable":true})");
}

TEST(Netdiag, ParseNetNeighborTable) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"LinkLayerAddress":"00-1B-A9-12-34-56","State":2})", "00:1b:a9:12:34:56"},
      {R"([{"LinkLayerAddress":"00-00-00-00-00-00","State":1},{"LinkLayerAddress":"00-1B-A9-12-34-57","State":"Stale"}])",
       "00:1b:a9:12:34:57"},
      {R"({"LinkLayerAddress":"00-1B-A9-12-34-56","State":"Incomplete"})", ""},
      {R"({"LinkLayerAddress":"00-1B-A9-12-34-56","State":" unreachable "})", ""},
      {R"({"LinkLayerAddress":"00-1B-A9-12-34-56","State":0})", ""},
      {R"([{"LinkLayerAddress":"","State":3},{"LinkLayerAddress":"aa-bb-cc-dd-ee-01","State":"Reachable"}])",
       "aa:bb:cc:dd:ee:01"},
      {"  ", ""},
      {"not json", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(ParseNetNeighbor(in), want) << in;
}

TEST(Netdiag, ParseArpMatchesTheWholeAddressOnly) {
  const char* windows =
      "\r\nInterface: 192.168.1.5 --- 0xb\r\n  Internet Address      Physical Address      Type\r\n"
      "  192.168.1.100         00-1b-a9-00-00-99     dynamic\r\n"
      "  192.168.1.10          00-1b-a9-12-34-56     dynamic\r\n"
      "  192.168.1.255         ff-ff-ff-ff-ff-ff     static\r\n";
  EXPECT_EQ(ParseArp(windows, "192.168.1.10"), "00:1b:a9:12:34:56");
  EXPECT_EQ(ParseArp(windows, "192.168.1.1"), "") << "192.168.1.100 and 192.168.1.10 only share digits";
  EXPECT_EQ(ParseArp(windows, "192.168.1.255"), "") << "all ones is no MAC";
  EXPECT_EQ(ParseArp("? (10.0.0.7) at a:b:c:d:e:f [ether] on eth0\n", "10.0.0.7"), "0a:0b:0c:0d:0e:0f");
  EXPECT_EQ(ParseArp("10.0.0.7 dev eth0 lladdr 02:11:22:33:44:55 REACHABLE\n", "10.0.0.7"),
            "02:11:22:33:44:55");
  EXPECT_EQ(ParseArp("10.0.0.7 dev eth0 FAILED\n", "10.0.0.7"), "");
}

TEST(Netdiag, PingAndAddresses) {
  EXPECT_TRUE(pingAnswered("Reply from 10.0.0.1: bytes=32 time<1ms TTL=64"));
  EXPECT_TRUE(pingAnswered("64 bytes from 10.0.0.1: icmp_seq=1 ttl=64 time=0.1 ms"));
  EXPECT_FALSE(pingAnswered("Reply from 10.0.0.5: Destination host unreachable."));
  EXPECT_FALSE(pingAnswered("Request timed out."));
  EXPECT_EQ(canonicalIP("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(canonicalIP("FE80:0:0::1"), "fe80::1");
  for (const char* bad : {"-n", "--help", "10.0.0.1 -t", "printer.local", "", "10.0.0.256", "10.0.0.1'; x"})
    EXPECT_EQ(canonicalIP(bad), "") << bad;
  EXPECT_EQ(netNeighborScript("10.0.0.1"),
            "Get-NetNeighbor -IPAddress '10.0.0.1' -ErrorAction SilentlyContinue | Select-Object "
            "LinkLayerAddress,State | ConvertTo-Json -Compress");
}

// Stand-ins for ping, arp and PowerShell in a folder put first on PATH; each
// records its arguments.
class WindowsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    platform::powershell::SetProgram("");
  }
  void Program(const std::string& name, const std::string& out, int code = 0) {
    fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << (dir_ / (name + ".calls")).string()
                     << "'\ncat <<'EOT'\n"
                     << out << "\nEOT\nexit " << code << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string Calls(const std::string& name) {
    std::ifstream in(dir_ / (name + ".calls"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  const ::tarnel::testing::TempDir tmp_{"tarnel-netdiag"};
  const fs::path dir_ = tmp_.path;
  std::string old_path_;
};

TEST_F(WindowsCommands, NeighborFirstArpWhenItGivesNothing) {
  Program("ping", "Reply from 192.168.1.10: bytes=32 time<1ms TTL=255", 1);
  Program("powershell", R"({"LinkLayerAddress":"00-00-00-00-00-00","State":"Incomplete"})");
  Program("arp", "  192.168.1.10          00-1b-a9-12-34-56     dynamic");
  platform::powershell::SetProgram((dir_ / "powershell").string());
  Seen s = windowsSteps(Background(), "192.168.1.10");
  EXPECT_EQ(s, (Seen{"00:1b:a9:12:34:56", true})) << "ping's exit status plays no part";
  EXPECT_EQ(Calls("ping"), "-n 1 -w 1000 192.168.1.10\n");
  EXPECT_EQ(Calls("arp"), "-a 192.168.1.10\n");
  EXPECT_NE(Calls("powershell").find("Get-NetNeighbor -IPAddress '192.168.1.10'"), std::string::npos);

  // A usable neighbour entry: arp is not asked.
  fs::remove(dir_ / "arp.calls");
  Program("powershell", R"([{"LinkLayerAddress":"02-11-22-33-44-55","State":2}])");
  EXPECT_EQ(windowsSteps(Background(), "192.168.1.10").MAC, "02:11:22:33:44:55");
  EXPECT_EQ(Calls("arp"), "");
}

TEST_F(WindowsCommands, AnAddressThatIsNoLiteralReachesNoCommand) {
  Program("ping", "TTL=1");
  Program("powershell", "{}");
  Program("arp", "");
  platform::powershell::SetProgram((dir_ / "powershell").string());
  for (const char* bad : {"-t", "-n 100 10.0.0.1", "printer.local"})
    EXPECT_EQ(windowsSteps(Background(), bad), Seen{});
  EXPECT_EQ(Calls("ping") + Calls("arp") + Calls("powershell"), "");
  // The canonical form is what the commands get.
  windowsSteps(Background(), "FE80:0::1");
  EXPECT_EQ(Calls("ping"), "-n 1 -w 1000 fe80::1\n");
}

// Two namespaces joined by a veth pair: the lookup runs in A and asks about B.
class Namespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root here";
    a_ = "tnd-a-" + std::to_string(::getpid());
    b_ = "tnd-b-" + std::to_string(::getpid());
    std::string cmd = "set -e; ip netns add " + a_ + "; ip netns add " + b_ + "; ip link add v0 netns " + a_ +
                      " type veth peer name v1 netns " + b_ + "; ip -n " + b_ +
                      " link set v1 address 02:11:22:33:44:55; ip -n " + a_ +
                      " addr add 192.168.77.1/24 dev v0; ip -n " + b_ +
                      " addr add 192.168.77.10/24 dev v1; for n in " + a_ + " " + b_ +
                      "; do ip -n $n link set lo up; done; ip -n " + a_ + " link set v0 up; ip -n " + b_ +
                      " link set v1 up";
    made_ = true;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "could not make the namespaces";
  }
  void TearDown() override {
    if (!made_) return;
    std::string cmd = "ip netns del " + a_ + " 2>/dev/null; ip netns del " + b_ + " 2>/dev/null";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }
  // Runs fn on a thread of its own that has entered namespace A.
  template <typename F>
  void InA(F fn) {
    std::thread t([&] {
      int fd = ::open(("/var/run/netns/" + a_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      fn();
    });
    t.join();
  }
  std::string a_, b_;
  bool made_ = false;
};

TEST_F(Namespaces, NeighbourSeesTheLiveHostAndNothingOfASilentOne) {
  InA([] {
    auto seen = Neighbour(Background(), "192.168.77.10");
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, (Seen{"02:11:22:33:44:55", true}));
    auto silent = Neighbour(Background(), "192.168.77.99");
    ASSERT_TRUE(silent);
    EXPECT_EQ(*silent, Seen{});
    EXPECT_EQ(*Neighbour(Background(), "-c"), Seen{});
  });
}

}  // namespace
}  // namespace tarnel::netdiag
