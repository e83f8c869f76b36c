// `fleet` as a child process: its refusals before any SNMP traffic, and scan,
// read and walk inside a network namespace with snmpd printers and dnsmasq
// as the resolver of their reverse names.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/json.hpp"
#include "internal/base/proc.hpp"
#include "internal/base/strutil.hpp"
#include "internal/fleet/sweep_netns_testing.hpp"

namespace tarnel::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

proc::Output run(const std::vector<std::string>& args) {
  auto out = proc::Run(Background(), {.program = TARNEL_LOCAL_BIN, .args = args});
  EXPECT_TRUE(out);
  return out ? *out : proc::Output{};
}

TEST(FleetCmd, RefusalsComeBeforeAnyTraffic) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"fleet"}, "fleet: fleet scan | read HOST | walk HOST\n"},
      // The verb's own error carries its prefix, and the dispatch puts another before it.
      {{"fleet", "Scan"}, "fleet: fleet: unknown subcommand \"Scan\" (scan | read | walk)\n"},
      {{"fleet", "read", "--json", "10.0.0.1"}, "fleet: fleet read HOST\n"},
      {{"fleet", "walk"}, "fleet: fleet walk HOST\n"},
      {{"fleet", "read", "10.0.0.1", "--extra", "pages"}, "fleet: --extra \"pages\": want name=oid\n"},
      {{"fleet", "read", "10.0.0.1", "--extra", " =1.3.6"}, "fleet: --extra \" =1.3.6\": want name=oid\n"},
      {{"fleet", "read", "10.0.0.1", "--extra", "x= "}, "fleet: --extra \"x= \": want name=oid\n"},
      {{"fleet", "scan", "--range", "10.0.0.0/24", "--range", "10.0.0/24 "},
       "fleet: --range \"10.0.0/24 \": netip.ParsePrefix(\"10.0.0/24\"): bad address\n"},
  };
  for (const auto& [args, want] : cases) {
    auto out = run(args);
    EXPECT_EQ(out.exit_code, 1) << args.back();
    EXPECT_EQ(out.output, want);
  }
  auto bad = run({"fleet", "scan", "--nope"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.output.find("-range"), std::string::npos) << "the option list goes with the parser's message";
}

TEST(FleetCmd, ScanReadAndWalkInANamespace) {
  fleet::testing::PrinterNet net;
  std::string why = net.Start();
  if (why == "network namespaces need root here") GTEST_SKIP() << why;
  ASSERT_TRUE(why.empty()) << why;
  std::string dnsmasq = fleet::testing::FindProgram("dnsmasq");
  ASSERT_FALSE(dnsmasq.empty()) << "dnsmasq is not installed (apt-get install dnsmasq-base)";
  // The namespace's resolver: dnsmasq on its first address, named in the
  // resolv.conf that `ip netns exec` lays over the system's.
  fs::path etc = fs::path("/etc/netns") / net.Name();
  fs::create_directories(etc);
  std::ofstream(etc / "resolv.conf") << "nameserver 10.77.0.1\n";
  pid_t dns = ::fork();
  if (dns == 0) {
    ::execl("/usr/sbin/ip", "ip", "netns", "exec", net.Name().c_str(), dnsmasq.c_str(),
            "--keep-in-foreground", "--no-resolv", "--no-hosts", "--bind-interfaces",
            "--listen-address=10.77.0.1", "--user=root", "--pid-file=", "--log-facility=/dev/null",
            "--ptr-record=2.0.77.10.in-addr.arpa,BRN001BA9123456.office.lan",
            "--ptr-record=3.0.77.10.in-addr.arpa,npi000102.local", nullptr);
    ::_exit(127);
  }
  struct Reap {
    pid_t pid;
    fs::path etc;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      std::error_code ec;
      fs::remove_all(etc, ec);
    }
  } reap{dns, etc};
  std::this_thread::sleep_for(300ms);
  auto in_ns = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", net.Name(), TARNEL_LOCAL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return fleet::testing::RunCapture(argv);
  };

  auto scan = in_ns({"fleet", "scan", "--range", " 10.77.0.0/24 ", "--timeout", "300ms", "--json"});
  ASSERT_TRUE(scan);
  auto found = json::Parse(*scan);
  ASSERT_TRUE(found) << *scan;
  ASSERT_TRUE(found->is_array());
  ASSERT_EQ(found->size(), 3u) << *scan;
  const auto& want = fleet::testing::NetPrinters();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*found)[i]["host"], want[i].host);
    EXPECT_EQ((*found)[i]["serial"], want[i].serial);
    EXPECT_EQ((*found)[i]["mac"], want[i].mac);
  }
  EXPECT_EQ((*found)[0]["vendor"], "Brother");
  EXPECT_EQ((*found)[0]["model"], "Brother HL-L2350DW series");
  EXPECT_EQ((*found)[0]["names"].dump(), R"([{"name":"brn001ba9123456.office.lan","source":"dns"}])");
  EXPECT_EQ((*found)[1]["names"].dump(), R"([{"name":"npi000102.local","source":"mdns"}])");
  EXPECT_FALSE((*found)[2].contains("names"));

  auto text = in_ns({"fleet", "scan", "--range", "10.77.0.0/28", "--timeout", "300ms"});
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("sweeping   10.77.0.0/28\nfound      3 printer(s) in ")) << *text;
  EXPECT_NE(
      text->find("10.77.0.2        Brother          Brother HL-L2350DW series          serial E78234K1N"),
      std::string::npos)
      << *text;

  auto read = in_ns({"fleet", "read", "10.77.0.3", "--json"});
  ASSERT_TRUE(read);
  auto reading = json::Parse(*read);
  ASSERT_TRUE(reading) << *read;
  EXPECT_EQ((*reading)["host"], "10.77.0.3");
  EXPECT_EQ((*reading)["serial"], "CNB1K2L3M4");

  // walk --json holds what snmpwalk lists for the same agent.
  auto walk = in_ns({"fleet", "walk", "10.77.0.2", "--root", "1.3.6.1.2.1.43", "--json"});
  ASSERT_TRUE(walk);
  auto values = json::Parse(*walk);
  ASSERT_TRUE(values && values->is_array()) << *walk;
  std::string snmpwalk = fleet::testing::FindProgram("snmpwalk");
  if (!snmpwalk.empty()) {
    auto theirs = fleet::testing::RunCapture({"/usr/sbin/ip", "netns", "exec", net.Name(), snmpwalk, "-v2c",
                                              "-c", "public", "-On", "-Oq", "10.77.0.2", ".1.3.6.1.2.1.43"});
    ASSERT_TRUE(theirs);
    std::vector<std::string> oids;
    for (const auto& line : strutil::Split(strutil::TrimSpace(*theirs), "\n"))
      if (line.find("No more variables") == std::string::npos)  // snmpwalk's note at the view's end
        oids.push_back(std::string(strutil::TrimPrefix(line.substr(0, line.find(' ')), ".")));
    ASSERT_EQ(values->size(), oids.size()) << *walk << "\n---\n" << *theirs;
    for (size_t i = 0; i < oids.size(); ++i) EXPECT_EQ((*values)[i]["oid"], oids[i]);
  }
}

}  // namespace
}  // namespace tarnel::cmd
