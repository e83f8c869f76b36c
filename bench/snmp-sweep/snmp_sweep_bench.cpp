// A sweep of a /24 inside a network namespace: 3 printers answer (snmpd), the
// other 251 addresses are silent. Prints the time of each round against the
// ideal, ceil(254 / 32) x the discovery time-out (the target is within 1.2 x
// the ideal), and the resident memory after each round (the target: flat).
// Under the ci preset run it with ASAN_OPTIONS=quarantine_size_mb=1, or
// AddressSanitizer's quarantine of freed receive buffers reads as growth.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "internal/fleet/sweep.hpp"
#include "internal/fleet/sweep_netns_testing.hpp"

using namespace tarnel;
using namespace tarnel::fleet;
namespace peers = tarnel::fleet::testing;

namespace {

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  int timeout_ms = argc > 2 ? std::atoi(argv[2]) : 800;
  peers::PrinterNet net;
  if (std::string why = net.Start(/*with_switch=*/false); !why.empty()) {
    std::fprintf(stderr, "snmp-sweep: %s\n", why.c_str());
    return 1;
  }
  const int workers = 32, hosts = 254;
  double ideal = std::ceil(double(hosts) / workers) * timeout_ms / 1000.0;
  std::printf("snmp-sweep: %d addresses, %d workers, time-out %d ms, ideal %.2f s\n", hosts, workers,
              timeout_ms, ideal);
  bool ok = true;
  double worst = 0;
  long rss_first = 0, rss_last = 0;
  for (int r = 1; r <= rounds; ++r) {
    DiscoverResult res;
    double took = 0;
    net.InNet([&] {
      DiscoverOptions opt;
      opt.Settings.Timeout = std::chrono::milliseconds(timeout_ms);
      // The sweep alone: names are looked up only for printers, beside it.
      opt.Names = [](const Context&, const std::string&) { return std::vector<Name>{}; };
      auto t0 = std::chrono::steady_clock::now();
      res = Discover(Background(), {*ParsePrefix(peers::PrinterNet::kPrefix)}, opt);
      took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    });
    long rss = rssKiB();
    if (r == 1) rss_first = rss;
    rss_last = rss;
    worst = std::max(worst, took);
    std::printf("round %d: %.2f s (%.2f x ideal), %zu printers, rss %ld KiB\n", r, took, took / ideal,
                res.found.size(), rss);
    if (res.err || res.found.size() != 3) ok = false;
  }
  std::printf("worst %.2f x ideal (target <= 1.20); rss %ld -> %ld KiB\n", worst / ideal, rss_first,
              rss_last);
  return ok ? 0 : 1;
}
