// The SQLite client: the private in-memory database of a data-file handle.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/data/datafile_internal.hpp"
#include "internal/data/sql_driver.hpp"
#include "internal/history/sqlite.hpp"

namespace tarnel::data::driver {

namespace {

Error bindArgs(history::Statement& st, const std::vector<nlohmann::json>& args) {
  for (size_t k = 0; k < args.size(); ++k) {
    int idx = static_cast<int>(k + 1);
    Arg a = argOf(args[k]);
    Error e;
    switch (a.kind) {
      case Arg::Kind::Null:
        e = st.Bind(idx, nullptr);
        break;
      case Arg::Kind::Bool:
      case Arg::Kind::Int:
        e = st.Bind(idx, a.i);
        break;
      case Arg::Kind::Float:
        e = st.Bind(idx, a.f);
        break;
      case Arg::Kind::Text:
        e = st.Bind(idx, std::string_view(a.text));
        break;
    }
    if (e) return e;
  }
  return {};
}

// A statement ended by its context reports the context's end, not SQLite's
// "interrupted".
Error stepError(const Error& e, const Context& ctx) {
  if (ctx.Done()) return contextError(ctx, "sqlite");
  return e;
}

class SQLiteRows : public Rows {
 public:
  SQLiteRows(history::Statement st, history::InterruptHook hook, Context ctx)
      : st_(std::move(st)), hook_(std::move(hook)), ctx_(std::move(ctx)) {
    int n = st_.ColumnCount();
    for (int i = 0; i < n; ++i) columns_.push_back(st_.ColumnName(i));
  }
  const std::vector<std::string>& Columns() const override { return columns_; }
  bool Next() override {
    if (done_) return false;
    auto r = st_.Step();
    if (!r) {
      err_ = stepError(r.error(), ctx_);
      done_ = true;
      return false;
    }
    if (!*r) done_ = true;
    return *r;
  }
  Error Scan(std::vector<Scanned>& row) override {
    row.resize(columns_.size());
    for (int i = 0; i < static_cast<int>(columns_.size()); ++i) {
      switch (st_.TypeOf(i)) {
        case history::ColumnType::Null:
          row[i] = std::monostate{};
          break;
        case history::ColumnType::Integer:
          row[i] = st_.Int(i);
          break;
        case history::ColumnType::Float:
          row[i] = st_.Float(i);
          break;
        case history::ColumnType::Text:
          row[i] = st_.Text(i);
          break;
        case history::ColumnType::Blob:
          row[i] = Bytes{st_.Blob(i)};
          break;
      }
    }
    return {};
  }
  Error Err() const override { return err_; }
  Error Close() override {
    st_ = history::Statement();
    hook_.Release();
    done_ = true;
    return {};
  }

 private:
  history::Statement st_;
  history::InterruptHook hook_;
  Context ctx_;
  std::vector<std::string> columns_;
  Error err_;
  bool done_ = false;
};

class SQLiteDB : public DB {
 public:
  explicit SQLiteDB(history::Database db) : db_(std::move(db)) {}
  data::Client Client() const override { return data::Client::SQLite; }
  Error Ping(const Context&) override { return db_.IsOpen() ? Error{} : history::ErrClosed; }
  Error Begin(const Context& ctx, bool) override { return run(ctx, "BEGIN"); }
  Error Commit(const Context& ctx) override { return run(ctx, "COMMIT"); }
  Error Rollback(const Context&) override {
    if (!db_.IsOpen() || !db_.InTransaction()) return {};
    return db_.Exec("ROLLBACK");
  }
  tarnel::Result<int64_t> Exec(const Context& ctx, std::string_view sql,
                               const std::vector<nlohmann::json>& args) override {
    if (ctx.Done()) return Fail(contextError(ctx, "sqlite"));
    history::InterruptHook hook = db_.InterruptOnDone(ctx);
    auto st = db_.Prepare(sql);
    if (!st) return Fail(stepError(st.error(), ctx));
    if (Error e = bindArgs(*st, args)) return Fail(e);
    if (Error e = st->Run()) return Fail(stepError(e, ctx));
    return db_.Changes();
  }
  tarnel::Result<std::unique_ptr<Rows>> Query(const Context& ctx, std::string_view sql,
                                              const std::vector<nlohmann::json>& args) override {
    if (ctx.Done()) return Fail(contextError(ctx, "sqlite"));
    history::InterruptHook hook = db_.InterruptOnDone(ctx);
    auto st = db_.Prepare(sql);
    if (!st) return Fail(stepError(st.error(), ctx));
    if (Error e = bindArgs(*st, args)) return Fail(e);
    return std::unique_ptr<Rows>(new SQLiteRows(std::move(*st), std::move(hook), ctx));
  }
  Error Close() override { return db_.IsOpen() ? db_.Close() : Error{}; }
  history::Database* SQLite() override { return &db_; }

 private:
  Error run(const Context& ctx, std::string_view sql) {
    auto r = Exec(ctx, sql, {});
    return r ? Error{} : r.error();
  }
  history::Database db_;
};

}  // namespace

void limitDataFile(history::Database& db) {
  // A value of a delimited file lies within one record, a cell of a
  // workbook is far shorter: what was loaded stays readable.
  sqlite3_limit(db.Handle(), SQLITE_LIMIT_LENGTH, static_cast<int>(bounds::kRecordBytes));
  sqlite3_limit(db.Handle(), SQLITE_LIMIT_SQL_LENGTH, 1 << 20);
}

tarnel::Result<std::unique_ptr<DB>> openSQLite(std::string_view text) {
  history::OpenOptions opt;
  opt.BusyTimeoutMs = 0;
  auto db = history::Database::Open(std::string(text), opt);
  if (!db) return Fail(db.error());
  return std::unique_ptr<DB>(new SQLiteDB(std::move(*db)));
}

}  // namespace tarnel::data::driver
