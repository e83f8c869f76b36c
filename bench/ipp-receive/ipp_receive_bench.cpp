// A large document printed with ipptool to the virtual printer and, in the
// same run, to ippeveprinter. Prints the throughput of each, their ratio (the
// aim: ours at least as fast) and the peak memory of our server for two
// document sizes (the aim: the same for both, as the document is streamed).
//
//   tarnel_bench_ipp_receive [MiB (200)] [rounds (3)]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (!proc::LookPath("ipptool") || !fs::exists(kStockPrintJob)) {
    std::fprintf(stderr,
                 "ipp-receive: ipptool and its stock tests are needed (apt-get install cups-ipp-utils)\n");
    return 1;
  }
  char tmpl[] = "/tmp/tarnel-bench-ipp-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path small = dir / "small.pdf", large = dir / "large.pdf";
  makeDocument(small, std::max<size_t>(1, mib / 10));
  makeDocument(large, mib);
  const double mb = static_cast<double>(fs::file_size(large)) / (1 << 20);

  // Ours: best of the rounds, the spool emptied between them.
  double ours = 1e9, peak_small = 0, peak_large = 0;
  {
    Served s = startOurs(argv[0], dir / "spool-small");
    if (printWith({}, "ipp://" + s.addr + "/ipp/print", small) < 0) return 1;
    peak_small = stopOurs(s);
  }
  for (int r = 0; r < rounds; ++r) {
    fs::remove_all(dir / "spool");
    Served s = startOurs(argv[0], dir / "spool");
    double t = printWith({}, "ipp://" + s.addr + "/ipp/print", large);
    peak_large = std::max(peak_large, stopOurs(s));
    if (t < 0) return 1;
    ours = std::min(ours, t);
  }
  if (fs::file_size(dir / "spool" / "job-001-general.pdf") != fs::file_size(large)) {
    std::fprintf(stderr, "ipp-receive: our spool file is not the whole document\n");
    return 1;
  }

  // ippeveprinter, in a network namespace of its own on 127.0.0.1:631.
  double theirs = 1e9;
  {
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
        << "{\nOPERATION Get-Printer-Attributes\nGROUP operation-attributes-tag\n"
           "ATTR charset attributes-charset utf-8\nATTR naturalLanguage attributes-natural-language en\n"
           "ATTR uri printer-uri $uri\nSTATUS successful-ok\nEXPECT printer-state WITH-VALUE 3\n}\n";
    for (int r = 0; r < rounds; ++r) {
      // It "prints" each job for a while and is busy meanwhile.
      for (int i = 0; i < 600; ++i) {
        std::vector<std::string> a = inside;
        a.insert(a.end(), {"ipptool", "-q", "ipp://localhost:631/ipp/print", idle_test.string()});
        auto out = proc::Run(Background(), {.program = a[0], .args = {a.begin() + 1, a.end()}});
        if (out && out->Success()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      double t = printWith(inside, "ipp://localhost:631/ipp/print", large);
      if (t < 0) return 1;
      theirs = std::min(theirs, t);
    }
  }
  fs::remove_all(dir);

  std::printf("document              %.0f MiB, best of %d\n", mb, rounds);
  std::printf("ours                  %.2f s  %.0f MiB/s\n", ours, mb / ours);
  std::printf("ippeveprinter         %.2f s  %.0f MiB/s\n", theirs, mb / theirs);
  std::printf("throughput ratio      %.2f (ours / ippeveprinter; aim >= 1.0)\n", theirs / ours);
  std::printf("our peak memory       %.1f MiB for %zu MiB, %.1f MiB for %zu MiB\n", peak_small,
              std::max<size_t>(1, mib / 10), peak_large, mib);
  return 0;
}
