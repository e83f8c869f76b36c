// A walk of 10,000 objects from snmpd on loopback, by our client and by
// net-snmp's snmpwalk in the same run, the two taking turns round by round.
// Each side is a process of its own, timed from its start to its end (this
// program started again with --child walks for ours), so both pay their
// start the same way. Both walks are counted: each must bring every object
// and reach the end of the view. Beside the times it prints each side's own
// CPU and what snmpd spent serving it, so that a request that costs the
// agent more shows. The goal is a ratio of 0.8 or less.
//
//   tarnel_bench_snmp_walk [objects] [rounds]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/fleet/snmp.hpp"
#include "internal/fleet/snmp_testing.hpp"

extern char** environ;

using namespace tarnel;
using namespace tarnel::fleet;
namespace peers = tarnel::fleet::testing;

namespace {

// The child's side: walks root on 127.0.0.1:port and succeeds when it got
// exactly `objects` values.
int child(int port, const std::string& root, int objects) {
  Settings s{"public", port, std::chrono::seconds(2), 1};
  auto got = WalkHost(Background(), "127.0.0.1", root, s);
  if (!got) {
    std::fprintf(stderr, "snmp-walk: our walk failed: %s\n", got.error().Text().c_str());
    return 1;
  }
  if (static_cast<int>(got->size()) != objects) {
    std::fprintf(stderr, "snmp-walk: our walk brought %zu objects, not %d\n", got->size(), objects);
    return 1;
  }
  return 0;
}

// Nanoseconds a process has run on a processor (its first thread's
// scheduler count: snmpd serves requests on its main thread).
long long runNanos(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  long long ns = 0;
  in >> ns;
  return ns;
}

struct Side {
  double seconds = 0;
  double cpu = 0;    // the side's own user and system time
  double agent = 0;  // snmpd's processor time while it ran
  std::string out;   // its standard output
  bool ok = false;
};

Side run(const std::vector<std::string>& argv, pid_t agent) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  Side s;
  if (::pipe(fds) != 0) return s;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  const long long agent0 = runNanos(agent);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return s;
  }
  char buf[65536];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) s.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  s.agent = static_cast<double>(runNanos(agent) - agent0) / 1e9;
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  s.cpu = secs(ru.ru_utime) + secs(ru.ru_stime);
  s.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return s;
}

// snmpwalk prints one line per object, each naming it; the line that says
// the view has ended is the walk's real end. The count of objects, or -1
// when the end was not reached.
int countWalked(const std::string& out, const std::string& root) {
  int lines = 0;
  bool ended = false;
  for (size_t at = 0, next; at < out.size(); at = next + 1) {
    next = out.find('\n', at);
    if (next == std::string::npos) next = out.size();
    std::string_view line(out.data() + at, next - at);
    if (line.find("No more variables") != std::string_view::npos) {
      ended = true;
    } else if (line.starts_with(root + ".")) {
      ++lines;
    }
  }
  return ended ? lines : -1;
}

pid_t pidFromFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double minOf(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child") {
    return child(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
  }
  int objects = argc > 1 ? std::atoi(argv[1]) : 10000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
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
  const pid_t agent = pidFromFile(peer.Dir() / "snmpd.pid");
  if (agent <= 0) {
    std::fprintf(stderr, "snmp-walk: snmpd wrote no pid file\n");
    return 1;
  }
  const std::string root = ".1.3.6.1.4.1.55555.9";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::vector<std::string> ours_argv = {self, "--child", std::to_string(peer.Port()), root,
                                              std::to_string(objects)};
  // As the tests run it: no MIB files read, numeric names, values alone.
  ::setenv("MIBS", "", 1);
  ::setenv("MIBDIRS", "/nonexistent", 1);
  const std::vector<std::string> theirs_argv = {
      snmpwalk, "-v2c", "-c", "public", "-On", "-Oq", "127.0.0.1:" + std::to_string(peer.Port()), root};
  std::vector<double> ours_t, theirs_t, ours_cpu, theirs_cpu, ours_agent, theirs_agent;
  // One round of each first, unmeasured: both programs' files are in the
  // page cache and snmpd's lookups warm before the first measured round.
  run(ours_argv, agent);
  run(theirs_argv, agent);
  for (int r = 0; r < rounds; ++r) {
    Side ours = run(ours_argv, agent);
    if (!ours.ok) return 1;
    Side theirs = run(theirs_argv, agent);
    if (!theirs.ok) {
      std::fprintf(stderr, "snmp-walk: snmpwalk failed\n");
      return 1;
    }
    const int walked = countWalked(theirs.out, root);
    if (walked < 0) {
      std::fprintf(stderr, "snmp-walk: snmpwalk did not reach the end of the view\n");
      return 1;
    }
    if (walked != objects) {
      std::fprintf(stderr, "snmp-walk: snmpwalk brought %d objects, not %d\n", walked, objects);
      return 1;
    }
    std::printf(
        "round %d: ours %.3f s (its CPU %.3f s, snmpd's %.3f s), snmpwalk %.3f s (its CPU %.3f s, snmpd's "
        "%.3f s)\n",
        r + 1, ours.seconds, ours.cpu, ours.agent, theirs.seconds, theirs.cpu, theirs.agent);
    ours_t.push_back(ours.seconds);
    theirs_t.push_back(theirs.seconds);
    ours_cpu.push_back(ours.cpu);
    theirs_cpu.push_back(theirs.cpu);
    ours_agent.push_back(ours.agent);
    theirs_agent.push_back(theirs.agent);
  }
  auto us = [&](double s) { return s * 1e6 / objects; };
  std::printf(
      "objects %d, %d rounds, each side a process of its own: ours min %.3f s median %.3f s, snmpwalk min "
      "%.3f s median %.3f s\n",
      objects, rounds, minOf(ours_t), medianOf(ours_t), minOf(theirs_t), medianOf(theirs_t));
  std::printf(
      "per object (medians): ours %.1f us (its CPU %.1f, snmpd's %.1f), snmpwalk %.1f us (its CPU %.1f, "
      "snmpd's %.1f)\n",
      us(medianOf(ours_t)), us(medianOf(ours_cpu)), us(medianOf(ours_agent)), us(medianOf(theirs_t)),
      us(medianOf(theirs_cpu)), us(medianOf(theirs_agent)));
  std::printf("ratio ours/snmpwalk: min %.2f, median %.2f (goal: at most 0.8)\n",
              minOf(ours_t) / minOf(theirs_t), medianOf(ours_t) / medianOf(theirs_t));
  return 0;
}
