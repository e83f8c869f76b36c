// Queries and writes against a real MariaDB.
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

// Runs the data layer's queries and writes against one MariaDB server that the whole suite shares,
// then asks the server itself what was left behind. Each test creates its own tables through
// admin(), which gives an empty string on success, and nothing drops them, so table names must
// stay distinct between tests. Most checks go through Query and Exec with the reader's or the
// writer's connection; two tests also use openDB to reach the client below those functions.
class SqlMariaDB : public ::testing::Test {
 protected:
  // The raw pointer takes over ownership from the smart pointer, so TearDownTestSuite has to
  // delete it.
  static void SetUpTestSuite() { server_ = peers::StartMariaDB(why_).release(); }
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
peers::Server* SqlMariaDB::server_ = nullptr;
std::string SqlMariaDB::why_;

TEST_F(SqlMariaDB, RowCapTruncationAndValues) {
  ASSERT_EQ(
      server_->admin(
          {"CREATE TABLE many (id INT PRIMARY KEY) ENGINE=InnoDB",
           "INSERT INTO many SELECT seq FROM seq_1_to_50001",
           "CREATE TABLE kinds (id INT, name VARCHAR(100), amount DECIMAL(10,2), issued DATE, "
           "at DATETIME, ratio FLOAT, big BIGINT UNSIGNED, blobby BLOB, t TIME) DEFAULT CHARSET=utf8mb4",
           "INSERT INTO kinds VALUES (1, 'Ünïcode, \"quoted\"', 12.50, '2024-05-01', "
           "'2024-02-29 23:59:58', 1.1, 18446744073709551615, 0x00FF41, '10:11:12'), "
           "(2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)"}),
      "");
  // The table holds 50001 rows, one more than the cap, which is the smallest table that can show
  // truncation.
  auto r = Query(Background(), reader(), peers::kReaderPassword, "SELECT id FROM many ORDER BY id",
                 json::object(), {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Rows.size(), 50000u);
  EXPECT_TRUE(r->Truncated);
  // With the ids in order, a last value of 50000 proves that the row dropped is the extra one at
  // the end.
  EXPECT_EQ(r->Rows.back()[0], 50000);
  // Exactly 50000 rows fill the cap without passing it, so a full result must not be reported as
  // truncated.
  r = Query(Background(), reader(), peers::kReaderPassword, "SELECT id FROM many WHERE id <= :n",
            {{"n", 50000}}, {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Rows.size(), 50000u);
  EXPECT_FALSE(r->Truncated);

  // The second parameter is 2.0, so a floating value must still match an integer key. The 3000
  // characters of wide must arrive whole.
  r = Query(
      Background(), reader(), peers::kReaderPassword,
      "SELECT id, name, amount, issued, at, ratio, big, blobby, t, REPEAT('x', 3000) AS wide FROM kinds "
      "WHERE id IN (:a, :b) ORDER BY id",
      {{"a", 1}, {"b", 2.0}}, {});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Rows.size(), 2u);
  // DECIMAL and BIGINT UNSIGNED come back as text: 18446744073709551615 is 2^64-1 and fits no
  // signed 64-bit integer. The FLOAT must equal the double 1.1, not the widened 1.10000002. The
  // blob needs its explicit length 3 because it starts with a zero byte, and "A" is a separate
  // literal because it would otherwise be read as another hex digit of \xff.
  EXPECT_EQ(r->Rows[0], (Row{1, "Ünïcode, \"quoted\"", "12.50", "2024-05-01T00:00:00Z",
                             "2024-02-29T23:59:58Z", 1.1, "18446744073709551615",
                             std::string("\x00\xff"
                                         "A",
                                         3),
                             "10:11:12", std::string(3000, 'x')}));
  // Columns 1 to 8 are the NULL ones; column 0 is the id and column 9 is computed, so neither is
  // null.
  for (size_t i = 1; i < 9; ++i) EXPECT_TRUE(r->Rows[1][i].is_null()) << i;
}

TEST_F(SqlMariaDB, ReadsCannotWriteEvenThroughAFunction) {
  // The function is SQL SECURITY DEFINER, so it inserts with the writer's rights even when the
  // reader calls it. Table privileges alone would therefore not stop the SELECT below; the
  // read-only transaction has to.
  ASSERT_EQ(
      server_->admin(
          {"CREATE TABLE notes (id INT AUTO_INCREMENT PRIMARY KEY, body TEXT) ENGINE=InnoDB",
           "CREATE DEFINER='writer'@'127.0.0.1' FUNCTION add_note(t TEXT) RETURNS INT MODIFIES SQL DATA "
           "SQL SECURITY DEFINER BEGIN INSERT INTO notes (body) VALUES (t); RETURN LAST_INSERT_ID(); END"}),
      "");
  for (auto c : {writer(), reader()}) {
    auto r = Query(Background(), c, c.User == "writer" ? peers::kWriterPassword : peers::kReaderPassword,
                   "SELECT add_note('x')", json::object(), {});
    ASSERT_FALSE(r) << c.User;
    EXPECT_NE(r.error().Text().find("READ ONLY transaction"), std::string::npos) << r.error().Text();
  }
  EXPECT_EQ(server_->query("SELECT count(*) FROM notes"), "0");
}

TEST_F(SqlMariaDB, WritesAreCappedAndRolledBack) {
  ASSERT_EQ(server_->admin({"CREATE TABLE stock (id INT PRIMARY KEY, qty INT) ENGINE=InnoDB",
                            "INSERT INTO stock SELECT seq, 0 FROM seq_1_to_2000",
                            "CREATE TABLE plain (id INT PRIMARY KEY, qty INT) ENGINE=MyISAM",
                            "INSERT INTO plain SELECT seq, 0 FROM seq_1_to_2000"}),
            "");
  // All rows start with qty 0, so counting qty <> 0 afterwards shows exactly what the update left
  // behind. 1001 is one row over the limit.
  Affected a = Exec(Background(), writer(), peers::kWriterPassword,
                    "UPDATE stock SET qty = :q WHERE id <= :n", {{"q", 5}, {"n", 1001}}, {});
  ASSERT_TRUE(a.Err);
  EXPECT_EQ(a.Err.Text(), "la sentencia tocaría 1001 filas, más de las 1000 permitidas: se ha deshecho");
  // Count keeps the number of rows the statement touched, even though the change was undone.
  EXPECT_EQ(a.Count, 1001);
  EXPECT_EQ(server_->query("SELECT count(*) FROM stock WHERE qty <> 0"), "0");

  // Exactly 1000 rows is still allowed, and this change must be committed.
  a = Exec(Background(), writer(), peers::kWriterPassword, "UPDATE stock SET qty = 5 WHERE id <= 1000",
           json::object(), {});
  ASSERT_FALSE(a.Err) << a.Err.Text();
  EXPECT_EQ(a.Count, 1000);
  EXPECT_EQ(server_->query("SELECT count(*) FROM stock WHERE qty = 5"), "1000");

  // A table without transactions keeps the change: the error says so.
  a = Exec(Background(), writer(), peers::kWriterPassword, "UPDATE plain SET qty = 9 WHERE id <= 1001",
           json::object(), {});
  ASSERT_TRUE(a.Err);
  EXPECT_EQ(a.Err.Text(),
            "la sentencia ha tocado 1001 filas, más de las 1000 permitidas, y no se ha podido deshacer: la "
            "tabla no "
            "admite transacciones y el cambio se ha quedado");
  EXPECT_EQ(server_->query("SELECT count(*) FROM plain WHERE qty = 9"), "1001");

  // Here the server's own privilege check answers, and its wording must survive in the error text.
  a = Exec(Background(), reader(), peers::kReaderPassword, "DELETE FROM stock", json::object(), {});
  ASSERT_TRUE(a.Err);
  EXPECT_NE(a.Err.Text().find("DELETE command denied"), std::string::npos) << a.Err.Text();
}

TEST_F(SqlMariaDB, DeadlinesEndQueries) {
  auto src = DSN(reader(), peers::kReaderPassword);
  ASSERT_TRUE(src);
  auto db = openDB(*src);
  ASSERT_TRUE(db);
  // The sleep lasts 30 seconds and the context 500 ms, so ending in under 3 seconds can only come
  // from the deadline.
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(500));
  auto start = std::chrono::steady_clock::now();
  auto rows = (*db)->Query(ctx, "SELECT SLEEP(30) AS napping", {});
  // The deadline may surface when the query starts or only on fetching its row, so Next is called
  // before Err is read.
  Error err = rows ? ((*rows)->Next(), (*rows)->Err()) : rows.error();
  // Called after the error is taken, so that the result reflects the deadline and not this
  // cancellation.
  cancel();
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
  (void)(*db)->Close();  // its outcome is not what is tested

  start = std::chrono::steady_clock::now();
  // The join makes 10^10 pairs, which keeps the server computing instead of sleeping. The context
  // has no end here; the one-second limit in Limits is what stops the query.
  auto r = Query(Background(), reader(), peers::kReaderPassword,
                 "SELECT SUM(a.seq * b.seq) AS slow FROM seq_1_to_100000 a, seq_1_to_100000 b",
                 json::object(), Limits{0, seconds(1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "la consulta ha tardado demasiado");
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(4));
  // Both queries were killed on the server.
  std::string running;
  // A killed query can linger in the process list for a moment, so the check is repeated up to 50
  // times, 100 ms apart, about 5 seconds in all.
  for (int i = 0; i < 50; ++i) {
    // This query contains both patterns in its own text, so it counts itself and the lowest
    // possible answer is 1.
    running = server_->query(
        "SELECT count(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%AS slow%' OR INFO LIKE '%AS "
        "napping%'");
    if (running == "1") break;  // the question itself
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(running, "1");
}

TEST_F(SqlMariaDB, ClientRefusesLocalFilesAndStackedStatements) {
  ASSERT_EQ(server_->admin({"CREATE TABLE t (a TEXT)"}), "");
  auto src = DSN(writer(), peers::kWriterPassword);
  ASSERT_TRUE(src);
  auto db = openDB(*src);
  ASSERT_TRUE(db);
  auto n = (*db)->Exec(Background(), "LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE t", {});
  EXPECT_FALSE(n);
  // The count of 0 below shows that not even the first INSERT ran: the text is refused as a whole.
  n = (*db)->Exec(Background(), "INSERT INTO t VALUES ('a'); INSERT INTO t VALUES ('b')", {});
  EXPECT_FALSE(n);
  (void)(*db)->Close();  // its outcome is not what is tested
  EXPECT_EQ(server_->query("SELECT count(*) FROM t"), "0");
}

TEST_F(SqlMariaDB, FriendlyErrorsAndTest) {
  // The data:: prefix is needed because the fixture inherits the name Test from ::testing::Test.
  // An Error that converts to false means success.
  EXPECT_FALSE(data::Test(Background(), reader(), peers::kReaderPassword));
  Error e = data::Test(Background(), reader(), "wrong");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "la base de datos ha rechazado el usuario o la contraseña");
  // A copy is changed, with the right password kept, so the unknown option is the only thing
  // wrong.
  auto bad = reader();
  bad.Options = "loc=Local";
  e = data::Test(Background(), bad, peers::kReaderPassword);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "opción de MySQL desconocida «loc»");
}

}  // namespace
}  // namespace tarnel::data

#endif  // _WIN32
