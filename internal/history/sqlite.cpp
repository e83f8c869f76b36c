/*
 * Wraps the SQLite C API in owning types whose calls return errors as values. Database owns the
 * connection and hands out Statement objects, which are bound, stepped and read in that order;
 * result codes that signal failure become errors through SqliteErrorFrom. Reuse lends statements
 * from a per-connection cache, and the ReusedStatement handle gives them back reset when it goes.
 * Transaction works through a pointer to its Database and uses a savepoint when one is already
 * open. InterruptOnDone ties a context to the connection, so running statements stop when that
 * context ends.
 */
#include "internal/history/sqlite.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <string>
#include <unordered_map>

namespace tarnel::history {

namespace {

// Wraps ErrClosed, so that using a null statement is reported as the same kind of failure as using
// a closed connection.
Error closedStatement() {
  return Wrap(ErrClosed, "sql: statement not prepared");
}

// Decides whether the text after a prepared statement may be ignored. An SQL comment does not
// count as blank, so Prepare refuses "SELECT 1; -- x".
bool onlyBlanks(std::string_view s) {
  for (char c : s) {
    // The cast matters because std::isspace is undefined for negative char values, which bytes of
    // UTF-8 text can be.
    if (c != ';' && !std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

Error SqliteErrorFrom(sqlite3* db, int rc) {
  SqliteError p;
  // The low byte of an extended code is its primary code: SQLITE_CONSTRAINT_UNIQUE is 2067, and
  // 2067 & 0xff is 19, SQLITE_CONSTRAINT.
  p.Code = rc & 0xff;
  p.ExtendedCode = rc;
  // The connection remembers only its latest error. Its message is taken only when the primary
  // code matches rc; otherwise it may belong to another call, and the generic text for rc is used.
  if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == p.Code) {
    p.ExtendedCode = sqlite3_extended_errcode(db);
    p.Message = sqlite3_errmsg(db);
  } else {
    p.Message = sqlite3_errstr(rc);
  }
  std::string text = p.Message;
  return TypedError(std::move(text), std::move(p));
}

bool IsSqliteCode(const Error& err, int code) {
  auto* p = As<SqliteError>(err);
  return p != nullptr && p->Code == code;
}

// Compares extended codes, because the primary code is the same for every kind of constraint,
// foreign keys and NOT NULL included.
bool IsUniqueViolation(const Error& err) {
  auto* p = As<SqliteError>(err);
  return p != nullptr &&
         (p->ExtendedCode == SQLITE_CONSTRAINT_UNIQUE || p->ExtendedCode == SQLITE_CONSTRAINT_PRIMARYKEY);
}

// ---- Statement ----

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // The statement held so far is finalised first, since its pointer is about to be overwritten.
    // The source is then left null, so that just one object finalises the statement taken over.
    if (st_ != nullptr) sqlite3_finalize(st_);
    db_ = std::exchange(o.db_, nullptr);
    st_ = std::exchange(o.st_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (st_ != nullptr) sqlite3_finalize(st_);
}

Error Statement::check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return SqliteErrorFrom(db_, rc);
}

Error Statement::Bind(int index, int64_t v) {
  if (st_ == nullptr) return closedStatement();
  return check(sqlite3_bind_int64(st_, index, v));
}

Error Statement::Bind(int index, double v) {
  if (st_ == nullptr) return closedStatement();
  return check(sqlite3_bind_double(st_, index, v));
}

Error Statement::Bind(int index, std::string_view v) {
  if (st_ == nullptr) return closedStatement();
  // A non-null pointer even for empty text, so that "" binds as '' and not NULL.
  return check(
      sqlite3_bind_text64(st_, index, v.empty() ? "" : v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Error Statement::Bind(int index, std::nullptr_t) {
  if (st_ == nullptr) return closedStatement();
  return check(sqlite3_bind_null(st_, index));
}

// As with text, an empty blob needs a non-null pointer, or SQLite would bind NULL instead of a
// blob of length zero.
Error Statement::BindBlob(int index, std::string_view bytes) {
  if (st_ == nullptr) return closedStatement();
  return check(
      sqlite3_bind_blob64(st_, index, bytes.empty() ? "" : bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

int Statement::ParameterIndex(const char* name) const {
  return st_ == nullptr ? 0 : sqlite3_bind_parameter_index(st_, name);
}

// False means the statement ran to its end; a failure is an error in the Result. Column reads are
// meaningful only after a true.
Result<bool> Statement::Step() {
  if (st_ == nullptr) return Fail(closedStatement());
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is built before the reset, while the connection still describes the failed step.
  Error err = SqliteErrorFrom(db_, rc);
  // Leave the statement re-runnable after a failure.
  sqlite3_reset(st_);
  return Fail(err);
}

Error Statement::Run() {
  for (;;) {
    auto r = Step();
    if (!r) return r.error();
    if (!*r) return {};
  }
}

Error Statement::Reset() {
  if (st_ == nullptr) return closedStatement();
  return check(sqlite3_reset(st_));
}

Error Statement::ClearBindings() {
  if (st_ == nullptr) return closedStatement();
  return check(sqlite3_clear_bindings(st_));
}

int Statement::ColumnCount() const {
  return st_ == nullptr ? 0 : sqlite3_column_count(st_);
}

std::string Statement::ColumnName(int col) const {
  if (st_ == nullptr) return {};
  const char* n = sqlite3_column_name(st_, col);
  return n ? n : "";
}

// Ask for the type before reading the column with Int, Float, Text or Blob: SQLite may convert the
// value in place, after which its reported type is undefined.
ColumnType Statement::TypeOf(int col) const {
  if (st_ == nullptr) return ColumnType::Null;
  switch (sqlite3_column_type(st_, col)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Float;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

int64_t Statement::Int(int col) const {
  return st_ == nullptr ? 0 : sqlite3_column_int64(st_, col);
}

double Statement::Float(int col) const {
  return st_ == nullptr ? 0 : sqlite3_column_double(st_, col);
}

std::string Statement::Text(int col) const {
  if (st_ == nullptr) return {};
  const unsigned char* p = sqlite3_column_text(st_, col);
  // The length must be asked for after sqlite3_column_text, which may convert the value and so
  // change its size. Building the string from the length keeps zero bytes inside the text.
  int n = sqlite3_column_bytes(st_, col);
  if (p == nullptr || n <= 0) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::string Statement::Blob(int col) const {
  if (st_ == nullptr) return {};
  const void* p = sqlite3_column_blob(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  if (p == nullptr || n <= 0) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

std::string Statement::Sql() const {
  if (st_ == nullptr) return {};
  const char* s = sqlite3_sql(st_);
  return s ? s : "";
}

// ---- kept statements ----

struct StatementCache {
  struct Kept {
    Statement st;
    // True while a ReusedStatement points at st; Reuse then must not hand the same statement out
    // again.
    bool lent = false;
  };
  // Node-based, so that a lent statement stays where it is while others are added.
  std::unordered_map<std::string, Kept> kept;
};

ReusedStatement::ReusedStatement(Statement owned) : owned_(std::make_unique<Statement>(std::move(owned))) {
  st_ = owned_.get();
}

// A moved-from handle has nothing to give back, and an owned statement is finalised by owned_.
// Only a kept statement is made ready for its next user.
ReusedStatement::~ReusedStatement() {
  if (st_ == nullptr || owned_) return;
  // The step's error, if any, was returned by Step already.
  if (st_->st_ != nullptr) {
    // A statement left on a row keeps its read open until it is reset. The bindings are cleared
    // too, since a parameter the next user leaves unbound would otherwise keep the old value
    // instead of being NULL.
    sqlite3_reset(st_->st_);
    sqlite3_clear_bindings(st_->st_);
  }
  if (lent_ != nullptr) *lent_ = false;
}

// ---- Database ----

Database::Database() = default;

Database::Database(sqlite3* db) : db_(db) {}

Database::Database(Database&& o) noexcept : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    // Kept statements are finalised before their connection is closed; sqlite3_close_v2 would
    // otherwise keep the connection alive for them.
    dropCache();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

Database::~Database() {
  dropCache();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

// Finalises the kept statements. No lent ReusedStatement may still be in use, because it points
// into the cache freed here.
void Database::dropCache() {
  cache_.reset();
}

// Looks the statement up by its exact text, so a difference in spacing makes another entry.
// Entries stay until dropCache, which is why texts with values written into them do not belong
// here.
Result<ReusedStatement> Database::Reuse(std::string_view sql) {
  if (db_ == nullptr) return Fail(ErrClosed);
  if (!cache_) cache_ = std::make_unique<StatementCache>();
  auto it = cache_->kept.find(std::string(sql));
  if (it != cache_->kept.end()) {
    // Sharing a lent statement would reset or rebind it under its current holder, for example in a
    // nested call with the same text. The second caller gets its own, which is not added to the
    // cache.
    if (it->second.lent) {
      auto own = Prepare(sql);
      if (!own) return Fail(own.error());
      return ReusedStatement(std::move(*own));
    }
    it->second.lent = true;
    return ReusedStatement(&it->second.st, &it->second.lent);
  }
  auto st = Prepare(sql);
  if (!st) return Fail(st.error());
  // The entry is added already marked as lent, since the handle returned next points at it.
  auto [added, _] = cache_->kept.emplace(std::string(sql), StatementCache::Kept{std::move(*st), true});
  return ReusedStatement(&added->second.st, &added->second.lent);
}

Result<Database> Database::Open(const std::string& path, const OpenOptions& opt) {
  int flags = SQLITE_OPEN_FULLMUTEX;
  if (opt.ReadOnly) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (opt.Create) flags |= SQLITE_OPEN_CREATE;
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Ownership is taken before rc is checked, because SQLite usually returns a handle even when
  // opening fails, and that handle must be closed too.
  Database db(raw);
  if (rc != SQLITE_OK) {
    Error err = raw != nullptr ? SqliteErrorFrom(raw, rc) : SqliteErrorFrom(nullptr, rc);
    return Fail(Errorf("open %s: %w", path, err));
  }
  sqlite3_extended_result_codes(raw, 1);
  if (opt.BusyTimeoutMs > 0) sqlite3_busy_timeout(raw, opt.BusyTimeoutMs);
  // Set explicitly either way, as SQLite's default depends on how the library was built.
  if (Error e = db.Exec(opt.ForeignKeys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF")) {
    return Fail(Errorf("open %s: %w", path, e));
  }
  if (opt.Wal && !opt.ReadOnly) {
    // journal_mode answers with a row; Exec steps through it.
    if (Error e = db.Exec("PRAGMA journal_mode = WAL")) return Fail(Errorf("open %s: %w", path, e));
  }
  return db;
}

Error Database::Close() {
  if (db_ == nullptr) return {};
  // Kept statements would hold the connection open past its close.
  dropCache();
  int rc = sqlite3_close_v2(db_);
  if (rc != SQLITE_OK) return SqliteErrorFrom(db_, rc);
  db_ = nullptr;
  return {};
}

// Statements that succeeded before a failing one stay in effect unless the caller has a
// transaction open around the script.
Error Database::Exec(std::string_view sql) {
  if (db_ == nullptr) return ErrClosed;
  // Statement by statement, so that no text needs to be null-terminated.
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &st, &tail);
    if (rc != SQLITE_OK) return SqliteErrorFrom(db_, rc);
    if (st == nullptr) break;  // only blanks or comments were left
    Statement s(db_, st);
    if (Error e = s.Run()) return e;
    p = tail;
  }
  return {};
}

Result<Statement> Database::Prepare(std::string_view sql) {
  if (db_ == nullptr) return Fail(ErrClosed);
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, &tail);
  if (rc != SQLITE_OK) return Fail(SqliteErrorFrom(db_, rc));
  // Wrapped before the checks below, so that each early return finalises the statement.
  Statement s(db_, st);
  if (st == nullptr) return Fail(NewError("sql: empty statement"));
  // For "SELECT 1;  " the tail is two spaces and is accepted; for "SELECT 1; SELECT 2" it still
  // holds the second statement, which would otherwise be silently skipped.
  if (tail != nullptr &&
      !onlyBlanks(std::string_view(tail, static_cast<size_t>(sql.data() + sql.size() - tail)))) {
    return Fail(NewError("sql: more than one statement given to Prepare"));
  }
  return s;
}

int64_t Database::LastInsertRowId() const {
  return db_ == nullptr ? 0 : sqlite3_last_insert_rowid(db_);
}

int64_t Database::Changes() const {
  return db_ == nullptr ? 0 : sqlite3_changes64(db_);
}

// SQLite turns autocommit off while a transaction is open, including one started by an outermost
// SAVEPOINT.
bool Database::InTransaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

void Database::Interrupt() const {
  if (db_ != nullptr) sqlite3_interrupt(db_);
}

// Lives on the heap because the progress handler keeps its address: the hook can be moved while
// the Watch stays in place.
struct InterruptHook::Watch {
  sqlite3* db;
  Context ctx;
  DoneHook done;
};

InterruptHook::InterruptHook() = default;
InterruptHook::InterruptHook(InterruptHook&& o) noexcept = default;
InterruptHook& InterruptHook::operator=(InterruptHook&& o) noexcept {
  if (this != &o) {
    Release();
    w_ = std::move(o.w_);
  }
  return *this;
}
InterruptHook::~InterruptHook() {
  Release();
}

// The context callback and the progress handler are removed before the Watch is freed, since the
// handler reads it. This uses the connection, which must still be open. A second call does
// nothing.
void InterruptHook::Release() {
  if (!w_) return;
  w_->done.Release();
  sqlite3_progress_handler(w_->db, 0, nullptr, nullptr);
  w_.reset();
}

InterruptHook Database::InterruptOnDone(const Context& ctx) const {
  InterruptHook hook;
  sqlite3* db = db_;
  if (db == nullptr) return hook;
  hook.w_ = std::make_unique<InterruptHook::Watch>(InterruptHook::Watch{db, ctx, {}});
  // sqlite3_interrupt stops only statements already running: one that starts
  // after the context ended (on a loaded machine, a deadline passes between a
  // caller's check and its first step) would run to its end, or forever.
  sqlite3_progress_handler(
      db, 1000, [](void* w) { return static_cast<InterruptHook::Watch*>(w)->ctx.Done() ? 1 : 0; },
      hook.w_.get());
  // Together with the handler above this covers both cases: the callback interrupts a statement
  // already running when ctx ends, and the handler stops one that starts later.
  hook.w_->done = ctx.OnDone([db] { sqlite3_interrupt(db); });
  return hook;
}

// ---- Transaction ----

Transaction& Transaction::operator=(Transaction&& o) noexcept {
  if (this != &o) {
    // The transaction being replaced ends unfinished: nothing of it is kept
    // whether or not its rollback succeeds.
    if (db_ != nullptr) (void)Rollback();
    db_ = std::exchange(o.db_, nullptr);
    savepoint_ = std::move(o.savepoint_);
  }
  return *this;
}

Transaction::~Transaction() {
  // Not committed: nothing of it is kept whether or not the rollback succeeds.
  if (db_ != nullptr) (void)Rollback();
}

// The result keeps the address of db, so db must neither be moved nor destroyed before the
// transaction ends. Inside an open transaction mode has no effect, because a savepoint has no mode
// of its own.
Result<Transaction> Transaction::Begin(Database& db, Mode mode) {
  if (db.InTransaction()) {
    // Shared by all connections and hence atomic. Each nested transaction gets its own name, tx1,
    // tx2 and so on, so that RELEASE and ROLLBACK TO reach the intended savepoint.
    static std::atomic<uint64_t> next{0};
    std::string name = "tx" + std::to_string(++next);
    if (Error e = db.Exec("SAVEPOINT " + name)) return Fail(e);
    return Transaction(&db, std::move(name));
  }
  const char* sql = mode == Mode::Immediate   ? "BEGIN IMMEDIATE"
                    : mode == Mode::Exclusive ? "BEGIN EXCLUSIVE"
                                              : "BEGIN";
  if (Error e = db.RunReused(sql)) return Fail(e);
  return Transaction(&db, {});
}

Error Transaction::Commit() {
  if (db_ == nullptr) return NewError("sql: transaction has already been committed or rolled back");
  if (!savepoint_.empty()) {
    Error err = db_->Exec("RELEASE " + savepoint_);
    if (err) {
      (void)Rollback();  // the release's error is the one to report
      return err;
    }
    db_ = nullptr;
    return {};
  }
  Error err = db_->RunReused("COMMIT");
  if (err) {
    // A failed COMMIT may leave the transaction open (SQLITE_BUSY); end it so
    // that the connection is usable again.
    if (db_->InTransaction()) (void)db_->Exec("ROLLBACK");  // the commit's error is the one to report
  }
  db_ = nullptr;
  return err;
}

Error Transaction::Rollback() {
  if (db_ == nullptr) return NewError("sql: transaction has already been committed or rolled back");
  // Cleared first, so the transaction counts as ended even if the rollback fails, and the
  // destructor does not try again.
  Database* db = std::exchange(db_, nullptr);
  // Some failures end the transaction by themselves; a second ROLLBACK would
  // only report that none is active.
  if (!db->InTransaction()) return {};
  if (!savepoint_.empty()) {
    // ROLLBACK TO undoes the work but leaves the savepoint on the stack; RELEASE then removes it.
    // The first error of the two is returned.
    Error err = db->Exec("ROLLBACK TO " + savepoint_);
    Error rel = db->Exec("RELEASE " + savepoint_);
    return err ? err : rel;
  }
  return db->RunReused("ROLLBACK");
}

}  // namespace tarnel::history
