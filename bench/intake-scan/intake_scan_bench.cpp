// Many small files dropped at once into a watched folder: the seconds until
// every one of them is queued in the local store, a check that none is
// missing or queued twice, and the resident memory of this process (the
// watcher and the store) after each round, which stays flat when nothing
// is kept from one round to the next. Each round is a fresh folder and store;
// the figures are the min and median of the rounds, beside the goal.
//
//   tarnel_bench_intake_scan [--files 10000] [--bytes 2048] [--rounds 3] [--dir /tmp]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/flags.hpp"
#include "internal/history/store.hpp"
#include "internal/watch/watch.hpp"

namespace {

using namespace tarnel;
using Steady = std::chrono::steady_clock;

long peakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

double since(Steady::time_point t) {
  return std::chrono::duration<double>(Steady::now() - t).count();
}

long residentKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

constexpr double kGoalSeconds = 5.0;

struct Round {
  bool ok = false;
  double written = 0;
  double all_queued = -1;  // below 0: not all queued in time
  uint64_t passes = 0;
  int64_t rows = 0, not_queued = 0, missing = 0, twice = 0;
};

Round runRound(const std::filesystem::path& root, int64_t files, int64_t bytes) {
  Round r;
  auto in = root / "in";
  std::filesystem::create_directories(in);
  auto store = history::Store::Open((root / "db" / "agent.db").string());
  if (!store) {
    std::cerr << "intake-scan bench: " << store.error().Text() << "\n";
    return r;
  }
  watch::Folder folder{.AccountID = "bench",
                       .UUID = "wf-bench",
                       .Name = "bench",
                       .Path = in.string(),
                       .Channel = "c-1",
                       .SettleSeconds = 0,
                       .IsActive = true};
  std::atomic<int64_t> queued{0};
  {
    watch::Watcher watcher(store->get(), Logger::Discard(), folder);
    watcher.OnQueued = [&] { ++queued; };

    auto [ctx, cancel] = WithCancel(Background());
    std::thread runner([&, ctx = ctx] { watcher.Run(ctx); });
    while (watcher.passes() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const std::string body(static_cast<size_t>(bytes), 'x');
    auto t0 = Steady::now();
    for (int64_t i = 0; i < files; ++i) {
      std::ofstream(in / ("hoja-" + std::to_string(i) + ".pdf"), std::ios::binary)
          << body.substr(0, body.size() - 8) << std::to_string(10000000 + i).substr(0, 8);
    }
    r.written = since(t0);

    int64_t in_store = 0;
    while (since(t0) < 600) {
      auto counts = (*store)->Counts("bench");
      in_store = counts ? (*counts)["queued"] : 0;
      if (in_store >= files) {
        r.all_queued = since(t0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Time for a late second queueing of any file to show.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    cancel();
    runner.join();
    r.passes = watcher.passes();
  }

  auto rows = (*store)->InFolder(folder.UUID);
  std::set<std::string> paths;
  if (rows) {
    for (const auto& row : *rows) {
      paths.insert(row.Path);
      if (row.State != "queued") ++r.not_queued;
    }
    r.rows = static_cast<int64_t>(rows->size());
  }
  r.missing = files - static_cast<int64_t>(paths.size());
  // Every file told queued more than once, or a row for a path twice.
  r.twice = (queued.load() - files) + (r.rows - static_cast<int64_t>(paths.size()));
  if (Error e = (*store)->Close()) std::cerr << "intake-scan bench: close: " << e.Text() << "\n";
  r.ok = r.all_queued >= 0 && r.missing == 0 && r.twice == 0 && r.not_queued == 0 && r.rows == files;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  flags::FlagSet fs("tarnel_bench_intake_scan");
  int64_t& files = fs.Int("files", 10000, "files dropped into the folder");
  int64_t& bytes = fs.Int("bytes", 2048, "size of each file");
  int64_t& rounds = fs.Int("rounds", 3, "rounds, each with a fresh folder and store");
  std::string& dir_opt =
      fs.String("dir", "", "where the folder is made (default: the system's temporary folder)");
  if (!fs.Parse(std::vector<std::string>(argv + 1, argv + argc))) return 2;
  if (rounds < 1) rounds = 1;
  if (bytes < 8) bytes = 8;

  const auto base = dir_opt.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(dir_opt);
  std::cout << "intake-scan: " << files << " files of " << bytes << " bytes, " << rounds << " rounds\n";
  std::vector<double> took;
  bool all_ok = true;
  for (int64_t i = 0; i < rounds; ++i) {
    auto root = base / ("tarnel-bench-intake-" + std::to_string(::getpid()) + "-" + std::to_string(i));
    Round r = runRound(root, files, bytes);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    all_ok = all_ok && r.ok;
    std::printf("  round %lld: written in %.2f s, ", static_cast<long long>(i + 1), r.written);
    if (r.all_queued < 0) {
      std::printf("NOT all queued after 600 s");
    } else {
      std::printf("all queued after %.2f s (%.0f files/s)", r.all_queued, files / r.all_queued);
      took.push_back(r.all_queued);
    }
    std::printf(
        ", %llu passes, rows %lld, not queued %lld, missing %lld, queued twice %lld, resident %.1f MiB\n",
        static_cast<unsigned long long>(r.passes), static_cast<long long>(r.rows),
        static_cast<long long>(r.not_queued), static_cast<long long>(r.missing),
        static_cast<long long>(r.twice), residentKiB() / 1024.0);
  }
  if (!took.empty()) {
    const double lo = *std::min_element(took.begin(), took.end());
    const double mid = median(took);
    std::printf("  all queued after        min %.2f s, median %.2f s   (goal: within %.0f s: %s)\n", lo, mid,
                kGoalSeconds, mid <= kGoalSeconds ? "met" : "missed");
  }
  std::printf("  peak resident memory    %.1f MiB\n", peakRSSKiB() / 1024.0);
  return all_ok ? 0 : 1;
}
