// The neighbour lookup's script as real PowerShell runs it, over the
// stand-in Windows cmdlets: what Get-NetNeighbor writes through
// ConvertTo-Json (one entry as an object, the state as a number, nothing at
// all) reads as the MAC address or none.
#include <gtest/gtest.h>

#include <string>

#include "internal/netdiag/netdiag.hpp"
#include "internal/platform/powershell.hpp"
#include "tests/support/pwsh/computer.hpp"

namespace tarnel::netdiag {
namespace {

using namespace std::chrono_literals;

// As the lookup reads it: an address with no entry is an error (the last
// pipeline wrote one, silenced or not), and then the answer is none.
std::string lookup(const std::string& ip, bool found = true) {
  auto [ctx, cancel] = WithTimeout(Background(), 120s);
  platform::powershell::Output r = platform::powershell::Run(ctx, netNeighborScript(ip));
  cancel();
  EXPECT_EQ(!r.Failure, found) << ip << ": " << r.Text();
  return r.Failure ? "" : ParseNetNeighbor(r.Out);
}

TEST(NeighbourPwsh, TheRealAnswerReadsAsTheMacOrNone) {
  TARNEL_NEED_PWSH();
  testpwsh::WindowsComputer pc(
      {{"neighbors",
        {{{"IPAddress", "192.168.1.10"}, {"LinkLayerAddress", "02-11-22-33-44-55"}, {"State", "Reachable"}},
         {{"IPAddress", "192.168.1.11"}, {"LinkLayerAddress", "00-00-00-00-00-00"}, {"State", "Unreachable"}},
         {{"IPAddress", "fe80::1"}, {"LinkLayerAddress", "02-aa-bb-cc-dd-ee"}, {"State", "Stale"}}}}});
  EXPECT_EQ(lookup("192.168.1.10"), "02:11:22:33:44:55");
  EXPECT_EQ(lookup("192.168.1.11"), "");
  EXPECT_EQ(lookup("fe80::1"), "02:aa:bb:cc:dd:ee");
  EXPECT_EQ(lookup("192.168.1.12", false), "");
}

}  // namespace
}  // namespace tarnel::netdiag
