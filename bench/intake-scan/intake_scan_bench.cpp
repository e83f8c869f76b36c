// Many small files dropped at once into a watched folder: the seconds until
// every one of them is queued in the local store, a check that none is
// missing or queued twice, and the peak resident memory of this process
// (the watcher and the store).
//
//   tarnel_bench_intake_scan [--files 10000] [--bytes 2048] [--dir /tmp]
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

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

}  // namespace

int main(int argc, char** argv) {
  flags::FlagSet fs("tarnel_bench_intake_scan");
  int64_t& files = fs.Int("files", 10000, "files dropped into the folder");
  int64_t& bytes = fs.Int("bytes", 2048, "size of each file");
  std::string& dir_opt =
      fs.String("dir", "", "where the folder is made (default: the system's temporary folder)");
  if (!fs.Parse(std::vector<std::string>(argv + 1, argv + argc))) return 2;

  auto root = (dir_opt.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(dir_opt)) /
              ("tarnel-bench-intake-" + std::to_string(::getpid()));
  auto in = root / "in";
  std::filesystem::create_directories(in);
  auto cleanup = [&] {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  };

  auto store = history::Store::Open((root / "db" / "agent.db").string());
  if (!store) {
    std::cerr << "intake-scan bench: " << store.error().Text() << "\n";
    cleanup();
    return 1;
  }
  watch::Folder folder{.AccountID = "bench",
                       .UUID = "wf-bench",
                       .Name = "bench",
                       .Path = in.string(),
                       .Channel = "c-1",
                       .SettleSeconds = 0,
                       .IsActive = true};
  watch::Watcher watcher(store->get(), Logger::Discard(), folder);
  std::atomic<int64_t> queued{0};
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
  double written = since(t0);

  double all_queued = -1;
  int64_t in_store = 0;
  while (since(t0) < 600) {
    auto counts = (*store)->Counts("bench");
    in_store = counts ? (*counts)["queued"] : 0;
    if (in_store >= files) {
      all_queued = since(t0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Time for a late second queueing of any file to show.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  cancel();
  runner.join();

  auto rows = (*store)->InFolder(folder.UUID);
  std::set<std::string> paths;
  int64_t not_queued = 0;
  if (rows) {
    for (const auto& r : *rows) {
      paths.insert(r.Path);
      if (r.State != "queued") ++not_queued;
    }
  }
  int64_t missing = files - static_cast<int64_t>(paths.size());
  int64_t twice = queued.load() - files;

  std::cout << "intake-scan: " << files << " files of " << bytes << " bytes\n";
  std::cout << "  written in             " << written << " s\n";
  if (all_queued < 0) {
    std::cout << "  queued                 " << in_store << " of " << files << " after 600 s\n";
  } else {
    std::cout << "  all queued after       " << all_queued << " s (" << files / all_queued << " files/s)\n";
  }
  std::cout << "  passes                 " << watcher.passes() << "\n";
  std::cout << "  rows                   " << (rows ? rows->size() : 0) << ", not queued " << not_queued
            << "\n";
  std::cout << "  missing                " << missing << "\n";
  std::cout << "  queued twice           " << twice << "\n";
  std::cout << "  peak resident memory   " << peakRSSKiB() / 1024.0 << " MiB\n";
  cleanup();
  return all_queued >= 0 && missing == 0 && twice == 0 && not_queued == 0 ? 0 : 1;
}
