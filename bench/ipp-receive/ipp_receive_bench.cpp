// A large document printed with ipptool to the virtual printer and, in the
// same run, to ippeveprinter, the two taking turns round by round; each round
// of ippeveprinter waits until it is idle again (and the run fails when it
// never is), and each round checks that the receiving side holds the whole
// document. Prints the median throughput of each, their ratio (the aim: ours
// at least as fast) and the peak memory of our server for two document sizes
// (the aim: the same for both, as the document is streamed).
//
//   tarnel_bench_ipp_receive [MiB (200)] [rounds (7)]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/proc.hpp"
#include "internal/printer/printer.hpp"
#include "tests/support/peers/peers.hpp"
#include "tests/support/tempdir.hpp"

using namespace tarnel;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr const char* kStockPrintJob = "/usr/share/cups/ipptool/print-job.test";

// A PDF-looking file of the given size, of bytes that do not compress.
void makeDocument(const fs::path& path, size_t mib) {
  std::ofstream out(path, std::ios::binary);
  out << "%PDF-1.7\n";
  std::vector<char> block(1 << 20);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < mib; ++i) {
    for (auto& c : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  out << "\n%%EOF\n";
}

// Our server alone in this program's child, until SIGTERM.
int serve(const std::string& addr, const std::string& spool) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = WithCancel(Background());
  printer::Server s;
  s.Addr = addr;
  s.SpoolDir = spool;
  s.Logf = [](const std::string&) {};
  if (Error err = s.Start(ctx)) {
    std::fprintf(stderr, "serve: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("%s\n", s.ListenAddr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  cancel();
  return 0;
}

struct Served {
  pid_t pid = -1;
  std::string addr;
};

Served startOurs(const char* self, const fs::path& spool) {
  int p[2];
  if (::pipe(p) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    ::close(p[0]);
    ::execl(self, self, "--serve", "127.0.0.1:0", spool.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(p[1]);
  std::string line;
  char c;
  while (::read(p[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(p[0]);
  return {pid, line};
}

// Peak resident memory of the ended child, in MiB.
double stopOurs(const Served& s) {
  ::kill(s.pid, SIGTERM);
  int st = 0;
  rusage ru{};
  ::wait4(s.pid, &st, 0, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Seconds ipptool took to print the document; negative when it failed.
double printWith(const std::vector<std::string>& prefix, const std::string& uri, const fs::path& doc) {
  std::vector<std::string> args = prefix;
  args.insert(args.end(), {"ipptool", "-t", "-T", "600", "-f", doc.string(), uri, kStockPrintJob});
  auto t0 = Steady::now();
  auto out = proc::Run(Background(), {.program = args[0], .args = {args.begin() + 1, args.end()}});
  double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  if (!out || !out->Success()) {
    std::fprintf(stderr, "ipptool to %s failed: %s\n", uri.c_str(),
                 out ? out->output.c_str() : out.error().Text().c_str());
    return -1;
  }
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--serve") return serve(argv[2], argv[3]);
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  if (!proc::LookPath("ipptool") || !fs::exists(kStockPrintJob)) {
    std::fprintf(stderr,
                 "ipp-receive: ipptool and its stock tests are needed (apt-get install cups-ipp-utils)\n");
    return 1;
  }
  const fs::path dir = ::tarnel::testing::MakeTempDir("tarnel-bench-ipp");
  const fs::path small = dir / "small.pdf", large = dir / "large.pdf";
  makeDocument(small, std::max<size_t>(1, mib / 10));
  makeDocument(large, mib);
  const double mb = static_cast<double>(fs::file_size(large)) / (1 << 20);

  auto eve = testpeers::EvePrinter::Start(
      {.attributes =
           {"ATTR mimeMediaType document-format-supported application/pdf,application/octet-stream"},
       .tls = false});
  if (!eve) {
    std::fprintf(stderr, "ipp-receive: ippeveprinter: %s\n", eve.error().Text().c_str());
    return 1;
  }
  const std::vector<std::string> inside = {"ip", "netns", "exec", (*eve)->Net().Name()};
  const fs::path idle_test = dir / "idle.test";
  std::ofstream(idle_test)
      << "{\nNAME \"idle\"\nOPERATION Get-Printer-Attributes\nGROUP operation-attributes-tag\n"
         "ATTR charset attributes-charset utf-8\nATTR naturalLanguage attributes-natural-language en\n"
         "ATTR uri printer-uri $uri\nATTR keyword requested-attributes printer-state\n"
         "STATUS successful-ok\nEXPECT printer-state OF-TYPE enum WITH-VALUE 3\n}\n";
  // ippeveprinter "prints" each job for a while and is busy meanwhile; a
  // round that began then would time its queue, not its receiving.
  auto wait_idle = [&]() -> bool {
    auto give_up = Steady::now() + std::chrono::seconds(120);
    while (Steady::now() < give_up) {
      std::vector<std::string> a = inside;
      a.insert(a.end(), {"ipptool", "-q", "ipp://localhost:631/ipp/print", idle_test.string()});
      auto out = proc::Run(Background(), {.program = a[0], .args = {a.begin() + 1, a.end()}});
      if (out && out->Success()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  };
  // The newest job file of a spool folder, and its size.
  auto newest = [](const fs::path& spool, uintmax_t& size) {
    fs::file_time_type best{};
    bool found = false;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(spool, ec)) {
      if (!e.is_regular_file() || e.path().extension() == ".prn") continue;
      if (!found || e.last_write_time() > best)
        best = e.last_write_time(), size = e.file_size(), found = true;
    }
    return found;
  };
  const uintmax_t want = fs::file_size(large);

  double peak_small = 0, peak_large = 0;
  {
    Served s = startOurs(argv[0], dir / "spool-small");
    if (printWith({}, "ipp://" + s.addr + "/ipp/print", small) < 0) return 1;
    peak_small = stopOurs(s);
  }
  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    // Ours, the spool emptied before each round.
    fs::remove_all(dir / "spool");
    Served s = startOurs(argv[0], dir / "spool");
    double t = printWith({}, "ipp://" + s.addr + "/ipp/print", large);
    peak_large = std::max(peak_large, stopOurs(s));
    if (t < 0) return 1;
    uintmax_t got = 0;
    if (!newest(dir / "spool", got) || got != want) {
      std::fprintf(stderr, "ipp-receive: round %d: our spool holds %ju of %ju bytes\n", r + 1, got, want);
      return 1;
    }
    ours.push_back(t);

    // ippeveprinter, in a network namespace of its own on 127.0.0.1:631.
    if (!wait_idle()) {
      std::fprintf(stderr, "ipp-receive: round %d: ippeveprinter never became idle\n%s\n", r + 1,
                   (*eve)->Log().c_str());
      return 1;
    }
    t = printWith(inside, "ipp://localhost:631/ipp/print", large);
    if (t < 0) return 1;
    got = 0;
    if (!newest((*eve)->SpoolDir(), got) || got != want) {
      std::fprintf(stderr, "ipp-receive: round %d: ippeveprinter's spool holds %ju of %ju bytes\n", r + 1,
                   got, want);
      return 1;
    }
    theirs.push_back(t);
  }
  fs::remove_all(dir);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double mine = median(ours), other = median(theirs);

  std::printf("document              %.0f MiB, median of %d rounds taking turns, both spools checked whole\n",
              mb, rounds);
  std::printf("ours                  %.2f s  %.0f MiB/s\n", mine, mb / mine);
  std::printf("ippeveprinter         %.2f s  %.0f MiB/s\n", other, mb / other);
  std::printf("throughput ratio      %.2f (ours / ippeveprinter; aim >= 1.0)\n", other / mine);
  std::printf("our peak memory       %.1f MiB for %zu MiB, %.1f MiB for %zu MiB\n", peak_small,
              std::max<size_t>(1, mib / 10), peak_large, mib);
  return 0;
}
