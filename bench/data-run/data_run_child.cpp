// The measured side of bench/data-run: one data run, as the agent carries it
// out, in a process that holds only what a data run needs (no test
// framework, no test servers), so that its start is the program's own, as
// psql's is.
//
//   tarnel_bench_data_run_child run|read DIR URL TENANT TOKEN ROWS
//
// "run" carries out the one pending run of the stand-in Tarnel at URL with
// the connection "pg" of the configuration in DIR; "read" reads the same
// query as the run does, batch by batch, into nothing. It prints its
// resident memory at its start, its peak at its end (KiB) and the
// microseconds from its main to its end, one a line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/child_figures.hpp"
#include "internal/api/api.hpp"
#include "internal/config/config.hpp"
#include "internal/config/secrets.hpp"
#include "internal/data/sql.hpp"
#include "internal/history/store.hpp"
#include "internal/localdata/localdata.hpp"

namespace {

using namespace tarnel;

int work(const std::vector<std::string>& a) {
  const std::string& mode = a[0];
  const std::filesystem::path dir = a[1];
  const int rows = std::atoi(a[5].c_str());
  auto cfg = config::Load(dir);
  if (!cfg) return 2;
  config::FileSecrets secrets(dir / "secrets.json", false);
  localdata::Connections conns({.Cfg = cfg->get(), .Secrets = &secrets});
  auto conn = conns.ByName("pg");
  if (!conn) return 2;
  if (mode == "read") {
    int64_t got = 0;
    auto r = data::QueryBatches(Background(), *conn, conns.Password(Background(), *conn), bench::kWideSelect,
                                nlohmann::json::object(), data::Limits{rows, {}}, api::kDataRowBatch,
                                [&](data::Batch& b) -> Error {
                                  got += static_cast<int64_t>(b.Rows.size());
                                  return {};
                                });
    return r && got == rows ? 0 : 1;
  }
  api::Client client = api::New(a[2], {api::WithSession(a[3], a[4])});
  auto store = history::Store::Open(":memory:");
  if (!store) return 2;
  localdata::Runner runner({.Client = &client, .Conns = &conns, .Store = store->get()});
  auto pending = api::PendingDataRuns(Background(), client);
  if (!pending || pending->Runs.size() != 1) return 1;
  runner.RunOne(Background(), pending->Runs[0]);
  Error closed = (*store)->Close();
  return closed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s run|read DIR URL TENANT TOKEN ROWS\n", argv[0]);
    return 2;
  }
  std::printf("%ld\n", tarnel::bench::procStatusKib("VmRSS"));
  std::fflush(stdout);
  const int code = work({argv + 1, argv + argc});
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld\n%lld\n", tarnel::bench::procStatusKib("VmHWM"), static_cast<long long>(us));
  return code;
}
