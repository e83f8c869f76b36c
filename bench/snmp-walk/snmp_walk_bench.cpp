// A walk of 10,000 objects from snmpd on loopback, by our client and by
// net-snmp's snmpwalk in the same run. Prints the times and their ratio; the
// aim is a ratio of 1 or less (ours no slower).
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "internal/fleet/snmp.hpp"
#include "internal/fleet/snmp_testing.hpp"

using namespace tarnel;
using namespace tarnel::fleet;
namespace peers = tarnel::fleet::testing;

int main(int argc, char** argv) {
  int objects = argc > 1 ? std::atoi(argv[1]) : 10000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string snmpwalk = peers::FindProgram("snmpwalk");
  if (!peers::Snmpd::Installed() || snmpwalk.empty()) {
    std::fprintf(stderr, "snmp-walk: snmpd and snmpwalk are needed (apt-get install snmpd snmp)\n");
    return 1;
  }
  peers::Snmpd peer;
  std::string conf;
  for (int i = 1; i <= objects; ++i) {
    conf += "override .1.3.6.1.4.1.55555.9." + std::to_string(i) + " integer " + std::to_string(i) + "\n";
  }
  if (Error e = peer.Start(conf, "127.0.0.1", {".1.3.6.1.4.1.55555"})) {
    std::fprintf(stderr, "snmp-walk: %s\n", e.Text().c_str());
    return 1;
  }
  const std::string root = ".1.3.6.1.4.1.55555.9";
  const std::string target = "127.0.0.1:" + std::to_string(peer.Port());
  using Clock = std::chrono::steady_clock;
  double ours_best = 1e9, theirs_best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    std::clock_t c0 = std::clock();
    auto got = WalkHost(Background(), "127.0.0.1", root, peer.Settings());
    double ours = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    if (!got || static_cast<int>(got->size()) != objects) {
      std::fprintf(stderr, "snmp-walk: our walk failed: %s\n",
                   got ? "wrong count" : got.error().Text().c_str());
      return 1;
    }
    t0 = Clock::now();
    auto out = peers::RunCapture({snmpwalk, "-v2c", "-c", "public", "-On", "-Oq", target, root});
    double theirs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!out) {
      std::fprintf(stderr, "snmp-walk: snmpwalk failed\n");
      return 1;
    }
    std::printf("round %d: ours %.3f s (client CPU %.3f s), snmpwalk %.3f s\n", r + 1, ours, cpu, theirs);
    ours_best = std::min(ours_best, ours);
    theirs_best = std::min(theirs_best, theirs);
  }
  std::printf(
      "objects %d, best of %d: ours %.3f s (%.1f us/object), snmpwalk %.3f s (%.1f us/object), ratio %.2f\n",
      objects, rounds, ours_best, ours_best * 1e6 / objects, theirs_best, theirs_best * 1e6 / objects,
      ours_best / theirs_best);
  return 0;
}
