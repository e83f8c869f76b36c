// The whole file intake under a burst: the headless agent watching one folder
// (settle time 1 s) paired to the stand-in Tarnel on loopback, and many files
// dropped into the folder at once. Prints the files per second from the first
// drop to the last arrival, and the median and 99th percentile of the time
// from a file's close to the Tarnel's receipt of it. Every receipt is counted
// by the SHA-256 of its content, and the agent keeps running for a settle
// time after the last file arrived, so that a file uploaded twice (or one
// that was never dropped) shows; either fails the run.
//
//   tarnel_bench_intake [--files 1000] [--kib 100] [--timeout 600] [--settle 5]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/support/headless.hpp"
#include "internal/base/flags.hpp"
#include "internal/config/config.hpp"
#include "internal/config/secrets.hpp"
#include "internal/crypto/crypto.hpp"
#include "tests/support/tarnel/tarnel.hpp"
#include "tests/support/tempdir.hpp"

extern char** environ;

namespace {

using Steady = std::chrono::steady_clock;
constexpr const char* kChannel = "c0ffee00-0000-4000-8000-00000000c001";
constexpr const char* kFolder = "f01de700-0000-4000-8000-00000000f001";

double ms(Steady::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnel;
  flags::FlagSet fs("tarnel_bench_intake");
  int64_t& files = fs.Int("files", 1000, "files dropped at once");
  int64_t& kib = fs.Int("kib", 100, "size of each file in KiB");
  int64_t& timeout = fs.Int("timeout", 600, "seconds to wait for every file");
  int64_t& settle = fs.Int("settle", 5, "seconds to keep watching for late duplicates after the last file");
  if (!fs.Parse(std::vector<std::string>(argv + 1, argv + argc))) return 2;

  const std::filesystem::path dir =
      std::filesystem::canonical(::tarnel::testing::MakeTempDir("tarnel-intake-bench"));
  const std::filesystem::path in = dir / "in";
  std::filesystem::create_directories(in);

  // When the Tarnel had each file whole: the request has been read when the
  // server hands it to its route.
  std::mutex mu;
  std::condition_variable cv;
  // Receipts by content: the time of the first one and how many came.
  struct Receipt {
    Steady::time_point first;
    int count = 0;
  };
  std::map<std::string, Receipt> arrived;
  Steady::time_point last_receipt;
  stub::Server::Options opt;
  opt.Record = false;
  opt.OnRequest = [&](const stub::Request& r) {
    if (r.Method != "POST" || r.Route != "intake") return;
    const stub::Part* file = r.FormPart("file");
    if (!file) return;
    auto now = Steady::now();
    std::lock_guard lock(mu);
    Receipt& got = arrived[file->SHA256];
    if (got.count++ == 0) got.first = now;
    last_receipt = now;
    cv.notify_all();
  };
  stub::Seed seed;
  seed.Config = {{"channels", {{{"uuid", kChannel}, {"slug", "bench"}, {"name", "Bench"}}}},
                 {"watched_folders",
                  {{{"uuid", kFolder},
                    {"name", "Bench"},
                    {"path", in.string()},
                    {"channel", kChannel},
                    {"after_send", "move"},
                    {"keep_days", 30},
                    {"settle_seconds", 1},
                    {"is_active", true}}}},
                 {"limits", {{"heartbeat_seconds", 60}}}};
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
  (*file)->AllowFolder({.Kind = "watch", .UUID = kFolder, .Path = in.string()});
  if (Error e = (*file)->Save()) {
    std::cerr << e.Text() << "\n";
    return 1;
  }
  config::FileSecrets secrets(dir / "secrets.json", true);
  if (Error e = secrets.Set(Background(), a.ID, tarnel.Token())) {
    std::cerr << e.Text() << "\n";
    return 1;
  }

  std::string log_path = (dir / "agent.log").string();
  pid_t pid = bench::spawnHeadless(TARNEL_LOCAL_BIN, dir);
  if (pid < 0) {
    std::cerr << "cannot start " << TARNEL_LOCAL_BIN << "\n";
    return 1;
  }
  // The agent pulls its configuration and starts watching before the burst.
  for (int i = 0; i < 100 && tarnel.Heartbeats().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // Every file differs, so that no two are the same upload.
  std::vector<char> block(static_cast<size_t>(kib) * 1024);
  std::map<std::string, Steady::time_point> closed;  // by content hash
  const Steady::time_point start = Steady::now();
  for (int64_t i = 0; i < files; ++i) {
    for (size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>((i * 131 + j * 7) & 0xff);
    std::memcpy(block.data(), &i, sizeof i);
    std::string name = "doc-" + std::to_string(i) + ".pdf";
    {
      std::ofstream out(in / name, std::ios::binary);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    closed[crypto::Sha256Hex(std::string_view(block.data(), block.size()))] = Steady::now();
  }
  const Steady::time_point dropped = Steady::now();

  auto all_in = [&] {
    size_t n = 0;
    for (const auto& [hash, at] : closed) n += arrived.count(hash);
    return n >= closed.size();
  };
  bool all = false;
  {
    std::unique_lock lock(mu);
    all = cv.wait_for(lock, std::chrono::seconds(timeout), all_in);
    // Then as long as receipts keep coming, until a settle time passes
    // without one.
    while (all && Steady::now() - last_receipt < std::chrono::seconds(settle)) {
      cv.wait_until(lock, last_receipt + std::chrono::seconds(settle));
    }
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);

  std::vector<double> lat;
  Steady::time_point last = start;
  int64_t duplicates = 0, strangers = 0;
  {
    std::lock_guard lock(mu);
    for (const auto& [hash, got] : arrived) {
      auto c = closed.find(hash);
      if (c == closed.end()) {
        strangers += got.count;
        continue;
      }
      duplicates += got.count - 1;
      lat.push_back(ms(got.first - c->second));
      last = std::max(last, got.first);
    }
  }
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) {
    if (lat.empty()) return 0.0;
    size_t k = static_cast<size_t>(p * static_cast<double>(lat.size() - 1) + 0.5);
    return lat[std::min(k, lat.size() - 1)];
  };
  const double span_s = ms(last - start) / 1000.0;
  std::printf("intake burst: %lld files of %lld KiB, settle 1 s, two upload workers\n",
              static_cast<long long>(files), static_cast<long long>(kib));
  std::printf("writing the files:        %.0f ms\n", ms(dropped - start));
  std::printf("arrived at the Tarnel:    %zu of %lld%s\n", lat.size(), static_cast<long long>(files),
              all ? "" : " (timed out)");
  std::printf("first drop to last one:   %.2f s\n", span_s);
  std::printf("files per second:         %.1f\n",
              span_s > 0 ? static_cast<double>(lat.size()) / span_s : 0.0);
  std::printf("close to receipt, median: %.0f ms\n", pct(0.5));
  std::printf("close to receipt, p99:    %.0f ms\n", pct(0.99));
  std::printf("close to receipt, max:    %.0f ms\n", lat.empty() ? 0.0 : lat.back());
  std::printf("receipts twice or more:   %lld extra (watched %lld s after the last)\n",
              static_cast<long long>(duplicates), static_cast<long long>(settle));
  std::printf("receipts of no drop:      %lld\n", static_cast<long long>(strangers));
  all = all && duplicates == 0 && strangers == 0;
  std::error_code ec;
  if (all)
    std::filesystem::remove_all(dir, ec);
  else
    std::printf("agent log: %s\n", log_path.c_str());
  return all ? 0 : 1;
}
