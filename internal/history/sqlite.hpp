// A thin RAII layer over libsqlite3: a connection, prepared statements with
// typed binds and column reads, and transactions that roll back unless
// committed. Failures come back as Error values carrying SQLite's own message
// and result codes (see SqliteError).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnel::history {

// A read that finds no row; callers test for it by identity (Is).
inline const Error ErrNoRows = NewError("sql: no rows in result set");
// A call on a connection or statement that has been closed or moved from.
inline const Error ErrClosed = NewError("sql: database is closed");

// The payload of an error reported by SQLite. Code is the primary result code
// (SQLITE_CONSTRAINT, SQLITE_BUSY, ...), ExtendedCode the extended one
// (SQLITE_CONSTRAINT_UNIQUE, ...).
struct SqliteError : ErrorPayload {
  int Code = 0;
  int ExtendedCode = 0;
  std::string Message;
};

// True when err is (or wraps) a SQLite error with this primary code.
bool IsSqliteCode(const Error& err, int code);
// True when err is (or wraps) a violated UNIQUE or PRIMARY KEY constraint.
bool IsUniqueViolation(const Error& err);

// The kind of value a column holds in the current row.
enum class ColumnType { Integer, Float, Text, Blob, Null };

class Database;
struct StatementCache;
class ReusedStatement;

// A prepared statement. Parameters are numbered from 1 as in SQL ("?1" or
// "?"); columns from 0. Move-only; finalised when destroyed.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)), st_(std::exchange(o.st_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  bool Valid() const { return st_ != nullptr; }

  Error Bind(int index, int64_t v);
  Error Bind(int index, int v) { return Bind(index, static_cast<int64_t>(v)); }
  Error Bind(int index, double v);
  Error Bind(int index, std::string_view v);  // bound as TEXT, copied
  Error Bind(int index, const char* v) { return Bind(index, std::string_view(v ? v : "")); }
  Error Bind(int index, const std::string& v) { return Bind(index, std::string_view(v)); }
  Error Bind(int index, bool v) { return Bind(index, static_cast<int64_t>(v ? 1 : 0)); }
  Error Bind(int index, std::nullptr_t);
  template <typename T>
  Error Bind(int index, const std::optional<T>& v) {
    return v ? Bind(index, *v) : Bind(index, nullptr);
  }
  Error BindBlob(int index, std::string_view bytes);  // bound as BLOB, copied
  // Binds the arguments to parameters 1, 2, ... in order; stops at the first
  // failure.
  template <typename... A>
  Error BindAll(const A&... args) {
    Error err;
    int i = 0;
    ((err = err ? err : Bind(++i, args)), ...);
    return err;
  }
  // Index of a named parameter (":name", "@name", "$name"), 0 when unknown.
  int ParameterIndex(const char* name) const;

  // Runs the statement one step. True when a row is ready to be read, false
  // when the statement is done.
  Result<bool> Step();
  // Steps to the end, for statements that return no rows.
  Error Run();
  // Makes the statement ready to run again; bindings are kept.
  Error Reset();
  Error ClearBindings();

  int ColumnCount() const;
  std::string ColumnName(int col) const;
  ColumnType TypeOf(int col) const;
  bool IsNull(int col) const { return TypeOf(col) == ColumnType::Null; }
  int64_t Int(int col) const;
  double Float(int col) const;
  std::string Text(int col) const;  // NULL reads as empty text
  std::string Blob(int col) const;

  // The SQL text the statement was prepared from.
  std::string Sql() const;

 private:
  friend class Database;
  friend class ReusedStatement;
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  Error check(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

struct OpenOptions {
  // Write-ahead journal (ignored by in-memory databases).
  bool Wal = false;
  // How long a statement waits for another connection's lock (0: fail at once).
  int BusyTimeoutMs = 5000;
  bool ForeignKeys = true;
  bool ReadOnly = false;
  // Create the file when it does not exist (ignored when ReadOnly).
  bool Create = true;
};

// What Database::InterruptOnDone returns: while it is held, the statements of
// one connection end with SQLITE_INTERRUPT once its context is done. A
// context that ends before a statement starts finds nothing to interrupt, so
// the statements also look at it as they run. One per connection at a time.
class InterruptHook {
 public:
  InterruptHook();
  InterruptHook(InterruptHook&& o) noexcept;
  InterruptHook& operator=(InterruptHook&& o) noexcept;
  InterruptHook(const InterruptHook&) = delete;
  InterruptHook& operator=(const InterruptHook&) = delete;
  ~InterruptHook();
  void Release();

 private:
  friend class Database;
  struct Watch;
  std::unique_ptr<Watch> w_;
};

// One connection. Move-only; closed when destroyed. A connection may be used
// from several threads, but one statement sequence at a time is the caller's
// business (a transaction belongs to the connection, not to a thread).
class Database {
 public:
  Database();
  Database(Database&& o) noexcept;
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens a file, or a private in-memory database for ":memory:". The path is
  // taken literally (no URI forms).
  static Result<Database> Open(const std::string& path, const OpenOptions& opt = {});

  bool IsOpen() const { return db_ != nullptr; }
  // Closes the connection; statements still alive keep it until they go.
  Error Close();

  // Runs a script of one or more statements, without parameters.
  Error Exec(std::string_view sql);
  // Prepares one statement (text after the first statement is an error).
  Result<Statement> Prepare(std::string_view sql);
  // The statement for sql, prepared on the first call and kept by the
  // connection for later ones, which then skip SQLite's parsing and
  // planning. It is reset, its bindings cleared, when the returned handle
  // goes; a text whose statement is still held elsewhere gets a fresh one.
  // Meant for the constant texts of frequent calls.
  Result<ReusedStatement> Reuse(std::string_view sql);
  // As Run, through the kept statement of Reuse.
  template <typename... A>
  Error RunReused(std::string_view sql, const A&... args);
  // Prepares, binds the arguments in order and runs a statement that returns
  // no rows.
  template <typename... A>
  Error Run(std::string_view sql, const A&... args) {
    auto st = Prepare(sql);
    if (!st) return st.error();
    if (Error e = st->BindAll(args...)) return e;
    return st->Run();
  }

  int64_t LastInsertRowId() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  // True while a transaction is open on the connection.
  bool InTransaction() const;

  // Makes the running statement fail with SQLITE_INTERRUPT. Safe from any
  // thread while the connection is open.
  void Interrupt() const;
  // Interrupts the connection's running statement when ctx ends, and ends any
  // statement run while ctx is done; the hook is dropped with the returned
  // handle, which must not outlive the connection.
  [[nodiscard]] InterruptHook InterruptOnDone(const Context& ctx) const;

  sqlite3* Handle() const { return db_; }

 private:
  explicit Database(sqlite3* db);
  void dropCache();
  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
};

// A statement kept by its connection (Database::Reuse), lent for one use.
// Move-only; must not outlive the connection.
class ReusedStatement {
 public:
  ReusedStatement(ReusedStatement&& o) noexcept
      : st_(std::exchange(o.st_, nullptr)),
        lent_(std::exchange(o.lent_, nullptr)),
        owned_(std::move(o.owned_)) {}
  ReusedStatement& operator=(ReusedStatement&&) = delete;
  ReusedStatement(const ReusedStatement&) = delete;
  ReusedStatement& operator=(const ReusedStatement&) = delete;
  ~ReusedStatement();

  Statement& operator*() { return *st_; }
  Statement* operator->() { return st_; }

 private:
  friend class Database;
  // A kept statement, or (owned set) one of its own when the kept one is lent.
  ReusedStatement(Statement* st, bool* lent) : st_(st), lent_(lent) {}
  explicit ReusedStatement(Statement owned);
  Statement* st_ = nullptr;
  bool* lent_ = nullptr;
  std::unique_ptr<Statement> owned_;
};

template <typename... A>
Error Database::RunReused(std::string_view sql, const A&... args) {
  auto st = Reuse(sql);
  if (!st) return st.error();
  if (Error e = (*st)->BindAll(args...)) return e;
  return (*st)->Run();
}

// A transaction on a connection: rolled back when destroyed unless Commit
// succeeded. Begun while another transaction is open, it becomes a savepoint
// inside it, so that its rollback undoes only its own work.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate, Exclusive };

  Transaction() = default;
  Transaction(Transaction&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)), savepoint_(std::move(o.savepoint_)) {}
  Transaction& operator=(Transaction&& o) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  static Result<Transaction> Begin(Database& db, Mode mode = Mode::Deferred);

  bool Active() const { return db_ != nullptr; }
  bool Nested() const { return !savepoint_.empty(); }
  // Commits. On failure the transaction is rolled back and ended.
  Error Commit();
  Error Rollback();

 private:
  Transaction(Database* db, std::string savepoint) : db_(db), savepoint_(std::move(savepoint)) {}
  Database* db_ = nullptr;
  std::string savepoint_;  // empty for an outermost transaction
};

// The error for a SQLite result code on a connection (its message when it has
// one for this code).
Error SqliteErrorFrom(sqlite3* db, int rc);

}  // namespace tarnel::history
