/*
 * Tests the SQLite layer against real databases, in memory except where a file is needed. Each
 * test opens its own connection, so no state passes between them. An Error converts to true when
 * it holds a failure, so ASSERT_FALSE around a call means that it succeeded; a Result is the other
 * way round and is true on success.
 */
#include "internal/history/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "tests/support/tempdir.hpp"

namespace tarnel::history {
namespace {

TEST(HistorySqliteTest, BindStepAndReadColumns) {
  auto db = Database::Open(":memory:");
  ASSERT_TRUE(db) << db.error().Text();
  ASSERT_FALSE(db->Exec("CREATE TABLE t (i INTEGER, f REAL, s TEXT, b BLOB, n TEXT); -- a comment\n"));
  // The explicit length keeps the zero byte in the middle; a constructor taking only the pointer
  // would stop after "a".
  std::string blob("a\0b", 3);
  // 1 << 40 does not fit in 32 bits, so a narrowing bind or read would show up. The blob column
  // starts as NULL and is filled by the UPDATE below.
  ASSERT_FALSE(db->Run("INSERT INTO t VALUES (?, ?, ?, ?, ?)", int64_t{1} << 40, 2.5, std::string("x'y"),
                       nullptr, nullptr));
  auto ins = db->Prepare("UPDATE t SET b = ?1");
  ASSERT_TRUE(ins);
  ASSERT_FALSE(ins->BindBlob(1, blob));
  ASSERT_FALSE(ins->Run());
  EXPECT_EQ(db->Changes(), 1);

  auto st = db->Prepare("SELECT i, f, s, b, n FROM t");
  ASSERT_TRUE(st);
  auto row = st->Step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(st->Int(0), int64_t{1} << 40);
  EXPECT_DOUBLE_EQ(st->Float(1), 2.5);
  EXPECT_EQ(st->Text(2), "x'y");
  EXPECT_EQ(st->Blob(3), blob);
  EXPECT_EQ(st->TypeOf(3), ColumnType::Blob);
  EXPECT_TRUE(st->IsNull(4));
  EXPECT_EQ(st->Text(4), "");
  EXPECT_EQ(st->ColumnName(2), "s");
  // The table has one row, so the second step must succeed and report the end, not an error.
  auto done = st->Step();
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
}

TEST(HistorySqliteTest, EmptyTextBindsAsTextNotNull) {
  auto db = Database::Open(":memory:");
  ASSERT_TRUE(db);
  auto st = db->Prepare("SELECT typeof(?)");
  ASSERT_TRUE(st);
  // A default string_view has a null data pointer, the very case in which SQLite would bind NULL
  // and typeof would answer "null".
  ASSERT_FALSE(st->Bind(1, std::string_view()));
  ASSERT_TRUE(st->Step().value_or(false));
  EXPECT_EQ(st->Text(0), "text");
}

TEST(HistorySqliteTest, ErrorsCarryTheDatabaseMessageAndCode) {
  auto db = Database::Open(":memory:");
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->Exec("CREATE TABLE t (k TEXT PRIMARY KEY)"));
  ASSERT_FALSE(db->Run("INSERT INTO t VALUES (?)", "a"));
  Error err = db->Run("INSERT INTO t VALUES (?)", "a");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "UNIQUE constraint failed: t.k");
  EXPECT_TRUE(IsUniqueViolation(err));
  // The duplicate key is reported with an extended code; IsSqliteCode compares only the primary
  // one.
  EXPECT_TRUE(IsSqliteCode(err, SQLITE_CONSTRAINT));

  auto bad = db->Prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsSqliteCode(bad.error(), SQLITE_ERROR));
  EXPECT_FALSE(db->Prepare("SELECT 1; SELECT 2"));
  EXPECT_TRUE(db->Prepare("SELECT 1;  "));
  EXPECT_FALSE(db->Prepare("  "));
}

// Each inserted number marks one path: 1 is dropped by the destructor, 2 is committed, 3 belongs
// to the outer transaction, 4 is undone with its savepoint and 5 is kept by a released one. The
// final list must therefore be 2,3,5.
TEST(HistorySqliteTest, TransactionRollsBackUnlessCommitted) {
  auto db = Database::Open(":memory:");
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->Exec("CREATE TABLE t (v INTEGER)"));
  {
    auto tx = Transaction::Begin(*db);
    ASSERT_TRUE(tx);
    EXPECT_TRUE(db->InTransaction());
    ASSERT_FALSE(db->Run("INSERT INTO t VALUES (1)"));
  }
  EXPECT_FALSE(db->InTransaction());
  {
    auto tx = Transaction::Begin(*db, Transaction::Mode::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_FALSE(db->Run("INSERT INTO t VALUES (2)"));
    EXPECT_FALSE(tx->Commit());
    EXPECT_TRUE(tx->Commit());  // a second commit is an error, not a crash
  }
  {
    // A transaction begun inside another is a savepoint: its rollback undoes
    // only its own work.
    auto outer = Transaction::Begin(*db);
    ASSERT_TRUE(outer);
    ASSERT_FALSE(db->Run("INSERT INTO t VALUES (3)"));
    {
      // Immediate is asked for, yet a savepoint is made, since BEGIN inside an open transaction
      // would fail.
      auto inner = Transaction::Begin(*db, Transaction::Mode::Immediate);
      ASSERT_TRUE(inner);
      EXPECT_TRUE(inner->Nested());
      ASSERT_FALSE(db->Run("INSERT INTO t VALUES (4)"));
    }
    auto kept = Transaction::Begin(*db);
    ASSERT_TRUE(kept);
    ASSERT_FALSE(db->Run("INSERT INTO t VALUES (5)"));
    ASSERT_FALSE(kept->Commit());
    // Committing the savepoint must not end the outer transaction, which still decides whether 3
    // and 5 are kept.
    EXPECT_TRUE(db->InTransaction());
    ASSERT_FALSE(outer->Commit());
  }
  auto st = db->Prepare("SELECT group_concat(v) FROM (SELECT v FROM t ORDER BY v)");
  ASSERT_TRUE(st && st->Step().value_or(false));
  EXPECT_EQ(st->Text(0), "2,3,5");
}

TEST(HistorySqliteTest, FileDatabaseWithWalAndForeignKeys) {
  const ::tarnel::testing::TempDir tmp("tarnel-sqlite");
  const std::filesystem::path& dir = tmp.path;
  auto path = (dir / "x.db").string();
  {
    // Needs a file, as an in-memory database does not use WAL. The options left out keep their
    // defaults, so foreign keys are on.
    auto db = Database::Open(path, {.Wal = true});
    ASSERT_TRUE(db) << db.error().Text();
    auto st = db->Prepare("PRAGMA journal_mode");
    ASSERT_TRUE(st && st->Step().value_or(false));
    EXPECT_EQ(st->Text(0), "wal");
    auto fk = db->Prepare("PRAGMA foreign_keys");
    ASSERT_TRUE(fk && fk->Step().value_or(false));
    EXPECT_EQ(fk->Int(0), 1);
  }
  // SQLite can create the file but not its missing directory "no", so opening fails even with
  // Create on.
  auto missing = Database::Open((dir / "no" / "such.db").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsSqliteCode(missing.error(), SQLITE_CANTOPEN));
}

TEST(HistorySqliteTest, ClosedDatabaseAnswersWithAnError) {
  auto db = Database::Open(":memory:");
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->Close());
  EXPECT_TRUE(Is(db->Exec("SELECT 1"), ErrClosed));
  EXPECT_FALSE(db->Prepare("SELECT 1"));
  Statement empty;
  EXPECT_TRUE(empty.Bind(1, 1));
  // The Result itself must be a failure here; a statement that had merely finished would give a
  // successful Result holding false.
  EXPECT_FALSE(empty.Step());
}

TEST(HistorySqliteTest, InterruptOnDoneStopsALongQuery) {
  auto db = Database::Open(":memory:");
  ASSERT_TRUE(db);
  // The recursion has no end condition, so the query returns only if it is interrupted; a broken
  // hook would make the test hang.
  const char* endless =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
  {
    // Ended while the statement runs.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(50));
    auto hook = db->InterruptOnDone(ctx);
    Error err = db->Exec(endless);
    EXPECT_TRUE(IsSqliteCode(err, SQLITE_INTERRUPT)) << err.Text();
  }
  {
    // Ended before it starts, as a deadline can pass between a caller's
    // check and its first step.
    auto [ctx, cancel] = WithCancel(Background());
    auto hook = db->InterruptOnDone(ctx);
    // The context's callback finds no running statement to interrupt here, so it is the progress
    // handler that must stop the query.
    cancel();
    Error err = db->Exec(endless);
    EXPECT_TRUE(IsSqliteCode(err, SQLITE_INTERRUPT)) << err.Text();
    // Once the hook is dropped the connection's statements run as before.
    hook.Release();
    // The context is still cancelled, and counting to 100000 takes far more than the 1000
    // instructions between handler calls. Success therefore shows that Release removed the
    // handler.
    EXPECT_FALSE(
        db->Exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) "
                 "SELECT count(*) FROM c"));
  }
}

}  // namespace
}  // namespace tarnel::history
