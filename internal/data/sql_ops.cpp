// Open, Test, Query and Exec: one handle per operation, the guard first, two
// deadlines (the statement's, and 15 seconds more for opening and closing),
// a read never committed, a write undone above its cap.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/data/guard.hpp"
#include "internal/data/sql.hpp"
#include "internal/data/sql_driver.hpp"
#include "internal/history/sqlite.hpp"

namespace tarnel::data {

namespace {

using std::chrono::seconds;

constexpr Duration kPingTimeout = seconds(15);
constexpr Duration kOpenMargin = seconds(15);

// Closes the handle on every way out.
struct Handle {
  std::unique_ptr<DB> db;
  ~Handle() {
    if (db) (void)db->Close();  // nothing left to tell at the end
  }
  DB* operator->() const { return db.get(); }
};

// Ends a result and, when the transaction is still open, rolls it back.
struct Txn {
  DB* db = nullptr;
  Context ctx;
  bool open = false;
  ~Txn() {
    if (open && db) (void)db->Rollback(ctx);  // not committed: nothing of it is kept either way
  }
};

// The statement's deadline once more on the server's side (and, on
// PostgreSQL, the reading of quoted text the guard assumed), so that a
// statement the guard let through cannot outlast it there either: for the
// transaction on PostgreSQL, for the session (this operation's own) on
// MariaDB, or on MySQL, whose setting has another name and counts reads only.
Error serverTimeout(const Context& ctx, DB& db, Duration timeout) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  switch (db.Client()) {
    case Client::PostgreSQL: {
      // The guard reads a backslash in '...' as the character itself: the
      // server must read it so too, whatever the role or database sets. Both
      // settings are made as SET LOCAL makes them, in one exchange.
      auto r = db.Exec(ctx,
                       "SELECT set_config('statement_timeout', '" + std::to_string(ms) +
                           "', true), set_config('standard_conforming_strings', 'on', true)",
                       {});
      return r ? Error{} : r.error();
    }
    case Client::MySQL: {
      auto r = db.Exec(
          ctx, "SET SESSION max_statement_time = " + std::to_string(static_cast<double>(ms) / 1000.0), {});
      if (r) return {};
      // A server that knows neither keeps the client's deadline alone.
      auto mysql = db.Exec(ctx, "SET SESSION max_execution_time = " + std::to_string(ms), {});
      if (!mysql && !Is(mysql.error(), ErrDeadlineExceeded) && !Is(mysql.error(), ErrCanceled)) return {};
      return mysql ? Error{} : mysql.error();
    }
    default:
      return {};
  }
}

}  // namespace

tarnel::Result<std::unique_ptr<DB>> openDB(const Source& src) {
  switch (src.Client) {
    case Client::SQLite:
      return driver::openSQLite(src.Text);
    case Client::PostgreSQL:
      return driver::openPostgres(src.Text);
    case Client::MySQL:
      return driver::openMySQL(src.Text);
    case Client::SQLServer:
      return driver::openODBC(src.Text);
  }
  return Fail(NewError("unknown database client"));
}

tarnel::Result<std::unique_ptr<DB>> Open(const Context& ctx, const config::DataConnection& conn,
                                         std::string_view password) {
  auto src = DSN(conn, password);
  if (!src) return Fail(src.error());
  auto opened = openDB(*src);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<DB> db = std::move(*opened);
  if (conn.Kind == "file") {
    if (Error e = loadFile(ctx, *db->SQLite(), conn.Database)) {
      (void)db->Close();  // the load's error is the one to report
      return Fail(e);
    }
    driver::limitDataFile(*db->SQLite());
    return db;
  }
  auto [pctx, cancel] = WithTimeout(ctx, kPingTimeout);
  Error e = db->Ping(pctx);
  cancel();
  if (e) {
    (void)db->Close();  // the ping's error is the one to report
    return Fail(e);
  }
  return db;
}

Error Test(const Context& ctx, const config::DataConnection& conn, std::string_view password) {
  auto opened = Open(ctx, conn, password);
  if (!opened) return friendly(opened.error());
  Handle h{std::move(*opened)};
  auto [tctx, cancel] = WithTimeout(ctx, kPingTimeout);
  const char* probe =
      conn.Kind == "file" ? "SELECT name FROM sqlite_master WHERE type = 'table' LIMIT 1" : "SELECT 1";
  auto rows = h->Query(tctx, probe, {});
  if (!rows) {
    cancel();
    return friendly(rows.error());
  }
  while ((*rows)->Next()) {
  }
  Error err = (*rows)->Err();
  Error closed = (*rows)->Close();
  cancel();
  if (err) return friendly(err);
  return closed;
}

tarnel::Result<ReadSummary> QueryBatches(const Context& ctx, const config::DataConnection& conn,
                                         std::string_view password, std::string_view statement,
                                         const Params& params, const Limits& limits, size_t batch_rows,
                                         const BatchSink& sink) {
  const Dialect dialect = DialectOf(conn.Kind);
  if (std::string why = Refuse(statement, dialect); !why.empty())
    return Fail(Errorf("%w: %s", ErrOnlySelect, why));
  if (Error e = allowedTables(statement, conn)) return Fail(e);
  // The server receives the bound text: that is what is judged last.
  Bound bound = Bind(conn.Kind, statement, params);
  if (std::string why = Refuse(bound.Text, dialect); !why.empty())
    return Fail(Errorf("%w: %s", ErrOnlySelect, why));
  if (Error e = allowedTables(bound.Text, conn)) return Fail(e);
  const Duration timeout = limits.deadline();
  const int64_t cap = limits.rowCap();
  if (batch_rows == 0) batch_rows = 1;

  auto [outer, cancel_outer] = WithTimeout(ctx, timeout + kOpenMargin);
  auto opened = Open(outer, conn, password);
  if (!opened) {
    cancel_outer();
    return Fail(friendly(opened.error()));
  }
  ReadSummary out;
  Error err;
  {
    Handle h{std::move(*opened)};
    auto [inner, cancel_inner] = WithTimeout(outer, timeout);
    [&] {
      if (Error e = h->Begin(inner, conn.Kind != "sqlserver")) {
        err = friendly(e);
        return;
      }
      Txn tx{h.db.get(), outer, true};
      if (Error e = serverTimeout(inner, *h.db, timeout)) {
        err = friendly(e);
        return;
      }
      if (conn.Kind == "file") {
        if (auto r = h->Exec(inner, "PRAGMA query_only = 1", {}); !r) {
          err = r.error();
          return;
        }
      }
      auto rows = h->Query(inner, bound.Text, bound.Args);
      if (!rows) {
        err = friendly(rows.error());
        return;
      }
      std::unique_ptr<Rows> rs = std::move(*rows);
      out.Columns = rs->Columns();
      Batch batch;
      batch.Columns = &out.Columns;
      batch.Rows.reserve(std::min<size_t>(batch_rows, static_cast<size_t>(cap)));
      // The rows of a batch, and the scanned values, are filled again for
      // the next batch rather than made anew: a read makes its buffers once
      // (plainInto), unless the sink takes the rows away.
      size_t filled = 0;
      std::vector<Scanned> scanned;
      // A batch is handed over once the row after it is known to exist, so
      // that the last one always says it is the last.
      bool more = rs->Next();
      while (more) {
        if (out.Rows == cap) {
          out.Truncated = true;
          break;
        }
        if (Error e = rs->Scan(scanned)) {
          err = e;
          (void)rs->Close();  // the scan's error is the one to report
          return;
        }
        if (filled == batch.Rows.size()) batch.Rows.emplace_back();
        Row& row = batch.Rows[filled++];
        row.resize(scanned.size());
        for (size_t i = 0; i < scanned.size(); ++i) plainInto(scanned[i], row[i]);
        ++out.Rows;
        more = rs->Next();
        if (more && filled >= batch_rows && out.Rows < cap) {
          if (Error e = sink(batch)) {
            err = e;
            (void)rs->Close();  // the sink's error is the one to report
            return;
          }
          filled = 0;
          // A sink that took the rows away took their room too.
          if (batch.Rows.capacity() == 0) batch.Rows.reserve(batch_rows);
        }
      }
      batch.Rows.resize(filled);
      if (!out.Truncated) {
        if (Error e = rs->Err()) {
          err = friendly(e);
          (void)rs->Close();  // the read's error is the one to report
          return;
        }
      }
      // Rows past the cap are given up; PostgreSQL stops the command.
      (void)rs->Close();  // every row wanted is read: nothing of the result is left to tell
      batch.Last = true;
      batch.Truncated = out.Truncated;
      err = sink(batch);
    }();
    cancel_inner();
  }
  cancel_outer();
  if (err) return Fail(err);
  return out;
}

tarnel::Result<data::Result> Query(const Context& ctx, const config::DataConnection& conn,
                                   std::string_view password, std::string_view statement,
                                   const Params& params, const Limits& limits) {
  data::Result out;
  auto read = QueryBatches(ctx, conn, password, statement, params, limits, 4096, [&](Batch& b) -> Error {
    out.Rows.insert(out.Rows.end(), std::make_move_iterator(b.Rows.begin()),
                    std::make_move_iterator(b.Rows.end()));
    return {};
  });
  if (!read) return Fail(read.error());
  out.Columns = std::move(read->Columns);
  out.Truncated = read->Truncated;
  return out;
}

Affected Exec(const Context& ctx, const config::DataConnection& conn, std::string_view password,
              std::string_view statement, const Params& params, const WriteLimits& limits) {
  if (conn.Kind == "file") {
    return {
        0,
        NewError("en una conexión de archivo la escritura es «añadir fila» o «actualizar por clave», no una "
                 "sentencia")};
  }
  const Dialect dialect = DialectOf(conn.Kind);
  if (std::string why = RefuseWrite(statement, dialect); !why.empty()) return {0, NewError(why)};
  if (Error e = allowedTables(statement, conn)) return {0, e};
  Bound bound = Bind(conn.Kind, statement, params);
  if (std::string why = RefuseWrite(bound.Text, dialect); !why.empty()) return {0, NewError(why)};
  if (Error e = allowedTables(bound.Text, conn)) return {0, e};
  const Duration timeout = limits.deadline();
  const int64_t cap = limits.affectedCap();

  auto [outer, cancel_outer] = WithTimeout(ctx, timeout + kOpenMargin);
  auto opened = Open(outer, conn, password);
  if (!opened) {
    cancel_outer();
    return {0, friendly(opened.error())};
  }
  Affected out;
  {
    Handle h{std::move(*opened)};
    auto [inner, cancel_inner] = WithTimeout(outer, timeout);
    out = [&]() -> Affected {
      if (Error e = h->Begin(inner, false)) return {0, friendly(e)};
      if (Error e = serverTimeout(inner, *h.db, timeout)) {
        (void)h->Rollback(outer);  // the time-out's error is the one to report
        return {0, friendly(e)};
      }
      auto n = h->Exec(inner, bound.Text, bound.Args);
      if (!n) {
        (void)h->Rollback(outer);  // the statement's error is the one to report
        return {0, friendly(n.error())};
      }
      if (*n > cap) {
        Error rb = h->Rollback(outer);
        if (Is(rb, ErrRollbackIncomplete)) {
          return {
              *n,
              Errorf("la sentencia ha tocado %d filas, más de las %d permitidas, y no se ha podido deshacer: "
                     "la tabla no admite transacciones y el cambio se ha quedado",
                     *n, cap)};
        }
        if (rb) {
          return {
              *n,
              Errorf("la sentencia tocaría %d filas, más de las %d permitidas, y deshacerla ha fallado: %v",
                     *n, cap, friendly(rb))};
        }
        return {*n,
                Errorf("la sentencia tocaría %d filas, más de las %d permitidas: se ha deshecho", *n, cap)};
      }
      if (Error e = h->Commit(inner)) {
        (void)h->Rollback(outer);  // the commit's error is the one to report
        return {0, friendly(e)};
      }
      return {*n, {}};
    }();
    cancel_inner();
  }
  cancel_outer();
  return out;
}

}  // namespace tarnel::data
