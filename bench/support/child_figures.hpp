// What the PostgreSQL benchmarks share: a side measured in a child process of
// its own (its time, its peak memory and what it had at its start, since a
// fork shares the benchmark's own pages), the median of the rounds, psql's own
// binary, and the wide table both read.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace tarnel::bench {

struct Figure {
  double seconds = 0;
  long peak_kib = 0;
  long start_kib = 0;  // the child's resident memory when it began
  bool ok = false;
  double own_seconds = 0;  // as a child that reports it measured itself (from its main)
  double cpu_seconds = 0;  // the child's user and system time (measureSpawnReporting)
};

inline long maxRssKib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Runs fn in a child process; its exit status says whether it worked.
inline Figure measure(const std::function<bool()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  std::fflush(stdout);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    long at_start = maxRssKib();
    if (::write(fds[1], &at_start, sizeof at_start) < 0) ::_exit(2);
    ::close(fds[1]);
    ::_exit(fn() ? 0 : 1);
  }
  ::close(fds[1]);
  long at_start = 0;
  if (::read(fds[0], &at_start, sizeof at_start) != sizeof at_start) at_start = 0;
  ::close(fds[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Figure f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.peak_kib = ru.ru_maxrss;
  f.start_kib = at_start;
  f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return f;
}

// A spawned or forked child's peak as the kernel reports it at its end
// starts from its parent's: after an exec the process's own high-water mark
// is in /proc/<pid>/status (VmHWM, KiB), and its resident memory as VmRSS.
inline long procStatusKib(const char* field, const char* pid = "self") {
  const std::string path = std::string("/proc/") + pid + "/status";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
      kib = std::atol(line + n + 1);
      break;
    }
  }
  std::fclose(f);
  return kib;
}

// Waits for a spawned child to end; its status, its resource use and its
// own peak resident memory (KiB), read from /proc as it exits: the child is
// traced for that one event (wait4's ru_maxrss would give the benchmark's
// own peak, which a spawned child inherits). A child that cannot be traced
// gets wait4's figure.
inline long waitWithPeak(pid_t pid, int& status, rusage& ru) {
  long peak = -1;
  if (::ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT)) == 0) {
    for (;;) {
      if (::waitpid(pid, &status, 0) != pid) break;
      if (!WIFSTOPPED(status)) break;
      int sig = WSTOPSIG(status);
      if (sig == SIGTRAP && (status >> 16) == PTRACE_EVENT_EXIT) {
        peak = procStatusKib("VmHWM", std::to_string(pid).c_str());
        ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
        break;
      }
      // Any other stop is a signal on its way to the child: let it through.
      ::ptrace(PTRACE_CONT, pid, nullptr,
               reinterpret_cast<void*>(static_cast<long>(sig == SIGTRAP ? 0 : sig)));
    }
  }
  ::wait4(pid, &status, 0, &ru);
  return peak >= 0 ? peak : ru.ru_maxrss;
}

// Runs a program of its own, its standard output dropped: its peak is its
// own (waitWithPeak), and its processor time is given.
inline Figure measureSpawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  Figure f;
  if (rc != 0) return f;
  int status = 0;
  rusage ru{};
  f.peak_kib = waitWithPeak(pid, status, ru);
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  f.cpu_seconds = secs(ru.ru_utime) + secs(ru.ru_stime);
  f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return f;
}

// Runs a program of its own that prints, on its first lines of standard
// output, its resident memory when it began and its own peak at its end (KiB,
// procStatusKib's VmRSS and VmHWM), then the microseconds from its main to
// its end; other output is dropped. (It is not traced as measureSpawn's
// child is: its standard output, read to its end here, closes only after
// the exit that the trace would stop.)
inline Figure measureSpawnReporting(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  Figure f;
  if (rc != 0) {
    ::close(fds[0]);
    return f;
  }
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char* rest = nullptr;
  f.start_kib = std::strtol(out.c_str(), &rest, 10);
  f.peak_kib = std::strtol(rest, &rest, 10);
  f.own_seconds = static_cast<double>(std::strtoll(rest, nullptr, 10)) / 1e6;
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  f.cpu_seconds = secs(ru.ru_utime) + secs(ru.ru_stime);
  f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return f;
}

inline Figure median(std::vector<Figure> runs) {
  std::sort(runs.begin(), runs.end(), [](const Figure& a, const Figure& b) { return a.seconds < b.seconds; });
  Figure m = runs[runs.size() / 2];
  for (const Figure& r : runs) m.ok = m.ok && r.ok;
  return m;
}

// The quickest of the rounds (its ok says whether every round worked).
inline Figure fastest(std::vector<Figure> runs) {
  std::sort(runs.begin(), runs.end(), [](const Figure& a, const Figure& b) { return a.seconds < b.seconds; });
  Figure m = runs.front();
  for (const Figure& r : runs) m.ok = m.ok && r.ok;
  return m;
}

// The client itself: Debian's /usr/bin/psql is a Perl wrapper whose start
// alone takes longer than the whole read.
inline std::string psqlPath() {
  for (int v = 20; v >= 12; --v) {
    std::string p = "/usr/lib/postgresql/" + std::to_string(v) + "/bin/psql";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return ::access("/usr/bin/psql", X_OK) == 0 ? "/usr/bin/psql" : "";
}

// The table of `rows` rows of ten columns of every common type, made by the
// "writer" role, and the query both benchmarks read it with.
inline std::string wideTableSql(int rows) {
  return "CREATE TABLE wide AS SELECT g AS id, 'cliente ' || g AS name, (g % 1000) * 1.25::numeric(10,2) AS "
         "amount, DATE '2024-01-01' + g % 365 AS issued, TIMESTAMPTZ '2024-01-01 00:00:00+00' + g * INTERVAL "
         "'1 minute' AS at, g / 7.0::float8 AS ratio, g % 2 = 0 AS paid, md5(g::text) AS code, "
         "g::bigint * 1000003 AS big, 'nota ' || (g % 97) AS note FROM generate_series(1, " +
         std::to_string(rows) + ") g";
}
inline constexpr const char* kWideSelect =
    "SELECT id, name, amount, issued, at, ratio, paid, code, big, note FROM wide";

}  // namespace tarnel::bench
