// A data run of 50,000 rows of 10 columns (the default read cap) from a fresh
// PostgreSQL to the stand-in Tarnel on loopback, as the agent carries one out
// (the "running" report, the rows in batches of 1,000 sent as they are read,
// "done"), against psql's COPY of the same query to standard output.
//
// Every measured side is a process of its own (this program started again
// with --child), so that its time includes its start as psql's does and its
// peak memory is its own. The stand-in stays in this process. The run is
// measured twice: with the stand-in accepting each batch at once (the agent's
// own work: reading, converting, building and posting the bodies; the rows
// are checked afterwards), and with the stand-in parsing and keeping every
// row before it answers, as the tests use it (the agent waits for that). The
// sides take turns round by round.
//
//   tarnel_bench_data_run [rows] [runs]

#include <unistd.h>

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
#include "tests/support/tarnel/server.hpp"
#include "tests/support/tarnel/tarnel.hpp"

namespace {

using namespace tarnel;
using bench::Figure;
using bench::median;
using bench::psqlPath;

// The child's side: "run" carries out the one pending run of the stand-in at
// url; "read" reads the query as the run does, batch by batch, into nothing.
int work(const std::vector<std::string>& a);

// Arguments: mode dir url tenant token rows.
int child(const std::vector<std::string>& a) {
  const auto start = std::chrono::steady_clock::now();
  std::printf("%ld\n", bench::procStatusKib("VmRSS"));
  std::fflush(stdout);
  const int code = work(a);
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld\n%lld\n", bench::procStatusKib("VmHWM"), static_cast<long long>(us));
  return code;
}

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
  if (argc > 1 && std::string(argv[1]) == "--child") return child({argv + 2, argv + argc});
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
  fs::permissions(dir, fs::perms::owner_all);
  {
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
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  // One data run in a process of its own; afterwards the stand-in says
  // whether it ended done with every row. With quick, the stand-in answers
  // each batch at once and the recorded bodies are counted here.
  auto one_run = [&](bool quick) {
    stub::Tarnel tarnel;
    if (quick)
      tarnel.Http().Script("POST", "data-runs/{uuid}/rows",
                           {stub::Response::Json(200, nlohmann::json::object())});
    std::string uuid = stub::AddDataRun(tarnel, {{"query", "bench"}, {"connection", "pg"}, {"sql", sql}});
    Figure f = bench::measureSpawnReporting({self, "--child", "run", dir.string(), tarnel.URL(),
                                             tarnel.TenantUUID(), tarnel.Token(), std::to_string(rows)});
    auto got = stub::DataRun(tarnel, uuid);
    f.ok = f.ok && got && (*got)["status"] == "done";
    size_t sent = 0;
    if (quick) {
      for (const auto& r : tarnel.Http().RequestsTo("POST", "data-runs/{uuid}/rows")) {
        sent += r.Json()["rows"].size();
      }
    } else if (got) {
      sent = (*got)["rows"].size();
    }
    f.ok = f.ok && static_cast<int>(sent) == rows;
    return f;
  };
  // The read alone, batch by batch into nothing.
  auto read_only = [&] {
    return bench::measureSpawnReporting(
        {self, "--child", "read", dir.string(), "", "", "", std::to_string(rows)});
  };

  const std::string psql = psqlPath();
  ::setenv("PGPASSWORD", data::peers::kReaderPassword, 1);
  const std::vector<std::string> psql_argv = {
      psql, "host=127.0.0.1 port=" + std::to_string(server->port()) + " user=reader dbname=testdb",
      "-X", "-q",
      "-c", "\\copy (" + sql + ") to stdout"};
  auto read_psql = [&] { return bench::measureSpawn(psql_argv); };
  one_run(true);
  if (!psql.empty()) read_psql();
  std::vector<Figure> quick, full, reads, theirs;
  for (int i = 0; i < runs; ++i) {
    quick.push_back(one_run(true));
    full.push_back(one_run(false));
    reads.push_back(read_only());
    if (!psql.empty()) theirs.push_back(read_psql());
  }
  fs::remove_all(dir);
  auto line = [](const char* what, const Figure& f) {
    std::printf(
        "  %-38s %6.1f ms (%6.1f ms from its main, cpu %6.1f ms)  peak %5.1f MiB (%.1f MiB above its "
        "start)%s\n",
        what, f.seconds * 1000, f.own_seconds * 1000, f.cpu_seconds * 1000, f.peak_kib / 1024.0,
        (f.peak_kib - f.start_kib) / 1024.0, f.ok ? "" : "  (FAILED)");
  };
  std::printf(
      "data-run: %d rows x 10 columns, median of %d rounds taking turns, each side a process of its own\n",
      rows, runs);
  Figure q = median(quick);
  line("data run (rows accepted at once):", q);
  line("data run (stand-in keeps each row):", median(full));
  line("of which read (batches into nothing):", median(reads));
  if (!theirs.empty()) {
    Figure p = median(theirs), qmin = bench::fastest(quick), pmin = bench::fastest(theirs);
    std::printf("  %-38s %6.1f ms (min %6.1f ms)%s\n", "psql \\copy:", p.seconds * 1000, pmin.seconds * 1000,
                p.ok ? "" : "  (FAILED)");
    std::printf(
        "  time ratio run/psql: min %.2f, median %.2f (goal: at most 1.5; the run with rows accepted at "
        "once: the agent's own work)\n",
        qmin.seconds / pmin.seconds, q.seconds / p.seconds);
    std::printf(
        "  time ratio run/psql: min %.2f, median %.2f with the run timed from its main (the agent runs it in "
        "a process already started; psql's time includes its start)\n",
        qmin.own_seconds / pmin.seconds, q.own_seconds / p.seconds);
  } else {
    std::printf("  psql not found: no reference figure\n");
  }
  bool ok = q.ok && median(full).ok;
  return ok ? 0 : 1;
}
