// A data run of 50,000 rows of 10 columns (the default read cap) from a fresh
// PostgreSQL to the stand-in Tarnel on loopback, as the agent carries one out
// (the "running" report, the rows in batches of 1,000, "done"), against psql's
// COPY of the same query to standard output. Each data run is a child process
// of its own, so that its peak memory is its own; the two sides take turns
// round by round. The peak is also given above what the child had at its
// start (the benchmark's own pages, which a fork shares).
//
//   tarnel_bench_data_run [rows] [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/child_figures.hpp"
#include "internal/api/api.hpp"
#include "internal/config/config.hpp"
#include "internal/config/secrets.hpp"
#include "internal/data/sql.hpp"
#include "internal/data/sql_peers_test.hpp"
#include "internal/history/store.hpp"
#include "internal/localdata/localdata.hpp"
#include "tests/support/tarnel/features.hpp"
#include "tests/support/tarnel/tarnel.hpp"

namespace {

using namespace tarnel;
using bench::Figure;
using bench::measure;
using bench::measureSpawn;
using bench::median;
using bench::psqlPath;

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string why;
  auto server = data::peers::StartPostgres(why);
  if (!server) {
    std::fprintf(stderr, "data-run: no PostgreSQL: %s\n", why.c_str());
    return data::peers::Required() ? 1 : 0;
  }
  std::string err = server->admin({"SET ROLE writer", bench::wideTableSql(rows)});
  if (!err.empty()) {
    std::fprintf(stderr, "data-run: %s\n", err.c_str());
    return 1;
  }
  const std::string sql = bench::kWideSelect;

  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("tarnel-bench-data-run-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  stub::Tarnel tarnel;
  auto cfg = *config::Load(dir);
  auto conn = server->connection("reader");
  conn.ID = "pg";
  conn.Name = "pg";
  cfg->UpsertDataConnection(conn);
  if (Error e = cfg->Save()) {
    std::fprintf(stderr, "data-run: %s\n", e.Text().c_str());
    return 1;
  }
  config::FileSecrets secrets(dir / "secrets.json", false);
  if (Error e = secrets.Set(Background(), conn.SecretKey(), data::peers::kReaderPassword)) {
    std::fprintf(stderr, "data-run: %s\n", e.Text().c_str());
    return 1;
  }
  // One data run in a child of its own; the stand-in (in this process) is
  // asked afterwards whether every row arrived and the run ended done.
  auto one_run = [&] {
    std::string uuid = stub::AddDataRun(tarnel, {{"query", "bench"}, {"connection", "pg"}, {"sql", sql}});
    Figure f = measure([&] {
      api::Client client = api::New(tarnel.URL(), {api::WithSession(tarnel.TenantUUID(), tarnel.Token())});
      auto store = history::Store::Open(":memory:");
      if (!store) return false;
      localdata::Connections conns({.Cfg = cfg.get(), .Secrets = &secrets});
      localdata::Runner runner({.Client = &client, .Conns = &conns, .Store = store->get()});
      auto pending = api::PendingDataRuns(Background(), client);
      if (!pending) return false;
      for (const auto& r : pending->Runs)
        if (r.UUID == uuid) runner.RunOne(Background(), r);
      return true;
    });
    auto got = stub::DataRun(tarnel, uuid);
    f.ok = f.ok && got && (*got)["status"] == "done" && static_cast<int>((*got)["rows"].size()) == rows;
    return f;
  };

  // The read alone, as the run makes it, to tell the read from the sending.
  auto read_only = [&] {
    return measure([&] {
      auto r = data::Query(Background(), conn, data::peers::kReaderPassword, sql, nlohmann::json::object(),
                           data::Limits{rows, {}});
      return r && static_cast<int>(r->Rows.size()) == rows;
    });
  };

  const std::string psql = psqlPath();
  ::setenv("PGPASSWORD", data::peers::kReaderPassword, 1);
  const std::vector<std::string> psql_argv = {
      psql, "host=127.0.0.1 port=" + std::to_string(server->port()) + " user=reader dbname=testdb",
      "-X", "-q",
      "-c", "\\copy (" + sql + ") to stdout"};
  auto read_psql = [&] { return measureSpawn(psql_argv); };
  one_run();
  if (!psql.empty()) read_psql();
  std::vector<Figure> ours, theirs, reads;
  for (int i = 0; i < runs; ++i) {
    ours.push_back(one_run());
    reads.push_back(read_only());
    if (!psql.empty()) theirs.push_back(read_psql());
  }
  fs::remove_all(dir);
  Figure q = median(ours);
  std::printf("data-run: %d rows x 10 columns to the stand-in Tarnel, median of %d rounds taking turns\n",
              rows, runs);
  std::printf("  data run:       %8.1f ms  peak %7.1f MiB (%.1f MiB above the child's start)%s\n",
              q.seconds * 1000, q.peak_kib / 1024.0, (q.peak_kib - q.start_kib) / 1024.0,
              q.ok ? "" : "  (FAILED)");
  Figure rd = median(reads);
  std::printf("  of which read:  %8.1f ms  peak %7.1f MiB above the child's start%s\n", rd.seconds * 1000,
              (rd.peak_kib - rd.start_kib) / 1024.0, rd.ok ? "" : "  (FAILED)");
  if (!theirs.empty()) {
    Figure p = median(theirs);
    std::printf("  psql \\copy:     %8.1f ms  peak %7.1f MiB (a process of its own)%s\n", p.seconds * 1000,
                p.peak_kib / 1024.0, p.ok ? "" : "  (FAILED)");
    std::printf("  time ratio run/psql: %.2f (target: at most 2)\n", q.seconds / p.seconds);
  } else {
    std::printf("  psql not found: no reference figure\n");
  }
  return q.ok ? 0 : 1;
}
