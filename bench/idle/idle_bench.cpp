// The headless agent at rest: paired to the stand-in Tarnel on loopback with
// a heartbeat every second, left alone for a while. Per round: how long it
// took from its start to its first heartbeat, the CPU it used after its
// start, its resident and private memory at the end (from the child's
// /proc), and how long a one-shot command (`version`) takes, loading and all.
// Each figure is the min / median of the rounds beside its goal, and the
// last round's memory is given by file mapped (the executable, each library,
// the heap and anonymous memory). With --compare, another build of the
// program runs in every round too, interleaved with this one, and the start
// times are given as ratios.
//
// "Private" is what the kernel counts as mapped by this process alone: a
// library's pages that no other process on the machine maps at the moment
// count as the agent's own, so the figure moves with what else runs (the
// by-file lines show where).
//
// Each program runs from a copy made at the start, so that two builds are
// measured alike whatever wrote their files and however the page cache holds
// them (one fault on a file the linker had just written was seen to map 2 MiB
// of it, where a copy maps 64 KiB).
//
//   tarnel_bench_idle [--seconds 60] [--rounds 3] [--compare OTHER-tarnel-local]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "bench/support/headless.hpp"
#include "internal/base/flags.hpp"
#include "internal/config/config.hpp"
#include "internal/config/secrets.hpp"
#include "tests/support/tarnel/tarnel.hpp"
#include "tests/support/tempdir.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// User and system time of a running process, from /proc, in 10 ms ticks
// (and so also the time of its threads that have ended).
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(f);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The processor time of each thread of a running process by its id, from
// the scheduler's own count in nanoseconds (/proc/<pid>/task/*/schedstat):
// at rest the agent uses less than one 10 ms tick in a few seconds.
std::map<std::string, double> threadSeconds(pid_t pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "schedstat");
    double ns = 0;
    if (in >> ns) out[t.path().filename().string()] = ns / 1e9;
  }
  return out;
}

struct Usage {
  double rss_kib = 0;
  double private_kib = 0;  // clean and dirty
  double anon_kib = 0;     // the process's own writing (heap, stacks, relocated data): no file holds it
};

struct Memory : Usage {
  // By what is mapped: a file's name, "[heap]", "[anonymous]"...
  std::map<std::string, Usage> by_file;
};

// One pass over /proc/<pid>/smaps: the totals (as smaps_rollup gives them)
// and each mapping's share under its file's name.
Memory memory(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line, key;
  Usage* current = nullptr;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    if (!(ls >> key)) continue;
    if (key.find('-') != std::string::npos && key.back() != ':') {
      // "start-end perms offset dev inode [name]"
      std::string perms, offset, dev, inode, name;
      ls >> perms >> offset >> dev >> inode;
      std::getline(ls >> std::ws, name);
      if (name.empty()) name = "[anonymous]";
      name = std::filesystem::path(name).filename().string();
      current = &m.by_file[name];
      continue;
    }
    double kib = 0;
    if (!current || !(ls >> kib)) continue;
    if (key == "Rss:") current->rss_kib += kib;
    if (key == "Private_Clean:" || key == "Private_Dirty:") current->private_kib += kib;
    if (key == "Anonymous:") current->anon_kib += kib;
  }
  for (const auto& [name, u] : m.by_file) {
    m.rss_kib += u.rss_kib;
    m.private_kib += u.private_kib;
    m.anon_kib += u.anon_kib;
  }
  return m;
}

// One round of one program.
struct Round {
  bool ok = false;
  double beats = 0;
  double start_ms = 0;     // from its start to the first heartbeat the stand-in received
  double cpu_pct = 0;      // of one core, after the warm-up (from the scheduler's nanoseconds)
  double cpu_all_pct = 0;  // of one core, over the whole run
  double rss_mib = 0, private_mib = 0, anon_mib = 0, peak_mib = 0;
  double version_ms = 0;  // the fastest of a few `version` runs
  std::map<std::string, Usage> by_file;
};

// The wall time of `program version`, its output dropped.
double versionMs(const std::string& program) {
  std::vector<std::string> text = {program, "version"};
  std::vector<char*> argv;
  for (auto& s : text) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto t0 = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

Round runOnce(const std::string& program, int64_t seconds) {
  using namespace tarnel;
  Round r;
  std::filesystem::path dir = ::tarnel::testing::MakeTempDir("tarnel-idle");

  stub::Seed seed;
  seed.Config = {{"limits", {{"heartbeat_seconds", 1}}}};
  stub::Server::Options opt;
  opt.Record = false;
  stub::Tarnel tarnel(seed, opt);

  auto file = config::Load(dir);
  if (!file) {
    std::cerr << file.error().Text() << "\n";
    return r;
  }
  config::Account a;
  a.Tarnel = tarnel.URL();
  a.Tenant = tarnel.TenantUUID();
  a.Active = true;
  a = (*file)->Upsert(a);
  if (Error e = (*file)->Save()) {
    std::cerr << e.Text() << "\n";
    return r;
  }
  // The service's store: the protected file first, so no keyring is needed.
  config::FileSecrets secrets(dir / "secrets.json", true);
  if (Error e = secrets.Set(Background(), a.ID, tarnel.Token())) {
    std::cerr << e.Text() << "\n";
    return r;
  }

  auto t0 = Clock::now();
  pid_t pid = bench::spawnHeadless(program, dir);
  if (pid < 0) {
    std::cerr << "cannot start " << program << "\n";
    return r;
  }
  // The start (loading, the first pull and heartbeat) is counted apart from
  // the rest.
  auto deadline = t0 + std::chrono::seconds(seconds);
  while (tarnel.Heartbeats().empty() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  r.start_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  auto warm = t0 + std::chrono::seconds(std::min<int64_t>(5, seconds / 2));
  std::this_thread::sleep_until(warm);
  double cpu_warm = cpuSeconds(pid);
  auto threads_warm = threadSeconds(pid);
  std::this_thread::sleep_until(deadline);
  double cpu_end = cpuSeconds(pid);
  auto threads_end = threadSeconds(pid);
  Memory mem = memory(pid);
  r.beats = static_cast<double>(tarnel.Heartbeats().size());
  ::kill(pid, SIGTERM);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);

  double after = std::chrono::duration<double>(deadline - warm).count();
  // A thread that ended in between took its time with it: then the ticks.
  double used = 0;
  bool ended = false;
  for (const auto& [tid, s] : threads_end) {
    auto w = threads_warm.find(tid);
    used += s - (w == threads_warm.end() ? 0 : w->second);
  }
  for (const auto& [tid, s] : threads_warm) ended = ended || !threads_end.contains(tid);
  if (ended) {
    std::cerr << program << ": a thread ended in the measured time; its CPU figure is in 10 ms ticks\n";
    used = cpu_end - cpu_warm;
  }
  r.cpu_pct = 100.0 * used / after;
  double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.cpu_all_pct = 100.0 * cpu / static_cast<double>(seconds);
  r.rss_mib = mem.rss_kib / 1024.0;
  r.private_mib = mem.private_kib / 1024.0;
  r.anon_mib = mem.anon_kib / 1024.0;
  r.by_file = std::move(mem.by_file);
  r.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && r.beats > 0;
  if (!r.ok) std::cerr << program << ": exit status " << status << ", " << r.beats << " heartbeats\n";

  r.version_ms = 1e9;
  for (int i = 0; i < 5; i++) {
    double ms = versionMs(program);
    if (ms < 0) {
      r.ok = false;
      break;
    }
    r.version_ms = std::min(r.version_ms, ms);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return r;
}

struct Spread {
  double min = 0, median = 0;
};

Spread spread(const std::vector<Round>& rounds, double Round::*field) {
  std::vector<double> v;
  for (const auto& r : rounds) v.push_back(r.*field);
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return {v.front(), median};
}

// One line: the figure's min / median, and its goal when it has one (met
// when the median is below it).
void line(const char* what, Spread s, const char* unit, double goal = 0, int decimals = 2) {
  std::printf("  %-34s min %8.*f  median %8.*f %-4s", what, decimals, s.min, decimals, s.median, unit);
  if (goal > 0) std::printf("  goal < %g %s: %s", goal, unit, s.median < goal ? "met" : "NOT MET");
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnel;
  flags::FlagSet fs("tarnel_bench_idle");
  int64_t& seconds = fs.Int("seconds", 60, "how long the agent is left alone in each round");
  int64_t& rounds = fs.Int("rounds", 3, "rounds of each program");
  std::string& compare = fs.String("compare", "", "another tarnel-local to run in every round too");
  if (!fs.Parse(std::vector<std::string>(argv + 1, argv + argc))) return 2;
  if (seconds < 4 || rounds < 1) {
    std::cerr << "tarnel_bench_idle: --seconds of at least 4 and --rounds of at least 1\n";
    return 2;
  }

  struct Program {
    std::string label, path;
    std::vector<Round> rounds;
    std::string run{};  // the copy that runs
  };
  std::vector<Program> programs = {{"this build", TARNEL_LOCAL_BIN, {}}};
  if (!compare.empty()) programs.push_back({"compared", compare, {}});
  const ::tarnel::testing::TempDir copies("tarnel-idle-bin");
  for (size_t i = 0; i < programs.size(); i++) {
    std::filesystem::path copy = copies.path / ("tarnel-local-" + std::to_string(i + 1));
    std::error_code ec;
    std::filesystem::copy_file(programs[i].path, copy, ec);
    if (ec) {
      std::cerr << "cannot copy " << programs[i].path << ": " << ec.message() << "\n";
      return 1;
    }
    programs[i].run = copy.string();
  }

  bool ok = true;
  for (int64_t i = 0; i < rounds; i++) {
    for (auto& p : programs) {
      Round r = runOnce(p.run, seconds);
      ok = ok && r.ok;
      std::fprintf(
          stderr, "round %lld, %s: start %.0f ms, CPU %.3f %%, resident %.1f MiB, private %.1f MiB\n",
          static_cast<long long>(i + 1), p.label.c_str(), r.start_ms, r.cpu_pct, r.rss_mib, r.private_mib);
      p.rounds.push_back(r);
    }
  }

  std::printf("idle headless agent, heartbeat every 1 s, %lld rounds of %lld s\n",
              static_cast<long long>(rounds), static_cast<long long>(seconds));
  for (const auto& p : programs) {
    std::printf("%s: %s\n", p.label.c_str(), p.path.c_str());
    line("heartbeats received", spread(p.rounds, &Round::beats), "");
    line("resident at the end", spread(p.rounds, &Round::rss_mib), "MiB", 16);
    line("of it private", spread(p.rounds, &Round::private_mib), "MiB", 8);
    line("of it written (heap, stacks, data)", spread(p.rounds, &Round::anon_mib), "MiB");
    line("CPU after the first 5 s", spread(p.rounds, &Round::cpu_pct), "%", 0.25, 3);
    line("CPU over the whole run", spread(p.rounds, &Round::cpu_all_pct), "%");
    line("peak resident", spread(p.rounds, &Round::peak_mib), "MiB");
    line("run --headless: start to 1st beat", spread(p.rounds, &Round::start_ms), "ms");
    line("`version`, start to exit", spread(p.rounds, &Round::version_ms), "ms");
  }
  for (const auto& p : programs) {
    if (p.rounds.empty()) continue;
    std::printf("%s, last round, by what is mapped (KiB; 32 KiB or more resident):\n", p.label.c_str());
    std::vector<std::pair<std::string, Usage>> files(p.rounds.back().by_file.begin(),
                                                     p.rounds.back().by_file.end());
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.second.rss_kib > b.second.rss_kib; });
    std::printf("  %-34s %9s %9s %9s\n", "", "resident", "private", "written");
    for (const auto& [name, u] : files) {
      if (u.rss_kib < 32) continue;
      std::printf("  %-34s %9.0f %9.0f %9.0f\n", name.c_str(), u.rss_kib, u.private_kib, u.anon_kib);
    }
  }
  if (programs.size() == 2) {
    auto ratio = [&](double Round::*field) {
      return spread(programs[0].rounds, field).median / spread(programs[1].rounds, field).median;
    };
    std::printf(
        "this build / compared (medians): start to 1st beat %.2f x, `version` %.2f x, resident %.2f x, "
        "private %.2f x\n",
        ratio(&Round::start_ms), ratio(&Round::version_ms), ratio(&Round::rss_mib),
        ratio(&Round::private_mib));
  }
  return ok ? 0 : 1;
}
