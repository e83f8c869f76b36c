// The sweep over a real /24: three printers and a switch served by snmpd in
// a network namespace of the test's own, the other addresses silent.
#include <gtest/gtest.h>

#include "internal/fleet/sweep.hpp"
#include "internal/fleet/sweep_netns_testing.hpp"

namespace tarnel::fleet {
namespace {

using namespace std::chrono_literals;

TEST(SweepNetns, FindsExactlyThePrintersOfTheRange) {
  testing::PrinterNet net;
  std::string why = net.Start();
  // This text must match the one PrinterNet::Start returns without root. Every other non-empty
  // reason goes to TARNEL_NEED_PEER instead of skipping.
  if (why == "network namespaces need root here") GTEST_SKIP() << why;
  TARNEL_NEED_PEER(why.empty(), why);
  DiscoverResult res;
  // InNet joins its thread before it returns, so res is complete when the checks below read it.
  // The sockets and worker threads that Discover starts in here stay in the namespace.
  net.InNet([&] {
    DiscoverOptions opt;
    opt.Settings.Timeout = 300ms;
    // With both Names and Dial unset, Discover would ask the printer-names layer. An empty answer
    // keeps that out of the sweep.
    opt.Names = [](const Context&, const std::string&) { return std::vector<Name>{}; };
    res = Discover(Background(), {*ParsePrefix(testing::PrinterNet::kPrefix)}, opt);
  });
  ASSERT_FALSE(res.err) << res.err.Text();
  ASSERT_EQ(res.found.size(), 3u) << "the switch and the silent addresses are not printers";
  const auto& want = testing::NetPrinters();
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].host);
    EXPECT_EQ(res.found[i].Host, want[i].host) << "sorted as addresses: .10 after .3";
    EXPECT_EQ(res.found[i].Serial, want[i].serial);
    EXPECT_EQ(res.found[i].MAC, want[i].mac);
    EXPECT_EQ(res.found[i].SysObjectID, want[i].sys_object_id);
    // The third printer has no model, so its agent serves no printer row and the model falls back
    // to the description.
    EXPECT_EQ(res.found[i].Model, want[i].model.empty() ? want[i].descr : want[i].model);
  }
  EXPECT_EQ(res.found[0].Vendor, "Brother");
  EXPECT_EQ(res.found[1].Vendor, "HP");
  EXPECT_EQ(res.found[2].Vendor, "Konica Minolta");
  EXPECT_EQ(res.found[0].SysName, "prn-E78234K1N");
}

}  // namespace
}  // namespace tarnel::fleet
