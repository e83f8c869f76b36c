// The MySQL and MariaDB client, over MariaDB Connector/C: its non-blocking
// calls are driven here so that every wait watches the context; statements
// are prepared and their parameters bound (the binary protocol), rows are
// read one at a time, and a query that outlives its context is killed on the
// server. The server can never make the client send a local file (LOCAL
// INFILE is off) and a call never carries several statements.
#include <mysql.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/strutil.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/data/sql_driver.hpp"
#include "internal/data/sql_libs.hpp"

namespace tarnel::data::driver {

#ifndef _WIN32
namespace {

#define TARNEL_MY_CALLS(X)        \
  X(mysql_close)                  \
  X(mysql_errno)                  \
  X(mysql_error)                  \
  X(mysql_fetch_fields)           \
  X(mysql_fetch_row)              \
  X(mysql_free_result)            \
  X(mysql_get_socket)             \
  X(mysql_get_timeout_value_ms)   \
  X(mysql_init)                   \
  X(mysql_library_init)           \
  X(mysql_num_fields)             \
  X(mysql_optionsv)               \
  X(mysql_ping_cont)              \
  X(mysql_ping_start)             \
  X(mysql_real_connect)           \
  X(mysql_real_connect_cont)      \
  X(mysql_real_connect_start)     \
  X(mysql_real_query)             \
  X(mysql_real_query_cont)        \
  X(mysql_real_query_start)       \
  X(mysql_sqlstate)               \
  X(mysql_ssl_set)                \
  X(mysql_stmt_affected_rows)     \
  X(mysql_stmt_bind_param)        \
  X(mysql_stmt_bind_result)       \
  X(mysql_stmt_close)             \
  X(mysql_stmt_close_cont)        \
  X(mysql_stmt_close_start)       \
  X(mysql_stmt_errno)             \
  X(mysql_stmt_error)             \
  X(mysql_stmt_execute_cont)      \
  X(mysql_stmt_execute_start)     \
  X(mysql_stmt_fetch_column)      \
  X(mysql_stmt_fetch_cont)        \
  X(mysql_stmt_fetch_start)       \
  X(mysql_stmt_free_result_cont)  \
  X(mysql_stmt_free_result_start) \
  X(mysql_stmt_init)              \
  X(mysql_stmt_param_count)       \
  X(mysql_stmt_prepare_cont)      \
  X(mysql_stmt_prepare_start)     \
  X(mysql_stmt_result_metadata)   \
  X(mysql_stmt_sqlstate)          \
  X(mysql_store_result_cont)      \
  X(mysql_store_result_start)     \
  X(mysql_thread_end)             \
  X(mysql_thread_id)              \
  X(mysql_warning_count)

TARNEL_MY_CALLS(TARNEL_LIB_POINTER)

// Empty once the library is loaded, else why it cannot be.
const std::string& loadMY() {
  static const std::string why = loadLibrary({"libmariadb.so.3"}, {TARNEL_MY_CALLS(TARNEL_LIB_CALL)});
  return why;
}

}  // namespace
#endif

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Settings {
  std::string host = "localhost";
  unsigned port = 3306;
  std::string user, password, database;
  bool parse_time = false;
  unsigned connect_s = 10, read_s = 0, write_s = 0;
  std::string tls = "false";
  std::string charset = "utf8mb4";
};

unsigned durationSeconds(std::string_view text, std::string_view key, Error& err) {
  auto d = timeutil::ParseDuration(text);
  if (!d || d->count() < 0) {
    err = Errorf("opción de MySQL no válida «%s=%s»", key, text);
    return 0;
  }
  auto s = std::chrono::duration_cast<seconds>(*d).count();
  return static_cast<unsigned>(s > 0 ? s : (d->count() > 0 ? 1 : 0));
}

// mysql://user:password@host:port/database?key=value&... (as DSN builds it).
tarnel::Result<Settings> parseText(std::string_view text) {
  Settings s;
  if (!text.starts_with("mysql://")) return Fail(NewError("mysql: invalid connection text"));
  text.remove_prefix(8);
  size_t slash = text.find('/');
  std::string_view auth = text.substr(0, slash);
  std::string_view rest = slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1);
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    std::string_view ui = auth.substr(0, at);
    auth = auth.substr(at + 1);
    size_t colon = ui.find(':');
    s.user = unescapeURI(ui.substr(0, colon));
    if (colon != std::string_view::npos) s.password = unescapeURI(ui.substr(colon + 1));
  }
  std::string_view hostport = auth;
  std::string_view port;
  if (hostport.starts_with("[")) {
    size_t close = hostport.find(']');
    s.host = std::string(hostport.substr(1, close - 1));
    if (close + 1 < hostport.size() && hostport[close + 1] == ':') port = hostport.substr(close + 2);
  } else if (size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    s.host = unescapeURI(hostport.substr(0, colon));
    port = hostport.substr(colon + 1);
  } else {
    s.host = unescapeURI(hostport);
  }
  if (!port.empty()) {
    unsigned p = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || p > 65535) return Fail(Errorf("mysql: invalid port %q", port));
      p = p * 10 + static_cast<unsigned>(c - '0');
    }
    if (p == 0 || p > 65535) return Fail(Errorf("mysql: invalid port %q", port));
    s.port = p;
  }
  size_t q = rest.find('?');
  s.database = unescapeURI(rest.substr(0, q));
  std::string_view query = q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1);
  Error err;
  for (const std::string& pair : strutil::Split(query, "&")) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = unescapeURI(std::string_view(pair).substr(0, eq));
    std::string value = eq == std::string::npos ? "" : unescapeURI(std::string_view(pair).substr(eq + 1));
    if (key == "parseTime") {
      s.parse_time = value == "true" || value == "1";
    } else if (key == "timeout") {
      s.connect_s = durationSeconds(value, key, err);
    } else if (key == "readTimeout") {
      s.read_s = durationSeconds(value, key, err);
    } else if (key == "writeTimeout") {
      s.write_s = durationSeconds(value, key, err);
    } else if (key == "tls") {
      if (value != "true" && value != "false" && value != "skip-verify" && value != "preferred") {
        return Fail(Errorf("opción de MySQL no válida «tls=%s»", value));
      }
      s.tls = value;
    } else if (key == "charset") {
      s.charset = std::string(strutil::Trim(value.substr(0, value.find(',')), " "));
    } else {
      return Fail(Errorf("opción de MySQL desconocida «%s»", key));
    }
    if (err) return Fail(err);
  }
  return s;
}

void libraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

void applyOptions(MYSQL* m, const Settings& s, unsigned connect_s, unsigned read_s, unsigned write_s) {
  unsigned int zero = 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &zero);
  unsigned int tcp = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &tcp);
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_s);
  if (read_s) mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &read_s);
  if (write_s) mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &write_s);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, s.charset.c_str());
  if (s.tls != "false") {
    mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
    my_bool enforce = s.tls != "preferred";
    my_bool verify = s.tls == "true";
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }
}

// Asks the server, on a connection of its own, to stop a running query. It
// runs apart because that connection may itself take seconds.
void killQuery(Settings s, unsigned long id) {
  std::thread([s = std::move(s), id] {
    MYSQL* m = mysql_init(nullptr);
    if (!m) return;
    applyOptions(m, s, 5, 5, 5);
    if (mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.password.c_str(), nullptr, s.port, nullptr,
                           0)) {
      std::string q = "KILL QUERY " + std::to_string(id);
      mysql_real_query(m, q.c_str(), q.size());
    }
    mysql_close(m);
    mysql_thread_end();
  }).detach();
}

Error mysqlError(unsigned int code, const char* state, const char* msg) {
  if (code == 0) return NewError(std::string("mysql: ") + (msg && *msg ? msg : "unknown error"));
  return Errorf("Error %d (%s): %s", code, state ? state : "HY000", msg ? msg : "");
}

class MyDB;

// The buffers of one result column.
struct Column {
  enum class Kind { Int, Float, Double, Time, Text, Bytes } kind = Kind::Text;
  bool is_unsigned = false;
  std::vector<char> buf;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
  int64_t i = 0;
  float f = 0;
  double d = 0;
  MYSQL_TIME t{};
};

class MyRows : public Rows {
 public:
  MyRows(MyDB* db, Context ctx, MYSQL_STMT* st, MYSQL_RES* meta, bool parse_time);
  ~MyRows() override { (void)Close(); }  // nothing left to tell at the end
  const std::vector<std::string>& Columns() const override { return names_; }
  bool Next() override;
  Error Scan(std::vector<Scanned>& row) override;
  Error Err() const override { return err_; }
  Error Close() override;

 private:
  MyDB* db_;
  Context ctx_;
  MYSQL_STMT* st_;
  std::vector<std::string> names_;
  std::vector<Column> cols_;
  std::vector<MYSQL_BIND> binds_;
  Error err_;
  bool done_ = false;
  bool has_row_ = false;
};

class MyDB : public DB {
 public:
  explicit MyDB(Settings s) : s_(std::move(s)) {}
  ~MyDB() override { (void)Close(); }  // nothing left to tell at the end

  data::Client Client() const override { return data::Client::MySQL; }

  Error Ping(const Context& ctx) override {
    if (Error e = ready(ctx)) return e;
    int ret = 0;
    if (Error e = drive(
            ctx, [&] { return mysql_ping_start(&ret, m_); },
            [&](int ev) { return mysql_ping_cont(&ret, m_, ev); })) {
      return e;
    }
    return ret ? connError() : Error{};
  }
  Error Begin(const Context& ctx, bool read_only) override {
    return simple(ctx, read_only ? "START TRANSACTION READ ONLY" : "START TRANSACTION READ WRITE");
  }
  Error Commit(const Context& ctx) override { return simple(ctx, "COMMIT"); }
  Error Rollback(const Context& ctx) override {
    if (!m_ || broken_) return {};
    if (Error e = simple(ctx, "ROLLBACK")) return e;
    if (mysql_warning_count(m_) == 0) return {};
    // Warning 1196: some changed tables (without transactions) could not be
    // rolled back.
    if (Error e = simple(ctx, "SHOW WARNINGS")) return e;
    MYSQL_RES* res = nullptr;
    if (Error e = drive(
            ctx, [&] { return mysql_store_result_start(&res, m_); },
            [&](int ev) { return mysql_store_result_cont(&res, m_, ev); })) {
      return e;
    }
    bool incomplete = false;
    if (res) {
      while (MYSQL_ROW row = mysql_fetch_row(res)) {
        if (mysql_num_fields(res) > 1 && row[1] && std::strcmp(row[1], "1196") == 0) incomplete = true;
      }
      mysql_free_result(res);
    }
    return incomplete ? ErrRollbackIncomplete : Error{};
  }

  tarnel::Result<int64_t> Exec(const Context& ctx, std::string_view sql,
                               const std::vector<nlohmann::json>& args) override {
    auto st = prepare(ctx, sql, args);
    if (!st) return Fail(st.error());
    MYSQL_STMT* stmt = *st;
    int64_t affected = static_cast<int64_t>(mysql_stmt_affected_rows(stmt));
    Error err;
    if (MYSQL_RES* meta = mysql_stmt_result_metadata(stmt)) {
      // A write that also returns rows (RETURNING): they are not wanted.
      mysql_free_result(meta);
      my_bool ret = 0;
      err = drive(
          ctx, [&] { return mysql_stmt_free_result_start(&ret, stmt); },
          [&](int ev) { return mysql_stmt_free_result_cont(&ret, stmt, ev); });
    }
    closeStmt(ctx, stmt);
    if (err) return Fail(err);
    return affected;
  }

  tarnel::Result<std::unique_ptr<Rows>> Query(const Context& ctx, std::string_view sql,
                                              const std::vector<nlohmann::json>& args) override {
    auto st = prepare(ctx, sql, args);
    if (!st) return Fail(st.error());
    MYSQL_RES* meta = mysql_stmt_result_metadata(*st);
    if (!meta) {
      closeStmt(ctx, *st);
      return Fail(NewError("mysql: the statement returns no rows"));
    }
    return std::unique_ptr<Rows>(new MyRows(this, ctx, *st, meta, s_.parse_time));
  }

  // The socket is shut first, so that closing never waits on the server.
  Error Close() override {
    if (m_) {
      shutdownSocket();
      mysql_close(m_);
    }
    m_ = nullptr;
    return {};
  }

  // Runs one non-blocking call to its end, waiting on the socket in between.
  // When the context ends first, the server is told to stop and the
  // connection is given up.
  template <typename Start, typename Cont>
  Error drive(const Context& ctx, Start&& start, Cont&& cont) {
    int status = start();
    while (status) {
      std::optional<SteadyTime> until;
      if (status & MYSQL_WAIT_TIMEOUT)
        until = std::chrono::steady_clock::now() + milliseconds(mysql_get_timeout_value_ms(m_));
      Ready r = waitSocket(mysql_get_socket(m_), (status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT)) != 0,
                           (status & MYSQL_WAIT_WRITE) != 0, ctx, until);
      if (r.done || r.err) {
        abandon();
        // The call must still run to its end: with the socket shut it fails
        // at once.
        for (int k = 0; status && k < 1000; ++k) status = cont(status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE));
        return r.err ? r.err : contextError(ctx, "mysql");
      }
      int ev = (r.read ? MYSQL_WAIT_READ : 0) | (r.write ? MYSQL_WAIT_WRITE : 0) |
               (r.timeout ? MYSQL_WAIT_TIMEOUT : 0);
      status = cont(ev);
    }
    return {};
  }

  // Gives up a connection whose command cannot be finished: the running query
  // is killed on the server and the socket shut.
  void abandon() {
    if (broken_ || !m_) return;
    broken_ = NewError("mysql: the connection was given up in the middle of a command");
    if (thread_id_) killQuery(s_, thread_id_);
    shutdownSocket();
  }

  Error broken() const { return broken_; }

  Error stmtError(MYSQL_STMT* st) {
    // A statement the server killed (max_statement_time) leaves its error on
    // the connection rather than on the statement.
    if (mysql_stmt_errno(st) == 0 && m_ && mysql_errno(m_) != 0) return connError();
    return mysqlError(mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st));
  }

 private:
  Error ready(const Context& ctx) {
    if (broken_) return broken_;
    if (ctx.Done()) return contextError(ctx, "mysql");
    if (m_) return {};
    libraryInit();
    m_ = mysql_init(nullptr);
    if (!m_) return NewError("mysql: out of memory");
    mysql_optionsv(m_, MYSQL_OPT_NONBLOCK, 0);
    applyOptions(m_, s_, s_.connect_s, s_.read_s, s_.write_s);
    MYSQL* ret = nullptr;
    const char* db = s_.database.empty() ? nullptr : s_.database.c_str();
    const SteadyTime until = std::chrono::steady_clock::now() + seconds(s_.connect_s ? s_.connect_s : 10);
    int status = mysql_real_connect_start(&ret, m_, s_.host.c_str(), s_.user.c_str(), s_.password.c_str(), db,
                                          s_.port, nullptr, 0);
    while (status) {
      Ready r = waitSocket(mysql_get_socket(m_), (status & MYSQL_WAIT_READ) != 0,
                           (status & MYSQL_WAIT_WRITE) != 0, ctx, until);
      if (r.done || r.timeout || r.err) {
        mysql_close(m_);
        m_ = nullptr;
        if (r.done) return contextError(ctx, "mysql: connecting");
        if (r.err) return r.err;
        return Errorf("mysql: no answer from the server within %d s (i/o timeout)", s_.connect_s);
      }
      int ev = (r.read ? MYSQL_WAIT_READ : 0) | (r.write ? MYSQL_WAIT_WRITE : 0);
      status = mysql_real_connect_cont(&ret, m_, ev);
    }
    if (!ret) {
      Error e = connError();
      mysql_close(m_);
      m_ = nullptr;
      return e;
    }
    thread_id_ = mysql_thread_id(m_);
    return {};
  }

  Error connError() { return mysqlError(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_)); }

  Error simple(const Context& ctx, std::string_view sql) {
    if (Error e = ready(ctx)) return e;
    int ret = 0;
    if (Error e = drive(
            ctx, [&] { return mysql_real_query_start(&ret, m_, sql.data(), sql.size()); },
            [&](int ev) { return mysql_real_query_cont(&ret, m_, ev); })) {
      return e;
    }
    return ret ? connError() : Error{};
  }

  tarnel::Result<MYSQL_STMT*> prepare(const Context& ctx, std::string_view sql,
                                      const std::vector<nlohmann::json>& args) {
    if (Error e = ready(ctx)) return Fail(e);
    MYSQL_STMT* st = mysql_stmt_init(m_);
    if (!st) return Fail(connError());
    int ret = 0;
    Error err = drive(
        ctx, [&] { return mysql_stmt_prepare_start(&ret, st, sql.data(), sql.size()); },
        [&](int ev) { return mysql_stmt_prepare_cont(&ret, st, ev); });
    if (!err && ret) err = stmtError(st);
    if (!err && mysql_stmt_param_count(st) != args.size()) {
      err = Errorf("mysql: the statement has %d placeholders for %d values",
                   static_cast<int>(mysql_stmt_param_count(st)), static_cast<int>(args.size()));
    }
    std::vector<Arg> vals;
    std::vector<MYSQL_BIND> binds(args.size());
    std::vector<signed char> bools(args.size());
    if (!err) {
      vals.reserve(args.size());
      for (const nlohmann::json& v : args) vals.push_back(argOf(v));
      for (size_t k = 0; k < vals.size(); ++k) {
        MYSQL_BIND& b = binds[k];
        Arg& a = vals[k];
        switch (a.kind) {
          case Arg::Kind::Null:
            b.buffer_type = MYSQL_TYPE_NULL;
            break;
          case Arg::Kind::Bool:
            bools[k] = a.b ? 1 : 0;
            b.buffer_type = MYSQL_TYPE_TINY;
            b.buffer = &bools[k];
            break;
          case Arg::Kind::Int:
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &a.i;
            break;
          case Arg::Kind::Float:
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &a.f;
            break;
          case Arg::Kind::Text:
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = a.text.data();
            b.buffer_length = a.text.size();
            break;
        }
      }
      if (!binds.empty() && mysql_stmt_bind_param(st, binds.data())) err = stmtError(st);
    }
    if (!err) {
      err = drive(
          ctx, [&] { return mysql_stmt_execute_start(&ret, st); },
          [&](int ev) { return mysql_stmt_execute_cont(&ret, st, ev); });
      if (!err && ret) err = stmtError(st);
    }
    if (err) {
      closeStmt(ctx, st);
      return Fail(err);
    }
    return st;
  }

 public:
  void closeStmt(const Context& ctx, MYSQL_STMT* st) {
    if (broken_) {
      mysql_stmt_close(st);
      return;
    }
    my_bool ret = 0;
    auto [bounded, cancel] = WithTimeout(ctx.Done() ? Background() : ctx, seconds(5));
    // Closing is the statement's last step: a failure leaves nothing to undo.
    (void)drive(
        bounded, [&] { return mysql_stmt_close_start(&ret, st); },
        [&](int ev) { return mysql_stmt_close_cont(&ret, st, ev); });
    cancel();
  }

 private:
  void shutdownSocket() {
    if (!m_) return;
    auto fd = mysql_get_socket(m_);
#ifdef _WIN32
    ::shutdown(fd, SD_BOTH);
#else
    ::shutdown(fd, SHUT_RDWR);
#endif
  }

  Settings s_;
  MYSQL* m_ = nullptr;
  unsigned long thread_id_ = 0;
  Error broken_;
};

MyRows::MyRows(MyDB* db, Context ctx, MYSQL_STMT* st, MYSQL_RES* meta, bool parse_time)
    : db_(db), ctx_(std::move(ctx)), st_(st) {
  unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  cols_.resize(n);
  binds_.assign(n, MYSQL_BIND{});
  for (unsigned i = 0; i < n; ++i) {
    const MYSQL_FIELD& f = fields[i];
    names_.emplace_back(f.name, f.name_length);
    Column& c = cols_[i];
    MYSQL_BIND& b = binds_[i];
    b.is_null = &c.is_null;
    b.error = &c.error;
    b.length = &c.length;
    switch (f.type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        c.kind = Column::Kind::Int;
        c.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.i;
        b.is_unsigned = c.is_unsigned;
        break;
      case MYSQL_TYPE_FLOAT:
        c.kind = Column::Kind::Float;
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &c.f;
        break;
      case MYSQL_TYPE_DOUBLE:
        c.kind = Column::Kind::Double;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &c.d;
        break;
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_NEWDATE:
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
        if (parse_time) {
          c.kind = Column::Kind::Time;
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &c.t;
          break;
        }
        [[fallthrough]];
      default:
        c.kind = f.charsetnr == 63 && f.type != MYSQL_TYPE_NEWDECIMAL && f.type != MYSQL_TYPE_DECIMAL
                     ? Column::Kind::Bytes
                     : Column::Kind::Text;
        c.buf.resize(256);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = c.buf.data();
        b.buffer_length = c.buf.size();
        break;
    }
  }
  mysql_free_result(meta);
  if (n && mysql_stmt_bind_result(st_, binds_.data())) err_ = db_->stmtError(st_), done_ = true;
}

bool MyRows::Next() {
  has_row_ = false;
  if (done_) return false;
  int ret = 0;
  if (Error e = db_->drive(
          ctx_, [&] { return mysql_stmt_fetch_start(&ret, st_); },
          [&](int ev) { return mysql_stmt_fetch_cont(&ret, st_, ev); })) {
    err_ = e;
    done_ = true;
    return false;
  }
  if (ret == MYSQL_NO_DATA) {
    done_ = true;
    return false;
  }
  if (ret == 1) {
    err_ = db_->stmtError(st_);
    done_ = true;
    return false;
  }
  if (ret == MYSQL_DATA_TRUNCATED) {
    bool rebind = false;
    for (size_t i = 0; i < cols_.size(); ++i) {
      Column& c = cols_[i];
      if (!c.error || c.buf.empty() || c.length <= c.buf.size()) continue;
      c.buf.resize(c.length);
      binds_[i].buffer = c.buf.data();
      binds_[i].buffer_length = c.buf.size();
      if (mysql_stmt_fetch_column(st_, &binds_[i], static_cast<unsigned>(i), 0)) {
        err_ = db_->stmtError(st_);
        done_ = true;
        return false;
      }
      rebind = true;
    }
    if (rebind) mysql_stmt_bind_result(st_, binds_.data());
  }
  has_row_ = true;
  return true;
}

Error MyRows::Scan(std::vector<Scanned>& row) {
  if (!has_row_) return NewError("sql: no row to scan");
  row.resize(cols_.size());
  for (size_t i = 0; i < cols_.size(); ++i) {
    const Column& c = cols_[i];
    if (c.is_null) {
      row[i] = std::monostate{};
      continue;
    }
    switch (c.kind) {
      case Column::Kind::Int:
        if (c.is_unsigned && static_cast<uint64_t>(c.i) > static_cast<uint64_t>(INT64_MAX)) {
          row[i] = std::to_string(static_cast<uint64_t>(c.i));
        } else {
          row[i] = c.i;
        }
        break;
      case Column::Kind::Float:
        row[i] = c.f;
        break;
      case Column::Kind::Double:
        row[i] = c.d;
        break;
      case Column::Kind::Time: {
        const MYSQL_TIME& t = c.t;
        if (t.year == 0 && t.month == 0 && t.day == 0) {
          row[i] = DateTime{timeutil::DaysFromCivil(1, 1, 1) * 86400, 0};  // the zero date
        } else if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31) {
          char text[32];
          std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour,
                        t.minute, t.second);
          row[i] = std::string(text);
        } else {
          int64_t days = timeutil::DaysFromCivil(t.year, t.month, t.day);
          row[i] = DateTime{days * 86400 + t.hour * 3600 + t.minute * 60 + t.second, 0};
        }
        break;
      }
      case Column::Kind::Text:
        row[i] = std::string(c.buf.data(), std::min<size_t>(c.length, c.buf.size()));
        break;
      case Column::Kind::Bytes:
        row[i] = Bytes{std::string(c.buf.data(), std::min<size_t>(c.length, c.buf.size()))};
        break;
    }
  }
  return {};
}

Error MyRows::Close() {
  if (!st_) return {};
  // Rows left unread would have to be read to the end before the connection
  // serves another command: the query is stopped and the connection given up.
  if (!done_) db_->abandon();
  done_ = true;
  db_->closeStmt(ctx_, st_);
  st_ = nullptr;
  return {};
}

}  // namespace

tarnel::Result<std::unique_ptr<DB>> openMySQL(std::string_view text) {
#ifndef _WIN32
  if (const std::string& why = loadMY(); !why.empty()) return Fail(NewError("mysql: " + why));
#endif
  auto s = parseText(text);
  if (!s) return Fail(s.error());
  return std::unique_ptr<DB>(new MyDB(std::move(*s)));
}

}  // namespace tarnel::data::driver
