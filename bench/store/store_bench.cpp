// Queues, claims and finishes a number of upload rows through the local store,
// and runs the same statements, with the same commits, through the sqlite3
// command-line shell on a second file as the reference. Rounds alternate
// which goes first; each prints rows per second and file sizes, and the end
// the min and median of each side and of the ratio store / shell, beside the
// goal. Both count the rows that ended sent.
//
//   tarnel_bench_store [rows] [folder] [rounds]     (1000 rows, a temporary folder, 3 rounds)
//
// Every commit waits for the disk (the store keeps SQLite's full sync), so
// the figures follow the disk's flush time; the ratio is what compares.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/proc.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/history/store.hpp"

using namespace tarnel;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Both sides file their rows under this one id. script() pastes it into SQL literals without
// escaping, so it must not contain a single quote.
constexpr const char* kAcct = "tarnel.example|bench";

double seconds(Steady::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Adds up the main file and its -wal and -shm companions. One that is absent counts as nothing,
// because file_size reports through ec instead of throwing.
uintmax_t dbSize(const fs::path& db) {
  uintmax_t total = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    auto n = fs::file_size(db.string() + suffix, ec);
    if (!ec) total += n;
  }
  return total;
}

// summary() compares the median ratio with this. A missed goal changes the printed word, not the
// exit status.
constexpr double kGoalRatio = 1.0;

// Rows per second of one side in one round.
struct Rates {
  // Covers Observe and Queue together for a row; claim below covers Claim and Finish. Both stay 0
  // unless the side passes all its checks.
  double queue = 0;
  double claim = 0;
};

// Needs rows above zero, which main ensures. For 1000 rows and 409600 bytes it prints 400.0 KiB
// and 410 bytes/row.
void report(const char* what, long rows, Steady::duration queue, Steady::duration claim, uintmax_t size) {
  std::printf("  %-14s queue %9.0f rows/s   claim+finish %9.0f rows/s   file %8.1f KiB (%.0f bytes/row)\n",
              what, rows / seconds(queue), rows / seconds(claim), size / 1024.0,
              static_cast<double>(size) / rows);
}

// Opening, checking and closing the store stay outside the two timed spans. The first failure
// prints its reason and returns 1, leaving rates untouched.
int runStore(const fs::path& db, long rows, Rates& rates) {
  auto s = history::Store::Open(db.string());
  if (!s) {
    std::fprintf(stderr, "open: %s\n", s.error().Text().c_str());
    return 1;
  }
  history::Store& store = **s;
  const SysTime mtime = Now() - std::chrono::hours(1);

  auto t0 = Steady::now();
  for (long i = 0; i < rows; i++) {
    // Path and size must follow the same pattern as script()'s INSERT (row 0 is /srv/in/file0.pdf
    // with size 1000), or the two sides would write different data.
    auto it = store.Observe(kAcct, "folder", "/srv/in/file" + std::to_string(i) + ".pdf", 1000 + i, mtime);
    // The comma operator prints first and then yields 1 as the return value; the other failure
    // lines work the same way.
    if (!it) return std::fprintf(stderr, "observe: %s\n", it.error().Text().c_str()), 1;
    if (Error e =
            store.Queue(it->ID, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "ref"))
      return std::fprintf(stderr, "queue: %s\n", e.Text().c_str()), 1;
  }
  auto t1 = Steady::now();
  for (long i = 0; i < rows; i++) {
    // Exactly rows items were queued, so running out of work inside this loop is a failure like
    // any other error.
    auto it = store.Claim(kAcct, Now());
    if (!it) return std::fprintf(stderr, "claim: %s\n", it.error().Text().c_str()), 1;
    if (Error e = store.Finish(it->ID, history::StateSent, "job-uuid"))
      return std::fprintf(stderr, "finish: %s\n", e.Text().c_str()), 1;
  }
  auto t2 = Steady::now();
  // One claim more than there are rows, after the clock has stopped: it must fail, and with
  // ErrNoRows. A row handed out or a different error both end the run.
  auto left = store.Claim(kAcct, Now());
  if (left || !Is(left.error(), history::ErrNoRows)) return std::fprintf(stderr, "rows left over\n"), 1;
  auto counts = store.Counts(kAcct);
  if (!counts || counts->size() != 1 || (*counts)["sent"] != rows)
    return std::fprintf(stderr, "store: not every row ended sent\n"), 1;
  // Closed before dbSize looks at the files, as the shell has also exited by the time its file is
  // measured.
  if (Error e = store.Close()) return std::fprintf(stderr, "close: %s\n", e.Text().c_str()), 1;
  report("store", rows, t1 - t0, t2 - t1, dbSize(db));
  rates = {rows / seconds(t1 - t0), rows / seconds(t2 - t1)};
  return 0;
}

// The values index took[] in runShell, so a new phase needs a larger array there. The order
// matters too: each phase works on what the one before left in the file.
enum class Phase { Schema, Queue, Claims, Check };

// The store's statements as plain SQL: the schema (made before the clock
// starts, as the store's Open is), the look (read, insert, read back) and the
// queueing of each row, then each claim's transaction and the finish, and at
// last the count of rows sent.
std::string script(long rows, Phase phase) {
  // Each phase runs in a new shell process, and busy_timeout and foreign_keys last only for a
  // connection, so the settings are repeated. Output is discarded first because journal_mode and
  // the SELECTs print results, while runShell expects silence. Check returns its own text without
  // this opening, since its output is what gets read.
  std::string sql = std::string(phase == Phase::Check ? "" : ".output /dev/null\n") +
                    "PRAGMA journal_mode = WAL;\nPRAGMA busy_timeout = 5000;\nPRAGMA foreign_keys = ON;\n";
  if (phase == Phase::Check) {
    return "SELECT count(*) FROM queue WHERE account_id = '" + std::string(kAcct) +
           "' AND state = 'sent';\nSELECT count(*) FROM queue;\n";
  }
  if (phase == Phase::Schema) {
    // The UNIQUE constraint also provides the index for the look by account and path. queue_state
    // serves the claim: SQLite index entries end with the rowid, here id, so ORDER BY next_at, id
    // needs no separate sort.
    sql +=
        "CREATE TABLE IF NOT EXISTS queue (id INTEGER PRIMARY KEY, account_id TEXT NOT NULL, folder_uuid "
        "TEXT NOT "
        "NULL, path TEXT NOT NULL, size INTEGER NOT NULL DEFAULT 0, mtime INTEGER NOT NULL DEFAULT 0, sha256 "
        "TEXT "
        "NOT NULL DEFAULT '', state TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, next_at INTEGER NOT "
        "NULL "
        "DEFAULT 0, last_error TEXT NOT NULL DEFAULT '', job_uuid TEXT NOT NULL DEFAULT '', client_ref TEXT "
        "NOT "
        "NULL DEFAULT '', first_seen INTEGER NOT NULL, stable_at INTEGER NOT NULL, updated_at INTEGER NOT "
        "NULL, "
        "UNIQUE (account_id, path));\n"
        "CREATE INDEX IF NOT EXISTS queue_state ON queue (account_id, state, next_at);\n"
        "CREATE INDEX IF NOT EXISTS queue_folder ON queue (folder_uuid, state);\n";
    return sql;
  }
  // Taken once per script, so all rows of a phase carry the same time.
  const std::string now = std::to_string(timeutil::UnixMilli(Now()));
  const std::string cols =
      "id, account_id, folder_uuid, path, size, mtime, sha256, state, attempts, next_at, last_error, "
      "job_uuid, "
      "first_seen, stable_at, updated_at, client_ref";
  for (long i = 0; i < rows; i++) {
    if (phase == Phase::Queue) {
      const std::string path = "'/srv/in/file" + std::to_string(i) + ".pdf'";
      const std::string key = "account_id = '" + std::string(kAcct) + "' AND path = " + path;
      // Finds nothing on a fresh file; it is there for its cost, as the look before the insert.
      sql += "SELECT " + cols + " FROM queue WHERE " + key + ";\n";
      sql +=
          "INSERT INTO queue (account_id, folder_uuid, path, size, mtime, state, first_seen, stable_at, "
          "updated_at) VALUES ('" +
          std::string(kAcct) + "', 'folder', " + path + ", " + std::to_string(1000 + i) + ", " + now +
          ", 'seen', " + now + ", " + now + ", " + now + ");\n";
      sql += "SELECT " + cols + " FROM queue WHERE " + key + ";\n";
      // last_insert_rowid() belongs to the connection and SELECT does not change it, so it still
      // names the row just inserted. Outside a transaction the INSERT and this UPDATE commit
      // separately: 1000 rows make 2000 commits.
      sql +=
          "UPDATE queue SET state = 'queued', sha256 = "
          "'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855', client_ref = 'ref', next_at = "
          "0, "
          "updated_at = " +
          now + " WHERE id = last_insert_rowid();\n";
    } else {
      const std::string acct = "account_id = '" + std::string(kAcct) + "'";
      const std::string first_queued = "SELECT " + cols + " FROM queue WHERE " + acct +
                                       " AND state = 'queued' ORDER BY next_at, id LIMIT 1";
      // IMMEDIATE takes the write lock at the start, so the row read is still the first queued one
      // when the UPDATE runs. Queued rows all have next_at 0, so the order falls to id.
      sql += "BEGIN IMMEDIATE;\n" + first_queued + ";\n";
      // No statement here puts a row in state 'error', so this returns nothing and only adds the
      // cost of the look.
      sql += "SELECT " + cols + " FROM queue WHERE " + acct + " AND state = 'error' AND next_at <= " + now +
             " ORDER BY next_at, id LIMIT 1;\n";
      // Plain SQL cannot carry the id over from the SELECT above, so the query is repeated as a
      // subquery and the outer SELECT keeps just its id column.
      sql += "UPDATE queue SET state = 'sending', attempts = attempts + 1, updated_at = " + now +
             " WHERE id = (SELECT id FROM (" + first_queued + "));\nCOMMIT;\n";
      // Each claim is finished before the next begins, so a single row is in 'sending' and LIMIT 1
      // finds the right one. This is a second commit per row, after the claim's.
      sql +=
          "UPDATE queue SET state = 'sent', job_uuid = 'job-uuid', last_error = '', next_at = 0, updated_at "
          "= " +
          now + " WHERE id = (SELECT id FROM queue WHERE account_id = '" + kAcct +
          "' AND state = 'sending' LIMIT 1);\n";
    }
  }
  return sql;
}

// Times each phase as a whole shell process, so its start and the parsing of the SQL count in the
// reference figures.
int runShell(const std::string& shell, const fs::path& db, long rows, Rates& rates) {
  Steady::duration took[4];
  std::string output;
  for (Phase phase : {Phase::Schema, Phase::Queue, Phase::Claims, Phase::Check}) {
    // The script is built before the clock starts, so putting the text together is not timed.
    proc::Command cmd{.program = shell, .args = {"-batch", db.string()}, .stdin_text = script(rows, phase)};
    auto t0 = Steady::now();
    auto out = proc::Run(Background(), cmd);
    took[static_cast<int>(phase)] = Steady::now() - t0;
    // The phases before Check send their output to /dev/null, so any text that still comes back is
    // treated as a failure even if the exit status is good.
    if (!out || !out->Success() || (phase != Phase::Check && !out->output.empty())) {
      std::fprintf(stderr, "sqlite3: %s %s\n",
                   out ? proc::ExitError(*out).Text().c_str() : out.error().Text().c_str(),
                   out ? out->output.substr(0, 500).c_str() : "");
      return 1;
    }
    output = out->output;
  }
  // Sent rows first, then all rows: 1000 rows must give "1000\n1000\n". Equal counts show that no
  // row is in another state. After the loop, output holds the text of Check, the last phase.
  const std::string want = std::to_string(rows) + "\n" + std::to_string(rows) + "\n";
  if (output != want)
    return std::fprintf(stderr, "sqlite3: not every row ended sent: %s\n", output.c_str()), 1;
  const auto queue = took[static_cast<int>(Phase::Queue)];
  const auto claim = took[static_cast<int>(Phase::Claims)];
  report("sqlite3 shell", rows, queue, claim, dbSize(db));
  rates = {rows / seconds(queue), rows / seconds(claim)};
  return 0;
}

// Sorts its own copy, so the caller's round order survives. v must not be empty. {3, 1, 2} gives
// 2, and {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Pairs the sides round by round and takes the median of those ratios, not the ratio of the
// medians. Store {900, 1200, 1000} against shell {1000, 1000, 800} gives 0.90, 1.20 and 1.25, so
// 1.20, where the two medians would give 1.00.
void summary(const char* what, const std::vector<double>& ours, const std::vector<double>& shell) {
  std::vector<double> ratio;
  for (size_t i = 0; i < ours.size() && i < shell.size(); i++) ratio.push_back(ours[i] / shell[i]);
  // Compared unrounded: 0.996 prints as 1.00 and is still "missed".
  const double mid = median(ratio);
  std::printf(
      "  %-13s store min %7.0f median %7.0f rows/s   shell min %7.0f median %7.0f rows/s   "
      "store/shell min %.2f median %.2f x   (goal: >= %.1f x: %s)\n",
      what, *std::min_element(ours.begin(), ours.end()), median(ours),
      *std::min_element(shell.begin(), shell.end()), median(shell),
      *std::min_element(ratio.begin(), ratio.end()), mid, kGoalRatio, mid >= kGoalRatio ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each round as it ends, even through a pipe; it has to be set before the
  // first output.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  long rows = argc > 1 ? std::atol(argv[1]) : 1000;
  // atol gives 0 for text that is not a number, so such an argument also falls back to 1000.
  if (rows <= 0) rows = 1000;
  // An empty folder argument selects the temporary folder too, which lets rounds be set without
  // naming one. The pid keeps runs at the same time apart.
  fs::path dir = argc > 2 && argv[2][0] != 0
                     ? fs::path(argv[2])
                     : fs::temp_directory_path() / ("tarnel-bench-store." + std::to_string(getpid()));
  int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (rounds < 1) rounds = 1;
  auto shell = proc::LookPath("sqlite3");
  if (!shell) {
    std::printf("sqlite3 shell not found on PATH: no reference figures\n");
    return 1;
  }
  std::printf("local store benchmark: %ld rows in %s, %d rounds\n", rows, dir.c_str(), rounds);
  std::vector<double> store_q, store_c, shell_q, shell_c;
  int rc = 0;
  for (int r = 0; r < rounds && rc == 0; r++) {
    // Deletes the whole folder, a named one with its contents included. Both sides check exact row
    // counts, so rows left from an earlier round would fail them.
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::printf("round %d\n", r + 1);
    Rates ours, theirs;
    // Alternating which side goes first, so that a change of the machine's
    // load during a round weighs on both alike.
    if (r % 2 == 0) {
      rc = runStore(dir / "agent.db", rows, ours);
      if (rc == 0) rc = runShell(shell->string(), dir / "shell.db", rows, theirs);
    } else {
      rc = runShell(shell->string(), dir / "shell.db", rows, theirs);
      if (rc == 0) rc = runStore(dir / "agent.db", rows, ours);
    }
    // Leaves before the pushes, so the four vectors stay the same length and hold complete rounds
    // only.
    if (rc != 0) break;
    store_q.push_back(ours.queue);
    store_c.push_back(ours.claim);
    shell_q.push_back(theirs.queue);
    shell_c.push_back(theirs.claim);
  }
  // The temporary folder goes even after a failure; a named one keeps the files of the last round.
  if (argc <= 2 || argv[2][0] == 0) fs::remove_all(dir);
  // Past this point at least one round succeeded, since rounds is 1 or more, so summary() gets no
  // empty vectors.
  if (rc != 0) return rc;
  summary("queue", store_q, shell_q);
  summary("claim+finish", store_c, shell_c);
  return 0;
}
