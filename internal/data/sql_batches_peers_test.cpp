// Streamed reads against a real PostgreSQL and a real MariaDB: batches whole
// and in order, the cap, a refusing sink and a read that fails half-way.
// The servers run as POSIX processes; the Windows build has no such peers.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/data/sql.hpp"
#include "internal/data/sql_peers_test.hpp"

namespace tarnel::data {
namespace {

using nlohmann::json;

// What a sink saw.
struct Seen {
  // One entry per batch, at the same index as in last.
  std::vector<size_t> sizes;
  std::vector<bool> last;
  // Overwritten by each batch, so after the read it holds what the final one said.
  bool truncated = false;
  std::vector<std::string> columns;
  std::vector<int64_t> ids;  // the first column, in the order received
};

// Runs every test once per kind of server. Both servers are started once for the suite and shared,
// so the tests only read from the tables made here.
class SqlBatches : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    for (const std::string kind : {"postgres", "mysql"}) {
      std::string why;
      auto s = kind == "postgres" ? peers::StartPostgres(why) : peers::StartMariaDB(why);
      if (s) {
        // Both kinds get the same data: ids 1 to 2500 in nums, which at 1000 rows a batch make
        // 1000, 1000 and 500, and an empty table. MariaDB takes its numbers from the built-in
        // sequence table seq_1_to_2500.
        std::string err = kind == "postgres"
                              ? s->admin({"SET ROLE writer",
                                          "CREATE TABLE nums AS SELECT g AS id, 'n' || g AS label FROM "
                                          "generate_series(1, 2500) g",
                                          "CREATE TABLE nothing (id int, label text)"})
                              : s->admin({"CREATE TABLE nums (id INT PRIMARY KEY, label VARCHAR(20))",
                                          "INSERT INTO nums SELECT seq, CONCAT('n', seq) FROM seq_1_to_2500",
                                          "CREATE TABLE nothing (id INT, label VARCHAR(20))"});
        if (!err.empty()) {
          // A server whose tables could not be made is dropped and the error kept as the reason,
          // so SetUp treats it like one that did not start.
          why = err;
          s.reset();
        }
      }
      why_[kind] = why;
      servers_[kind] = std::move(s);
    }
  }
  // Destroys the servers when the suite ends instead of leaving them to the destruction of static
  // objects at exit.
  static void TearDownTestSuite() { servers_.clear(); }
  void SetUp() override { TARNEL_NEED_PEER(server(), why_[GetParam()]); }

  static peers::Server* server() { return servers_[GetParam()].get(); }

  // Reads as the reader in batches of 1000 and records each batch in seen; the cases use a cap of
  // 0 for no limit. The optional refuse gets the number of batches so far, the current one
  // included, and its error becomes the sink's answer.
  tarnel::Result<ReadSummary> read(const std::string& sql, int64_t cap, Seen& seen,
                                   const std::function<Error(size_t)>& refuse = {}) {
    return QueryBatches(Background(), server()->connection("reader"), peers::kReaderPassword, sql,
                        json::object(), {cap, {}}, 1000, [&](Batch& b) -> Error {
                          // The batch is recorded before refuse is asked, so a refused batch still
                          // counts in seen.
                          seen.sizes.push_back(b.Rows.size());
                          seen.last.push_back(b.Last);
                          seen.truncated = b.Truncated;
                          seen.columns = *b.Columns;
                          // The first selected column must be an integer, or std::get throws; the
                          // statements passed here therefore select id first.
                          for (const Row& r : b.Rows) seen.ids.push_back(std::get<int64_t>(r[0]));
                          if (refuse) return refuse(seen.sizes.size());
                          return {};
                        });
  }

  static inline std::map<std::string, std::unique_ptr<peers::Server>> servers_;
  static inline std::map<std::string, std::string> why_;
};

TEST_P(SqlBatches, BatchesComeWholeAndInOrderUpToTheCap) {
  struct Case {
    std::string name, sql;
    int64_t cap;
    std::vector<size_t> sizes;
    bool truncated;
  };
  // 2000 rows end with the second full batch, without an empty one after it, whereas an empty
  // result still sends one batch of 0 rows. A cap of 1500 cuts the second batch to 500. Caps of
  // 2000 and 2500 both end on the cap, but only the first leaves rows behind and is marked
  // truncated.
  const std::vector<Case> cases = {
      {"a remainder", "SELECT id, label FROM nums ORDER BY id", 0, {1000, 1000, 500}, false},
      {"full batches only",
       "SELECT id, label FROM nums WHERE id <= 2000 ORDER BY id",
       0,
       {1000, 1000},
       false},
      {"over the cap", "SELECT id, label FROM nums ORDER BY id", 1500, {1000, 500}, true},
      {"over a cap of whole batches", "SELECT id, label FROM nums ORDER BY id", 2000, {1000, 1000}, true},
      {"exactly the cap", "SELECT id, label FROM nums ORDER BY id", 2500, {1000, 1000, 500}, false},
      {"no rows", "SELECT id, label FROM nothing", 0, {0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    auto r = read(c.sql, c.cap, seen);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(seen.sizes, c.sizes);
    std::vector<bool> last(c.sizes.size(), false);
    // For sizes 1000, 1000 and 500 the flags must be false, false, true.
    last.back() = true;
    EXPECT_EQ(seen.last, last) << "only the final batch says it is the last";
    EXPECT_EQ(seen.truncated, c.truncated);
    EXPECT_EQ(r->Truncated, c.truncated);
    EXPECT_EQ(seen.columns, (std::vector<std::string>{"id", "label"}));
    int64_t total = 0;
    for (size_t n : c.sizes) total += static_cast<int64_t>(n);
    // The summary counts the rows handed over, not those the statement could give: 1500 under a
    // cap of 1500.
    EXPECT_EQ(r->Rows, total);
    // Ids must run 1, 2, 3 without a break, which shows a lost, repeated or misplaced row at a
    // batch boundary.
    for (size_t i = 0; i < seen.ids.size(); ++i) ASSERT_EQ(seen.ids[i], static_cast<int64_t>(i) + 1) << i;
  }
  // Query, built on the same read, still gives the whole result.
  auto whole = Query(Background(), server()->connection("reader"), peers::kReaderPassword,
                     "SELECT id FROM nums ORDER BY id", json::object(), {2400, {}});
  ASSERT_TRUE(whole) << whole.error().Text();
  // A cap of 2400 needs two full batches and part of a third, so the rows must be joined across
  // them.
  EXPECT_EQ(whole->Rows.size(), 2400u);
  EXPECT_TRUE(whole->Truncated);
  EXPECT_EQ(whole->Rows.back()[0], 2400);
}

// Covers the two ways a stream ends early, an error from the sink and an error from the server,
// and then that reading still works.
TEST_P(SqlBatches, ARefusedBatchOrAFailedReadEndsTheStream) {
  Seen seen;
  auto r = read("SELECT id FROM nums ORDER BY id", 0, seen,
                [](size_t n) { return n == 2 ? NewError("the Tarnel said no") : Error{}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "the Tarnel said no");
  EXPECT_EQ(seen.sizes, (std::vector<size_t>{1000, 1000})) << "nothing after the refused batch";

  // A statement that fails at its 1,500th row, after the first batch is out
  // (unsorted, so that PostgreSQL sends rows before it reaches that one).
  const std::string failing =
      GetParam() == "postgres"
          ? "SELECT id, 1 / (id - 1500) FROM nums"
          : "SELECT id, CASE WHEN id = 1500 THEN (SELECT id FROM nums) ELSE 0 END FROM nums ORDER BY id";
  Seen half;
  // On PostgreSQL row 1500 divides by zero; on MariaDB its subquery returns more than one row,
  // which is an error where a single value is needed.
  r = read(failing, 0, half);
  ASSERT_FALSE(r) << "the error must not be lost";
  EXPECT_FALSE(r.error().Text().empty());
  for (bool l : half.last) EXPECT_FALSE(l) << "no batch claims to be the last of a failed read";
  // The 499 good rows before the failing one do not fill a second batch and must not be handed
  // over.
  for (size_t n : half.sizes) EXPECT_EQ(n, 1000u) << "only whole batches went out";
  if (GetParam() == "postgres") {
    // Only PostgreSQL is held to an exact count; for MariaDB the test leaves open whether a batch
    // goes out before the error.
    EXPECT_EQ(half.sizes.size(), 1u);
  }

  // The server still serves the next read.
  Seen after;
  ASSERT_TRUE(read("SELECT id FROM nums WHERE id <= 10", 0, after));
  EXPECT_EQ(after.sizes, (std::vector<size_t>{10}));
}

// The values must match the kinds started in SetUpTestSuite, since they are the keys of servers_
// and why_. The last argument puts the kind into the test's name in place of an index.
INSTANTIATE_TEST_SUITE_P(Servers, SqlBatches, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tarnel::data
#endif
