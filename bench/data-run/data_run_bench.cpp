// A data run of 50,000 rows of 10 columns (the default read cap) from a fresh
// PostgreSQL to the stand-in Tarnel on loopback, as the agent carries one out
// (the "running" report, the rows in batches of 1,000 sent as they are read,
// "done"), against psql's COPY of the same query to standard output.
//
// Every measured side is a process of its own, so that its time includes its
// start as psql's does and its peak memory is its own: ours is
// tarnel_bench_data_run_child (beside this program), which links only what a
// data run needs. The stand-in stays in this process. The run is measured
// twice: with the stand-in accepting each batch at once (the agent's own
// work: reading, converting, building and posting the bodies; the rows are
// checked afterwards), and with the stand-in parsing and keeping every row
// before it answers, as the tests use it (the agent waits for that). The
// sides take turns round by round. Then the run and psql once more at ten
// times the rows: the run's memory must stay flat.
//
// With TARNEL_BENCH_PROFILE set (a program's full path and its options,
// such as "/usr/bin/perf record -g -o %s.perf --"), one more run and one more
// read and one more psql are made under it at the end, outside the figures;
// "%s" in it stands
// for "run", "read" or "psql".
//
//   tarnel_bench_data_run [rows] [runs] [big rows]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/child_figures.hpp"
#include "internal/config/config.hpp"
#include "internal/config/secrets.hpp"
#include "internal/data/sql_peers_test.hpp"
#include "tests/support/tarnel/features.hpp"
#include "tests/support/tarnel/server.hpp"
#include "tests/support/tarnel/tarnel.hpp"

namespace {

using namespace tarnel;
using bench::Figure;
using bench::median;
using bench::psqlPath;

std::vector<std::string> words(const char* text) {
  std::vector<std::string> out;
  std::istringstream in(text ? text : "");
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const int big_rows = argc > 3 ? std::atoi(argv[3]) : rows * 10;
  std::string why;
  auto server = data::peers::StartPostgres(why);
  if (!server) {
    std::fprintf(stderr, "data-run: no PostgreSQL: %s\n", why.c_str());
    return data::peers::Required() ? 1 : 0;
  }
  auto make_table = [&](int n) {
    std::string err = server->admin({"SET ROLE writer", "DROP TABLE IF EXISTS wide", bench::wideTableSql(n)});
    if (!err.empty()) {
      std::fprintf(stderr, "data-run: %s\n", err.c_str());
      std::exit(1);
    }
  };
  make_table(rows);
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
  const std::string child =
      (fs::read_symlink("/proc/self/exe").parent_path() / "tarnel_bench_data_run_child").string();

  // One data run of n rows in a process of its own; afterwards the stand-in
  // says whether it ended done with every row. With quick, the stand-in
  // answers each batch at once and the recorded bodies are counted here.
  auto one_run = [&](bool quick, int n, const std::vector<std::string>& prefix = {}) {
    stub::Tarnel tarnel;
    if (quick)
      tarnel.Http().Script("POST", "data-runs/{uuid}/rows",
                           {stub::Response::Json(200, nlohmann::json::object())});
    std::string uuid =
        stub::AddDataRun(tarnel, {{"query", "bench"}, {"connection", "pg"}, {"sql", sql}, {"max_rows", n}});
    std::vector<std::string> argv = prefix;
    for (std::string a : {child, std::string("run"), dir.string(), tarnel.URL(), tarnel.TenantUUID(),
                          tarnel.Token(), std::to_string(n)})
      argv.push_back(a);
    Figure f = bench::measureSpawnReporting(argv);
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
    f.ok = f.ok && static_cast<int>(sent) == n;
    return f;
  };
  // The read alone, batch by batch into nothing.
  auto read_only = [&](std::vector<std::string> argv = {}) {
    for (std::string a : {child, std::string("read"), dir.string(), std::string(), std::string(),
                          std::string(), std::to_string(rows)})
      argv.push_back(a);
    return bench::measureSpawnReporting(argv);
  };

  const std::string psql = psqlPath();
  ::setenv("PGPASSWORD", data::peers::kReaderPassword, 1);
  const std::vector<std::string> psql_argv = {
      psql, "host=127.0.0.1 port=" + std::to_string(server->port()) + " user=reader dbname=testdb",
      "-X", "-q",
      "-c", "\\copy (" + sql + ") to stdout"};
  auto read_psql = [&] { return bench::measureSpawn(psql_argv); };
  one_run(true, rows);
  if (!psql.empty()) read_psql();
  std::vector<Figure> quick, full, reads, theirs;
  for (int i = 0; i < runs; ++i) {
    quick.push_back(one_run(true, rows));
    full.push_back(one_run(false, rows));
    reads.push_back(read_only());
    if (!psql.empty()) theirs.push_back(read_psql());
  }
  if (const char* profile = std::getenv("TARNEL_BENCH_PROFILE")) {
    auto prefix = [&](const char* what) {
      std::vector<std::string> out = words(profile);
      for (std::string& w : out) {
        if (size_t at = w.find("%s"); at != std::string::npos) w.replace(at, 2, what);
      }
      return out;
    };
    one_run(true, rows, prefix("run"));
    read_only(prefix("read"));
    if (!psql.empty()) {
      std::vector<std::string> argv = prefix("psql");
      argv.insert(argv.end(), psql_argv.begin(), psql_argv.end());
      bench::measureSpawn(argv);
    }
  }
  // Ten times the rows, one round each: what grows with the rows shows here.
  make_table(big_rows);
  Figure big = one_run(true, big_rows);
  Figure big_psql = psql.empty() ? Figure{} : read_psql();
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
    std::printf("  %-38s %6.1f ms (min %6.1f ms, cpu %6.1f ms)  peak %5.1f MiB%s\n",
                "psql \\copy:", p.seconds * 1000, pmin.seconds * 1000, p.cpu_seconds * 1000,
                p.peak_kib / 1024.0, p.ok ? "" : "  (FAILED)");
    std::printf(
        "  time ratio run/psql: min %.2f, median %.2f (goal: at most 1.5; the run with rows accepted at "
        "once: the agent's own work)\n",
        qmin.seconds / pmin.seconds, q.seconds / p.seconds);
    std::printf(
        "  time ratio run/psql: min %.2f, median %.2f with the run timed from its main (the agent runs it in "
        "a process already started; psql's time includes its start)\n",
        qmin.own_seconds / pmin.seconds, q.own_seconds / p.seconds);
    std::printf("  peak memory ratio run/psql: %.2f (goal: at most 2)\n",
                static_cast<double>(q.peak_kib) / static_cast<double>(p.peak_kib));
  } else {
    std::printf("  psql not found: no reference figure\n");
  }
  std::printf("%d rows, one round each:\n", big_rows);
  line("data run (rows accepted at once):", big);
  if (!psql.empty()) {
    std::printf("  %-38s %6.1f ms (cpu %6.1f ms)  peak %5.1f MiB%s\n",
                "psql \\copy:", big_psql.seconds * 1000, big_psql.cpu_seconds * 1000,
                big_psql.peak_kib / 1024.0, big_psql.ok ? "" : "  (FAILED)");
    std::printf("  time ratio run/psql: %.2f; peak memory ratio run/psql: %.2f\n",
                big.seconds / big_psql.seconds,
                static_cast<double>(big.peak_kib) / static_cast<double>(big_psql.peak_kib));
  }
  std::printf("  the run's peak at %d rows / at %d rows: %.2f (goal: flat, at most 1.1)\n", big_rows, rows,
              static_cast<double>(big.peak_kib) / static_cast<double>(q.peak_kib));
  bool ok = q.ok && median(full).ok && big.ok;
  return ok ? 0 : 1;
}
