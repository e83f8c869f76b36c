// The headless agent at rest: paired to the stand-in Tarnel on loopback with
// a heartbeat every second, left alone for a while; the CPU time it used and
// its peak resident memory, read from the child's own resource usage.
//
//   tarnel_bench_idle [--seconds 60]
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
#include <sstream>
#include <thread>

#include "bench/support/headless.hpp"
#include "internal/base/flags.hpp"
#include "internal/config/config.hpp"
#include "internal/config/secrets.hpp"
#include "tests/support/tarnel/tarnel.hpp"

extern char** environ;

namespace {

// User and system time of a running process, from /proc.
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

struct Memory {
  double rss_kib = 0;
  double private_kib = 0;
};

Memory memory(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  double value = 0;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    if (!(ls >> key >> value)) continue;
    if (key == "Rss:") m.rss_kib = value;
    if (key == "Private_Clean:" || key == "Private_Dirty:") m.private_kib += value;
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnel;
  flags::FlagSet fs("tarnel_bench_idle");
  int64_t& seconds = fs.Int("seconds", 60, "how long the agent is left alone");
  if (!fs.Parse(std::vector<std::string>(argv + 1, argv + argc))) return 2;

  std::string tmpl = (std::filesystem::temp_directory_path() / "tarnel-idle-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  std::filesystem::path dir = tmpl;

  stub::Seed seed;
  seed.Config = {{"limits", {{"heartbeat_seconds", 1}}}};
  stub::Server::Options opt;
  opt.Record = false;
  stub::Tarnel tarnel(seed, opt);

  auto file = config::Load(dir);
  if (!file) {
    std::cerr << file.error().Text() << "\n";
    return 1;
  }
  config::Account a;
  a.Tarnel = tarnel.URL();
  a.Tenant = tarnel.TenantUUID();
  a.Active = true;
  a = (*file)->Upsert(a);
  if (Error e = (*file)->Save()) {
    std::cerr << e.Text() << "\n";
    return 1;
  }
  // The service's store: the protected file first, so no keyring is needed.
  config::FileSecrets secrets(dir / "secrets.json", true);
  if (Error e = secrets.Set(Background(), a.ID, tarnel.Token())) {
    std::cerr << e.Text() << "\n";
    return 1;
  }

  pid_t pid = bench::spawnHeadless(TARNEL_LOCAL_BIN, dir);
  if (pid < 0) {
    std::cerr << "cannot start " << TARNEL_LOCAL_BIN << "\n";
    return 1;
  }

  // The start (loading, the first pull) is counted apart from the rest.
  const int64_t warmup = std::min<int64_t>(5, seconds / 2);
  std::this_thread::sleep_for(std::chrono::seconds(warmup));
  double cpu_warm = cpuSeconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds - warmup));
  double cpu_end = cpuSeconds(pid);
  Memory mem = memory(pid);
  size_t beats = tarnel.Heartbeats().size();
  ::kill(pid, SIGTERM);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);

  double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  double share = 100.0 * cpu / static_cast<double>(seconds);
  std::printf("idle agent, heartbeat every 1 s, %lld s\n", static_cast<long long>(seconds));
  std::printf("heartbeats received:  %zu\n", beats);
  std::printf("CPU time:             %.3f s (%.3f %% of one core; target < 0.5 %%)\n", cpu, share);
  std::printf("after the first %llds:  %.3f %% of one core\n", static_cast<long long>(warmup),
              100.0 * (cpu_end - cpu_warm) / static_cast<double>(seconds - warmup));
  std::printf("peak resident memory: %.1f MiB (target < 16 MiB)\n",
              static_cast<double>(ru.ru_maxrss) / 1024.0);
  std::printf("  at the end: resident %.1f MiB, of it private %.1f MiB (the rest: shared library pages)\n",
              mem.rss_kib / 1024.0, mem.private_kib / 1024.0);
  std::printf("exit status:          %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
