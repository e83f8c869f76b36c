// Queries and writes against a real PostgreSQL.
// The servers run as POSIX processes; the Windows build has no such peers.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/data/sql.hpp"
#include "internal/data/sql_peers_test.hpp"

namespace tarnel::data {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

class SqlPostgres : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = peers::StartPostgres(why_).release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { TARNEL_NEED_PEER(server_, why_); }

  static config::DataConnection writer() { return server_->connection("writer"); }
  static config::DataConnection reader() { return server_->connection("reader"); }

  static peers::Server* server_;
  static std::string why_;
};
peers::Server* SqlPostgres::server_ = nullptr;
std::string SqlPostgres::why_;

TEST_F(SqlPostgres, RowCapTruncationAndValues) {
  ASSERT_EQ(
      server_->admin(
          {"SET ROLE writer", "CREATE TABLE many AS SELECT g AS id FROM generate_series(1, 1001) g",
           "CREATE TABLE exact AS SELECT g AS id FROM generate_series(1, 1000) g",
           "CREATE TABLE kinds (id int, name text, amount numeric(10,2), issued date, at timestamptz,"
           " stamp timestamp, ok boolean, ratio real, big bigint, raw bytea, doc jsonb)",
           "INSERT INTO kinds VALUES (1, 'Ünïcode, \"quoted\"', 12.50, '2024-02-29', "
           "'2024-05-01 10:00:00+02', '2024-05-01 10:00:00.75', true, 1.1, 9007199254740993, "
           "'\\x00ff41', '{\"a\": 1}'), (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)"}),
      "");
  // (The default cap of 50000 is read from MariaDB; here a smaller one.)
  auto r = Query(Background(), reader(), peers::kReaderPassword, "SELECT id FROM many", json::object(),
                 {1000, {}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Rows.size(), 1000u);
  EXPECT_TRUE(r->Truncated);
  r = Query(Background(), reader(), peers::kReaderPassword, "SELECT id FROM exact", json::object(),
            {1000, {}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Rows.size(), 1000u);
  EXPECT_FALSE(r->Truncated);
  // The connection still serves the next statement after a capped read.
  r = Query(Background(), reader(), peers::kReaderPassword, "SELECT count(*) FROM many", json::object(), {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Rows[0][0], 1001);

  r = Query(Background(), reader(), peers::kReaderPassword,
            "SELECT id, name, amount, issued, at, stamp, ok, ratio, big, raw, doc, id AS id FROM kinds "
            "WHERE id = :id OR id = :other::int ORDER BY id",
            {{"id", 1.0}, {"other", 2}}, {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Columns, (std::vector<std::string>{"id", "name", "amount", "issued", "at", "stamp", "ok",
                                                  "ratio", "big", "raw", "doc", "id"}));
  ASSERT_EQ(r->Rows.size(), 2u);
  EXPECT_EQ(r->Rows[0], (Row{1, "Ünïcode, \"quoted\"", "12.50", "2024-02-29T00:00:00Z",
                             "2024-05-01T08:00:00Z", "2024-05-01T10:00:00Z", true, 1.1, 9007199254740993,
                             std::string("\x00\xff"
                                         "A",
                                         3),
                             "{\"a\": 1}", 1}));
  for (size_t i = 1; i < 11; ++i) EXPECT_TRUE(r->Rows[1][i].is_null()) << i;

  // A parameter the Tarnel did not send binds null.
  r = Query(Background(), reader(), peers::kReaderPassword,
            "SELECT count(*) FROM kinds WHERE issued = :fecha", json::object(), {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Rows[0][0], 0);
}

TEST_F(SqlPostgres, ReadsCannotWriteEvenThroughAFunction) {
  ASSERT_EQ(server_->admin({"SET ROLE writer", "CREATE TABLE notes (id serial PRIMARY KEY, body text)",
                            "CREATE FUNCTION add_note(t text) RETURNS int LANGUAGE sql SECURITY DEFINER AS "
                            "'INSERT INTO notes (body) VALUES (t) RETURNING id'"}),
            "");
  for (auto c : {writer(), reader()}) {
    auto r = Query(Background(), c, c.User == "writer" ? peers::kWriterPassword : peers::kReaderPassword,
                   "SELECT add_note('x')", json::object(), {});
    ASSERT_FALSE(r) << c.User;
    EXPECT_NE(r.error().Text().find("read-only transaction"), std::string::npos) << r.error().Text();
  }
  EXPECT_EQ(server_->query("SELECT count(*) FROM notes"), "0");
  // The server's default is read-only too, and the application is named.
  auto r =
      Query(Background(), reader(), peers::kReaderPassword,
            "SELECT current_setting('default_transaction_read_only'), current_setting('application_name')",
            json::object(), {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Rows[0], (Row{"on", "MORVIK Tarnel Local"}));
  auto named = reader();
  named.Options = "application_name=Informes";
  r = Query(Background(), named, peers::kReaderPassword, "SELECT current_setting('application_name')",
            json::object(), {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Rows[0][0], "Informes");
}

TEST_F(SqlPostgres, WritesAreCappedAndRolledBack) {
  ASSERT_EQ(server_->admin({"SET ROLE writer",
                            "CREATE TABLE stock AS SELECT g AS id, 0 AS qty FROM "
                            "generate_series(1, 2000) g"}),
            "");
  Affected a = Exec(Background(), writer(), peers::kWriterPassword,
                    "UPDATE stock SET qty = :q WHERE id <= :n", {{"q", 5}, {"n", 1001}}, {});
  ASSERT_TRUE(a.Err);
  EXPECT_EQ(a.Err.Text(), "la sentencia tocaría 1001 filas, más de las 1000 permitidas: se ha deshecho");
  EXPECT_EQ(a.Count, 1001);
  EXPECT_EQ(server_->query("SELECT count(*) FROM stock WHERE qty <> 0"), "0");

  a = Exec(Background(), writer(), peers::kWriterPassword, "UPDATE stock SET qty = :q WHERE id <= :n",
           {{"q", 5}, {"n", 1000}}, {});
  ASSERT_FALSE(a.Err) << a.Err.Text();
  EXPECT_EQ(a.Count, 1000);
  EXPECT_EQ(server_->query("SELECT count(*) FROM stock WHERE qty = 5"), "1000");

  a = Exec(Background(), writer(), peers::kWriterPassword, "INSERT INTO stock (id, qty) VALUES (:id, :q)",
           {{"id", 3001}, {"q", "7"}}, WriteLimits{1, {}});
  ASSERT_FALSE(a.Err) << a.Err.Text();
  EXPECT_EQ(a.Count, 1);
  // The reader's rights end a write with the server's own error.
  a = Exec(Background(), reader(), peers::kReaderPassword, "DELETE FROM stock", json::object(), {});
  ASSERT_TRUE(a.Err);
  EXPECT_NE(a.Err.Text().find("permission denied"), std::string::npos) << a.Err.Text();
  EXPECT_EQ(server_->query("SELECT count(*) FROM stock"), "2001");
}

TEST_F(SqlPostgres, DeadlinesEndQueries) {
  // Below the guard, a call that sleeps ends with its context.
  auto src = DSN(reader(), peers::kReaderPassword);
  ASSERT_TRUE(src);
  auto db = openDB(*src);
  ASSERT_TRUE(db);
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(500));
  auto start = std::chrono::steady_clock::now();
  auto rows = (*db)->Query(ctx, "SELECT pg_sleep(30)", {});
  Error err = rows ? ((*rows)->Next(), (*rows)->Err()) : rows.error();
  cancel();
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
  (void)(*db)->Close();  // its outcome is not what is tested

  // Through Query, a long statement the guard accepts.
  start = std::chrono::steady_clock::now();
  auto r = Query(
      Background(), reader(), peers::kReaderPassword,
      "SELECT sum(a.x * b.x) AS slow FROM generate_series(1, 100000) a(x), generate_series(1, 100000) b(x)",
      json::object(), Limits{0, seconds(1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "la consulta ha tardado demasiado");
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(4));
  // The server was asked to stop it.
  std::string active;
  for (int i = 0; i < 40; ++i) {
    active = server_->query(
        "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%AS slow%' AND state = 'active' "
        "AND pid <> pg_backend_pid()");
    if (active == "0") break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(active, "0");
}

TEST_F(SqlPostgres, FriendlyErrorsAndTest) {
  EXPECT_FALSE(data::Test(Background(), reader(), peers::kReaderPassword));
  Error e = data::Test(Background(), reader(), "wrong");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "la base de datos ha rechazado el usuario o la contraseña");
  auto r = Query(Background(), reader(), "wrong", "SELECT 1", json::object(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "la base de datos ha rechazado el usuario o la contraseña");
  r = Query(Background(), reader(), peers::kReaderPassword, "SELECT * FROM no_such_table", json::object(),
            {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "ERROR: relation \"no_such_table\" does not exist (SQLSTATE 42P01)");
  auto listed = reader();
  listed.Tables = {"public.*"};
  r = Query(Background(), listed, peers::kReaderPassword, "SELECT 1 FROM pg_catalog.pg_authid",
            json::object(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "la tabla «pg_catalog.pg_authid» no está entre las que permite esta conexión");
}

// A read without parameters goes as a COPY, one with them as a query: both
// must give every value exactly alike, texts that COPY escapes above all.
TEST_F(SqlPostgres, ReadsWithAndWithoutParametersGiveTheSameValues) {
  ASSERT_EQ(
      server_->admin(
          {"SET ROLE writer",
           "CREATE TABLE tricky (id int, t text, b bytea, f float8, r real, n numeric, d date, ts timestamp,"
           " tz timestamptz, iv interval, arr text[], j json, ok boolean, o oid, big bigint)",
           "INSERT INTO tricky VALUES"
           " (1, 'tab' || chr(9) || 'here' || chr(10) || 'line' || chr(13) || 'cr\\back\\\\slash',"
           "  '\\x00090a0d5c4e', 'NaN', 'Infinity', 1e-30, 'infinity', '2024-02-29 23:59:59.999999',"
           "  '2024-05-01 10:00:00+05:30', '1 day 02:03:04', ARRAY['a\"b', 'c\\d', NULL, 'e' || chr(9) || "
           "'f'],"
           "  '{\"k\": \"\\u00e9\\n\"}', false, 4294967295, -9223372036854775808),"
           " (2, '\\N', decode(repeat('ff', 300), 'hex'), '-Infinity', '-0', 123456789.123456789,"
           "  '0044-03-15 BC', '1900-01-01 00:00:00', '1969-12-31 23:59:59-08', '-3 months', '{}',"
           "  'null', true, 0, 9223372036854775807),"
           " (3, '', '\\x', 2.2250738585072014e-308, 3.4028235e38, 0, '2000-01-01', NULL, NULL, NULL, NULL,"
           "  NULL, NULL, NULL, NULL),"
           " (4, chr(1) || chr(127) || chr(27) || ' é ✓ \\N', NULL, 0.1, 1.1, -1.5, NULL, NULL, NULL, NULL,"
           "  NULL, NULL, NULL, NULL, NULL),"
           " (5, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)"}),
      "");
  auto json_of = [](const data::Result& r) {
    std::vector<std::string> out;
    for (const Row& row : r.Rows) {
      std::string line;
      for (const Value& v : row) {
        AppendJSON(line, v);
        line += ' ';
      }
      out.push_back(line);
    }
    return out;
  };
  auto copied = Query(Background(), reader(), peers::kReaderPassword, "SELECT * FROM tricky ORDER BY id",
                      json::object(), {});
  ASSERT_TRUE(copied) << copied.error().Text();
  auto queried = Query(Background(), reader(), peers::kReaderPassword,
                       "SELECT * FROM tricky WHERE :nothing::int IS NULL ORDER BY id", json::object(), {});
  ASSERT_TRUE(queried) << queried.error().Text();
  EXPECT_EQ(copied->Columns, queried->Columns);
  ASSERT_EQ(copied->Rows.size(), 5u);
  EXPECT_EQ(json_of(*copied), json_of(*queried));
  // The texts COPY escapes come back as they were stored.
  EXPECT_EQ(copied->Rows[0][1], "tab\there\nline\rcr\\back\\\\slash");
  EXPECT_EQ(copied->Rows[0][2], std::string("\x00\x09\x0a\x0d\x5c\x4e", 6));
  EXPECT_EQ(copied->Rows[1][1], "\\N") << "the text \\N is no null";
  EXPECT_EQ(copied->Rows[2][1], "");
  EXPECT_EQ(copied->Rows[2][2], "");
  EXPECT_EQ(copied->Rows[3][1], "\x01\x7f\x1b é ✓ \\N");
  EXPECT_EQ(copied->Rows[1][2], std::string(300, '\xff'));
  for (size_t i = 1; i < copied->Rows[4].size(); ++i) EXPECT_TRUE(copied->Rows[4][i].is_null()) << i;

  // However the statement ends, and whatever its texts and comments hold, it
  // reads as written; one whose brackets would not stay inside the COPY's
  // goes as a query, where the server refuses it.
  struct Case {
    const char* sql;
    Value first;
  };
  for (const Case& c : std::vector<Case>{
           {"SELECT 1 AS a;", 1},
           {"SELECT 1 AS a ; ;", 1},
           {"SELECT 2 AS a -- a note )", 2},
           {"SELECT 3 AS a /* ( */", 3},
           {"SELECT ')' AS a", ")"},
           {"SELECT $$(;$$ AS a", "(;"},
           {"WITH x AS (SELECT 4 AS a) SELECT a FROM x", 4},
           {"SELECT count(*) FROM (SELECT 1) s", 1},
       }) {
    auto r = Query(Background(), reader(), peers::kReaderPassword, c.sql, json::object(), {});
    ASSERT_TRUE(r) << c.sql << ": " << r.error().Text();
    ASSERT_EQ(r->Rows.size(), 1u) << c.sql;
    EXPECT_EQ(r->Rows[0][0], c.first) << c.sql;
  }
  auto broken =
      Query(Background(), reader(), peers::kReaderPassword, "SELECT 1) TO STDOUT --", json::object(), {});
  EXPECT_FALSE(broken) << "read as COPY (SELECT 1) TO STDOUT";
}

}  // namespace
}  // namespace tarnel::data

#endif  // _WIN32
