// Reads 50,000 rows of 10 columns from a fresh PostgreSQL as a data run does
// (QueryBatches, batches of 1,000 rows handed on and let go), through Query
// (the whole result kept, as a preview holds it), and the same rows through
// psql's COPY to standard output, and prints the time and the peak memory of
// each. Every run is a child
// process of its own, so that its peak is its own, and the two sides take
// turns round by round, so that the machine's load falls on both alike. Our
// peak is also given above what the child had at its start (the benchmark's
// own pages, which a fork shares).
//
//   tarnel_bench_data_query [rows] [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/child_figures.hpp"
#include "internal/data/sql.hpp"
#include "internal/data/sql_peers_test.hpp"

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
    std::fprintf(stderr, "data-query: no PostgreSQL: %s\n", why.c_str());
    return data::peers::Required() ? 1 : 0;
  }
  std::string err = server->admin({"SET ROLE writer", bench::wideTableSql(rows)});
  if (!err.empty()) {
    std::fprintf(stderr, "data-query: %s\n", err.c_str());
    return 1;
  }
  const std::string sql = bench::kWideSelect;
  auto conn = server->connection("reader");

  const std::string psql = psqlPath();
  auto read_ours = [&] {
    int64_t got = 0;
    auto r =
        data::QueryBatches(Background(), conn, data::peers::kReaderPassword, sql, nlohmann::json::object(),
                           data::Limits{rows, {}}, 1000, [&](data::Batch& b) -> Error {
                             got += static_cast<int64_t>(b.Rows.size());
                             return {};
                           });
    return r && got == rows;
  };
  auto read_whole = [&] {
    auto r = data::Query(Background(), conn, data::peers::kReaderPassword, sql, nlohmann::json::object(),
                         data::Limits{rows, {}});
    return r && static_cast<int>(r->Rows.size()) == rows;
  };
  ::setenv("PGPASSWORD", data::peers::kReaderPassword, 1);
  const std::vector<std::string> psql_argv = {
      psql, "host=127.0.0.1 port=" + std::to_string(server->port()) + " user=reader dbname=testdb",
      "-X", "-q",
      "-c", "COPY (" + sql + ") TO STDOUT"};
  auto read_psql = [&] { return measureSpawn(psql_argv); };
  // A round of each, untimed, so that neither side meets a cold server.
  measure(read_ours);
  if (!psql.empty()) read_psql();
  std::vector<Figure> ours, whole, theirs;
  for (int i = 0; i < runs; ++i) {
    ours.push_back(measure(read_ours));
    if (!psql.empty()) theirs.push_back(read_psql());
    whole.push_back(measure(read_whole));
  }
  Figure q = median(ours), qmin = bench::fastest(ours), w = median(whole);
  std::printf("data-query: %d rows x 10 columns, median of %d rounds taking turns\n", rows, runs);
  std::printf(
      "  QueryBatches:   %8.1f ms (min %7.1f ms)  peak %7.1f MiB (%.1f MiB above the child's start)%s\n",
      q.seconds * 1000, qmin.seconds * 1000, q.peak_kib / 1024.0, (q.peak_kib - q.start_kib) / 1024.0,
      q.ok ? "" : "  (FAILED)");
  std::printf(
      "  Query (whole):  %8.1f ms                  peak %7.1f MiB (%.1f MiB above the child's start)%s\n",
      w.seconds * 1000, w.peak_kib / 1024.0, (w.peak_kib - w.start_kib) / 1024.0, w.ok ? "" : "  (FAILED)");
  if (!theirs.empty()) {
    Figure p = median(theirs), pmin = bench::fastest(theirs);
    std::printf("  psql COPY:      %8.1f ms (min %7.1f ms)  peak %7.1f MiB (a process of its own)%s\n",
                p.seconds * 1000, pmin.seconds * 1000, p.peak_kib / 1024.0, p.ok ? "" : "  (FAILED)");
    std::printf("  time ratio QueryBatches/psql: min %.2f, median %.2f (goal: at most 1.5)\n",
                qmin.seconds / pmin.seconds, q.seconds / p.seconds);
    std::printf(
        "  memory ratio QueryBatches/psql: %.2f, above the child's start %.2f (goal: at most 2, flat as the "
        "rows grow)\n",
        static_cast<double>(q.peak_kib) / static_cast<double>(p.peak_kib),
        static_cast<double>(q.peak_kib - q.start_kib) / static_cast<double>(p.peak_kib));
  } else {
    std::printf("  psql not found: no reference figure\n");
  }
  return q.ok && w.ok ? 0 : 1;
}
