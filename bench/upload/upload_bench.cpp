// A large file streamed as one multipart upload to the stand-in Tarnel on
// loopback, against `curl -F` of the same file to the same stand-in: the
// throughput of both, their ratio, and the peak resident memory of this
// process (which holds the client, not the stand-in).
//
//   tarnel_bench_upload [--size-mib 1024] [--rounds 3] [--dir /tmp]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "internal/api/api.hpp"
#include "internal/base/flags.hpp"
#include "internal/base/proc.hpp"

namespace {

using namespace tarnel;
using Steady = std::chrono::steady_clock;

long peakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The file is written in pieces, never held whole.
bool makeFile(const std::filesystem::path& path, uint64_t size) {
  // The generator has a fixed seed, so a given size gives the same bytes on every run and results
  // can be compared.
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(42);
  // 131072 words of 8 bytes make 1048576 bytes, so the buffer adds about 1 MiB to the peak that is
  // read before the uploads.
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  uint64_t left = size;
  while (left > 0 && out) {
    for (auto& w : block) w = rng();
    // The last piece is cut to what is left, so the file has exactly the size asked for; the
    // upload check compares against that number.
    uint64_t n = std::min<uint64_t>(left, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  flags::FlagSet fs("tarnel_bench_upload");
  int64_t& size_mib = fs.Int("size-mib", 1024, "size of the file sent, in MiB");
  int64_t& rounds = fs.Int("rounds", 3, "uploads of each kind; the best of each counts");
  std::string& dir_opt = fs.String("dir", "", "folder for the file (default: the system's temporary folder)");
  if (!fs.Parse(std::vector<std::string>(argv + 1, argv + argc))) return 2;

  auto dir = (dir_opt.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(dir_opt)) /
             ("tarnel-bench-upload-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "big.bin";
  // A shift by 20 turns MiB into bytes: 1024 becomes 1073741824.
  uint64_t size = static_cast<uint64_t>(size_mib) << 20;
  if (!makeFile(file, size)) {
    std::cerr << "upload bench: cannot write " << file << "\n";
    return 1;
  }
  std::ofstream(dir / "seed.json")
      << R"({"token":"bench","config":{"channels":[{"uuid":"c-1","name":"Bench"}]}})";
  const std::string tenant = "7f1c0d2e-0000-4000-8000-00000000a001";

  // The stand-in runs as a process of its own, so that its memory is not counted here.
  auto [ctx, cancel] = WithCancel(Background());
  std::thread server([&, ctx = ctx] {
    (void)proc::Run(ctx, {.program = TARNEL_STUB_BINARY,
                          .args = {"--seed", (dir / "seed.json").string(), "--url-file",
                                   (dir / "url").string(), "--no-hash", "--body-cap", "65536"}});
  });
  std::string url;
  for (int i = 0; i < 200 && url.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream in(dir / "url");
    std::getline(in, url);
  }
  int rc = 0;
  if (url.empty()) {
    std::cerr << "upload bench: the stand-in did not start\n";
    rc = 1;
  }
  double best_ours = 1e100, best_curl = 1e100;
  long rss_before = peakRSSKiB();
  api::Client client = api::New(url, {api::WithSession(tenant, "bench")});
  // A retry would send the file again inside the timed span and blur the result.
  client.MaxAttempts = 1;
  for (int64_t r = 0; rc == 0 && r < rounds; ++r) {
    auto t0 = Steady::now();
    // The body is given a function that opens the file, not the file's contents, so this code
    // never loads the file itself.
    auto rep = client.doRequest(
        Background(),
        {.Method = "POST",
         .Path = "intake",
         .Body = api::formBody({{"channel", "c-1"}, {"source", "manual"}}, "file", "big.bin",
                               "application/octet-stream", [&] { return api::OpenFile(file.string()); }),
         .Flags = api::kAuthIdempotent});
    double ours = std::chrono::duration<double>(Steady::now() - t0).count();
    if (!rep || rep->Status != 201 ||
        api::decodeAs<json::Value>(*rep).value_or(json::Value())["job"]["bytes"] != size) {
      std::cerr << "upload bench: our upload failed: "
                << (rep ? rep->Body.substr(0, 300) : rep.error().Text()) << "\n";
      rc = 1;
      break;
    }
    best_ours = std::min(best_ours, ours);

    t0 = Steady::now();
    // The reply body is discarded and only the status code is written, so the output can be
    // compared with 201 as a whole. The time includes starting curl.
    auto out = proc::Run(Background(), {.program = "curl",
                                        .args = {"-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                                 "Authorization: Bearer bench", "-H", "X-Tenant: " + tenant,
                                                 "-F", "channel=c-1", "-F", "source=manual", "-F",
                                                 "file=@" + file.string() + ";type=application/octet-stream",
                                                 url + "/api/local/v1/intake"}});
    double theirs = std::chrono::duration<double>(Steady::now() - t0).count();
    if (!out || out->output != "201") {
      std::cerr << "upload bench: curl failed: " << (out ? out->output : out.error().Text()) << "\n";
      rc = 1;
      break;
    }
    best_curl = std::min(best_curl, theirs);
  }
  long rss_after = peakRSSKiB();
  cancel();
  server.join();
  std::filesystem::remove_all(dir);
  if (rc != 0) return rc;

  double mib = static_cast<double>(size) / (1 << 20);
  std::printf("upload bench: file %.0f MiB, best of %lld rounds\n", mib, static_cast<long long>(rounds));
  std::printf("  tarnel client: %.2f s  %.0f MiB/s\n", best_ours, mib / best_ours);
  std::printf("  curl -F:       %.2f s  %.0f MiB/s\n", best_curl, mib / best_curl);
  // Throughput is size over time, so the ratio of throughputs is the times turned round: 1.9 s for
  // curl and 2.0 s for the client give 0.95. The targets are only printed and do not change the
  // exit status.
  std::printf("  throughput ratio (client / curl): %.2f (target >= 0.90)\n", best_curl / best_ours);
  std::printf("  peak resident memory: %.1f MiB before the uploads, %.1f MiB after (target < 32 MiB)\n",
              rss_before / 1024.0, rss_after / 1024.0);
  return 0;
}
