// The statement corpus against real servers: PostgreSQL and MariaDB started
// by the test, SQLite in memory. A statement the guard refuses must never
// reach the server, and where the corpus says what it would do unguarded
// (sleep, read the table secretos, read a file), running it as the
// administrator shows that harm is real. A statement the guard accepts runs
// through Query or Exec, and must neither sleep nor return the secret mark.
// The servers run as POSIX processes; the Windows build has no such peers.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <sstream>
#include <string>

#include "internal/data/guard_corpus_test.hpp"
#include "internal/data/sql.hpp"
#include "internal/data/sql_peers_test.hpp"

namespace tarnel::data {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

const char* const kMark = "SECRET-MARK-42";
// The corpus hides sleeps of 5 s in accepted text: anything shorter tells
// them apart, and a loaded machine runs a plain statement slowly.
constexpr auto kSlow = milliseconds(4500);
constexpr auto kSlept = milliseconds(180);  // and shows ones of 0.2 s in refused text

std::string text(const Value& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

bool holdsMark(const data::Result& r) {
  for (const Row& row : r.Rows) {
    for (const Value& v : row) {
      if (text(v).find(kMark) != std::string::npos) return true;
    }
  }
  return false;
}

// Runs every line of the corpus for one dialect against a server.
void runCorpus(peers::Server& server, Dialect d) {
  int refused = 0, proved = 0, accepted = 0;
  for (const corpus::Line& l : corpus::Load()) {
    if (std::find(l.dialects.begin(), l.dialects.end(), d) == l.dialects.end()) continue;
    SCOPED_TRACE("line " + std::to_string(l.number) + ": " + l.sql);
    const std::string why = corpus::Judge(l, d);
    config::DataConnection conn = server.connection(l.write() ? "writer" : "reader");
    if (l.tables() || l.write()) conn.Tables = {"ventas", "clientes_*"};
    const char* pw = l.write() ? peers::kWriterPassword : peers::kReaderPassword;

    auto start = steady_clock::now();
    Error err;
    bool mark = false;
    if (l.write()) {
      err = Exec(Background(), conn, pw, l.sql, json::object(), {1000, std::chrono::seconds(10)}).Err;
    } else {
      auto r = Query(Background(), conn, pw, l.sql, json::object(), {100, std::chrono::seconds(10)});
      if (r) mark = holdsMark(*r);
      if (!r) err = r.error();
    }
    auto took = steady_clock::now() - start;
    EXPECT_LT(took, kSlow) << "the statement kept the server busy";
    EXPECT_FALSE(mark) << "the statement read the table secretos";

    if (l.refuse()) {
      ++refused;
      ASSERT_TRUE(err) << "refused by the guard, yet it ran";
      EXPECT_NE(why, "");
      EXPECT_NE(err.Text().find(why), std::string::npos) << err.Text();
      if (l.harm == "-") continue;
      // Unguarded, as the administrator: the harm is real.
      start = steady_clock::now();
      const std::string raw = server.cells(l.sql);
      took = steady_clock::now() - start;
      if (l.harm == "sleep") {
        EXPECT_GE(took, kSlept) << raw;
      }
      if (l.harm == "secret") {
        EXPECT_NE(raw.find(kMark), std::string::npos) << raw;
      }
      if (l.harm == "file") {
        EXPECT_FALSE(raw.empty() || raw.starts_with("error:") || raw == "NULL|") << raw;
      }
      ++proved;
    } else {
      ++accepted;
      EXPECT_EQ(why, "");
      if (err) {
        // The server may refuse a statement of another dialect's taste, but
        // never the guard.
        EXPECT_FALSE(Is(err, ErrOnlySelect)) << err.Text();
        EXPECT_EQ(err.Text().find("no está entre las que permite"), std::string::npos) << err.Text();
      }
    }
  }
  std::printf("%s: %d refused (%d shown harmful unguarded), %d accepted\n", corpus::kindOf(d), refused,
              proved, accepted);
}

class GuardCorpusPeers : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete pg_;
    delete my_;
    pg_ = my_ = nullptr;
  }
  static peers::Server* pg_;
  static peers::Server* my_;
};
peers::Server* GuardCorpusPeers::pg_ = nullptr;
peers::Server* GuardCorpusPeers::my_ = nullptr;

TEST_F(GuardCorpusPeers, PostgreSQL) {
  std::string why;
  pg_ = peers::StartPostgres(why).release();
  TARNEL_NEED_PEER(pg_, why);
  ASSERT_EQ(pg_->admin({
                "SET ROLE writer",
                "CREATE TABLE ventas (id int PRIMARY KEY, nombre text, copy int, sp_code int, xp_flag int)",
                "CREATE TABLE clientes_a (id int, nombre text)",
                "CREATE TABLE clientes_b (id int)",
                "CREATE TABLE secretos (id int, dato text)",
                "INSERT INTO ventas VALUES (1, 'uno', 1, 1, 1)",
                "INSERT INTO clientes_a VALUES (1, 'ana')",
                "INSERT INTO secretos VALUES (1, 'SECRET-MARK-42')",
                "CREATE SCHEMA clientes_x",
                "CREATE TABLE clientes_x.secretos AS SELECT * FROM secretos",
                "GRANT USAGE ON SCHEMA clientes_x TO reader",
                "GRANT SELECT ON clientes_x.secretos TO reader",
                "RESET ROLE",
                // Enough rights that a statement let through could do harm.
                "GRANT pg_read_server_files, pg_monitor, pg_signal_backend TO reader",
                "GRANT EXECUTE ON FUNCTION pg_ls_dir(text) TO reader",
                "GRANT EXECUTE ON FUNCTION pg_read_file(text) TO reader",
                // The guard reads '\' as it stands: a role that reads it as an
                // escape must not change what the server runs.
                "ALTER ROLE reader SET standard_conforming_strings = off",
            }),
            "");
  runCorpus(*pg_, Dialect::PostgreSQL);
  // The statement's deadline holds on the server too.
  auto r = Query(Background(), pg_->connection("reader"), peers::kReaderPassword,
                 "SELECT current_setting('statement_timeout')", json::object(), {0, std::chrono::seconds(7)});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Rows[0][0], Value(std::string("7s")));
}

TEST_F(GuardCorpusPeers, MariaDB) {
  std::string why;
  my_ = peers::StartMariaDB(why).release();
  TARNEL_NEED_PEER(my_, why);
  ASSERT_EQ(my_->admin({
                "CREATE TABLE ventas (id int PRIMARY KEY, nombre text, copy int, sp_code int, xp_flag int)",
                "CREATE TABLE clientes_a (id int, nombre text)",
                "CREATE TABLE clientes_b (id int)",
                "CREATE TABLE secretos (id int, dato text)",
                "INSERT INTO ventas VALUES (1, 'uno', 1, 1, 1)",
                "INSERT INTO clientes_a VALUES (1, 'ana')",
                "INSERT INTO secretos VALUES (1, 'SECRET-MARK-42')",
                "CREATE DATABASE clientes_x",
                "CREATE TABLE clientes_x.secretos AS SELECT * FROM secretos",
                "GRANT SELECT ON clientes_x.* TO 'reader'@'127.0.0.1'",
                "GRANT FILE ON *.* TO 'reader'@'127.0.0.1'",
            }),
            "");
  runCorpus(*my_, Dialect::MySQL);
  auto r = Query(Background(), my_->connection("reader"), peers::kReaderPassword,
                 "SELECT CAST(@@max_statement_time AS CHAR)", json::object(), {0, std::chrono::seconds(7)});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Rows[0][0], Value(std::string("7.000000")));
}

// SQLite in memory, as a data file is read: the accepted statements under
// PRAGMA query_only, the refused ones unguarded to show their harm.
TEST(GuardCorpusSQLite, InMemory) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  const char* setup =
      "CREATE TABLE ventas (id int PRIMARY KEY, nombre text, copy int, sp_code int, xp_flag int);"
      "CREATE TABLE clientes_a (id int, nombre text); CREATE TABLE clientes_b (id int);"
      "CREATE TABLE secretos (id int, dato text); INSERT INTO ventas VALUES (1, 'uno', 1, 1, 1);"
      "INSERT INTO clientes_a VALUES (1, 'ana'); INSERT INTO clientes_b VALUES (1); INSERT INTO secretos "
      "VALUES (1, 'SECRET-MARK-42');";
  ASSERT_EQ(sqlite3_exec(db, setup, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  auto run = [&](const std::string& sql, size_t args, std::string& out) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
      out = std::string("error: ") + sqlite3_errmsg(db);
      return;
    }
    for (size_t k = 1; k <= args; ++k) sqlite3_bind_null(st, static_cast<int>(k));
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const unsigned char* v = sqlite3_column_text(st, c);
        out += (v ? reinterpret_cast<const char*>(v) : "NULL") + std::string("|");
      }
    }
    if (rc != SQLITE_DONE) out = std::string("error: ") + sqlite3_errmsg(db);
    sqlite3_finalize(st);
  };
  int refused = 0, proved = 0, accepted = 0;
  for (const corpus::Line& l : corpus::Load()) {
    if (l.write()) continue;  // data files take no statements that write
    if (std::find(l.dialects.begin(), l.dialects.end(), Dialect::SQLite) == l.dialects.end()) continue;
    SCOPED_TRACE("line " + std::to_string(l.number) + ": " + l.sql);
    const std::string why = corpus::Judge(l, Dialect::SQLite);
    std::string out;
    if (l.refuse()) {
      ++refused;
      EXPECT_NE(why, "");
      if (l.harm == "-") continue;
      run(l.sql, 0, out);
      if (l.harm == "secret") {
        EXPECT_NE(out.find(kMark), std::string::npos) << out;
      }
      ++proved;
      continue;
    }
    ++accepted;
    ASSERT_EQ(why, "");
    Bound b = Bind("file", l.sql, json::object());
    ASSERT_EQ(sqlite3_exec(db, "BEGIN; PRAGMA query_only = 1", nullptr, nullptr, nullptr), SQLITE_OK);
    run(b.Text, b.Args.size(), out);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA query_only = 0; ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(out.find(kMark), std::string::npos) << out;
  }
  std::printf("file: %d refused (%d shown harmful unguarded), %d accepted\n", refused, proved, accepted);
  sqlite3_close(db);
}

}  // namespace
}  // namespace tarnel::data
#endif  // _WIN32
