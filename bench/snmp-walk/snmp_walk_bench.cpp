// A walk of 10,000 objects from snmpd on loopback, by our client and by
// net-snmp's snmpwalk in the same run, the two taking turns round by round.
// Prints the min and median times and their ratios; the goal is a ratio of
// 0.8 or less. Both walks are counted: each must bring every object.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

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
  std::vector<double> ours_all, theirs_all;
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
    // One line per object, each naming it; the line that says the view has
    // ended (it names the last object once more) is the walk's real end.
    int lines = 0;
    bool ended = false;
    for (size_t at = 0, next; at < out->size(); at = next + 1) {
      next = out->find('\n', at);
      if (next == std::string::npos) next = out->size();
      std::string_view line(out->data() + at, next - at);
      if (line.find("No more variables") != std::string_view::npos) {
        ended = true;
      } else if (line.starts_with(root + ".")) {
        ++lines;
      }
    }
    if (!ended) {
      std::fprintf(stderr, "snmp-walk: snmpwalk did not reach the end of the view\n");
      return 1;
    }
    if (lines != objects) {
      std::fprintf(stderr, "snmp-walk: snmpwalk brought %d objects, not %d\n", lines, objects);
      return 1;
    }
    std::printf("round %d: ours %.3f s (client CPU %.3f s), snmpwalk %.3f s\n", r + 1, ours, cpu, theirs);
    ours_all.push_back(ours);
    theirs_all.push_back(theirs);
  }
  std::sort(ours_all.begin(), ours_all.end());
  std::sort(theirs_all.begin(), theirs_all.end());
  const double ours_min = ours_all.front(), theirs_min = theirs_all.front();
  const double ours_med = ours_all[ours_all.size() / 2], theirs_med = theirs_all[theirs_all.size() / 2];
  std::printf(
      "objects %d, %d rounds: ours min %.3f s median %.3f s (%.1f us/object), snmpwalk min %.3f s median "
      "%.3f "
      "s (%.1f us/object)\n",
      objects, rounds, ours_min, ours_med, ours_min * 1e6 / objects, theirs_min, theirs_med,
      theirs_min * 1e6 / objects);
  std::printf("ratio ours/snmpwalk: min %.2f, median %.2f (goal: at most 0.8)\n", ours_min / theirs_min,
              ours_med / theirs_med);
  return 0;
}
