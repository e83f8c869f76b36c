// The SQL Server client, through ODBC (FreeTDS's driver here, the system's
// driver on Windows). Texts cross as UTF-16, parameters are bound with
// SQLBindParameter, and a statement is cancelled with SQLCancel when its
// context ends.
#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/strutil.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/data/sql_driver.hpp"
#include "internal/data/sql_libs.hpp"

namespace tarnel::data::driver {

#ifndef _WIN32
namespace {

// Implements the DB and Rows interfaces on top of ODBC handles. openODBC returns an ODBCDB that
// connects only when first used: Ping, Begin, Exec and Query all pass through ready(). A Statement
// binds and executes one SQL text; Exec drops it after reading the row count, while Query hands it
// to an ODBCRows that fetches and converts the columns. A Canceller surrounds the execute and
// fetch calls so that the context can interrupt them. Rows must be closed before their DB, because
// disconnecting also frees the statement handles.
#define TARNEL_ODBC_CALLS(X) \
  X(SQLAllocHandle)          \
  X(SQLBindParameter)        \
  X(SQLCancel)               \
  X(SQLCloseCursor)          \
  X(SQLDescribeColW)         \
  X(SQLDisconnect)           \
  X(SQLDriverConnectW)       \
  X(SQLEndTran)              \
  X(SQLExecute)              \
  X(SQLFetch)                \
  X(SQLFreeHandle)           \
  X(SQLGetData)              \
  X(SQLGetDiagRecW)          \
  X(SQLNumResultCols)        \
  X(SQLPrepareW)             \
  X(SQLRowCount)             \
  X(SQLSetConnectAttrW)      \
  X(SQLSetEnvAttr)           \
  X(SQLSetStmtAttrW)

// The same list feeds this expansion and the loader's table, so a function added to it reaches
// both.
TARNEL_ODBC_CALLS(TARNEL_LIB_POINTER)

// Empty once the library is loaded, else why it cannot be.
const std::string& loadODBC() {
  // A static local is initialised once, even with several threads, so a failed load is also
  // remembered for the life of the process.
  static const std::string why = loadLibrary({"libodbc.so.2"}, {TARNEL_ODBC_CALLS(TARNEL_LIB_CALL)});
  return why;
}

}  // namespace
#endif

namespace {

// The casts between SQLWCHAR and char16_t, and the byte counts divided by 2, rely on this.
static_assert(sizeof(SQLWCHAR) == 2, "ODBC wide characters are UTF-16");

constexpr SQLSMALLINT kTimestampOffset = -155;  // SQL_SS_TIMESTAMPOFFSET

std::u16string toUTF16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = strutil::DecodeRune(s);
    // At least one byte is removed each time, so the loop ends even if the decoder reports a
    // length of 0.
    s.remove_prefix(n ? n : 1);
    // Code points above U+FFFF need a surrogate pair. U+1F600 leaves 0xF600 after the subtraction,
    // which gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (r >= 0x10000) {
      r -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (r >> 10));
      out += static_cast<char16_t>(0xDC00 + (r & 0x3FF));
    } else {
      out += static_cast<char16_t>(r);
    }
  }
  return out;
}

// n counts 16-bit units, not bytes; callers that hold a byte count must halve it first.
std::string fromUTF16(const char16_t* p, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char32_t c = p[i];
    // Only a high surrogate followed by a low one is joined. The i + 1 < n test keeps the look
    // ahead inside the buffer, and a lone surrogate goes on unchanged to AppendRune.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[i + 1] - 0xDC00);
      ++i;
    }
    strutil::AppendRune(out, c);
  }
  return out;
}

// The result points into s, so s must stay alive and unchanged for as long as ODBC may use it; for
// bound parameters that lasts until SQLExecute returns.
SQLWCHAR* W(std::u16string& s) {
  return reinterpret_cast<SQLWCHAR*>(s.data());
}

// SQLCancel from the context's hook, which may run on another thread at any
// time: the handle is only touched while the call it cancels is running.
class Canceller {
 public:
  Canceller(const Context& ctx, SQLHSTMT h) : g_(std::make_shared<Guard>()) {
    g_->h = h;
    // The hook holds its own reference to the guard, so the mutex still exists if the hook runs
    // late. The handle is stored before this registration, so the hook finds it from the start.
    hook_ = ctx.OnDone([g = g_] {
      std::lock_guard lock(g->mu);
      if (g->h) SQLCancel(g->h);
    });
  }
  ~Canceller() {
    {
      // Taking the lock waits for a SQLCancel already under way; a hook that runs later finds null
      // and does nothing. The lock is dropped before Release so that a hook waiting for it can
      // finish.
      std::lock_guard lock(g_->mu);
      g_->h = nullptr;
    }
    hook_.Release();
  }
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;

 private:
  struct Guard {
    std::mutex mu;
    SQLHSTMT h = nullptr;
  };
  std::shared_ptr<Guard> g_;
  DoneHook hook_;
};

// "[SQLSTATE] message" of every diagnostic record of a handle.
Error diag(SQLSMALLINT type, SQLHANDLE h, std::string_view what) {
  std::string text;
  // ODBC numbers its records from 1. At most nine are joined, and the first failed read ends the
  // list.
  for (SQLSMALLINT i = 1; i < 10; ++i) {
    SQLWCHAR state[6] = {};
    SQLWCHAR msg[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    SQLRETURN rc = SQLGetDiagRecW(type, h, i, state, &native, msg, 1024, &len);
    if (!SQL_SUCCEEDED(rc)) break;
    if (!text.empty()) text += "; ";
    // For a message that was cut, len is its full length, so it is limited to the 1023 characters
    // that fit before the terminator.
    text +=
        "[" + fromUTF16(reinterpret_cast<char16_t*>(state), 5) + "] " +
        fromUTF16(reinterpret_cast<char16_t*>(msg), static_cast<size_t>(std::min<SQLSMALLINT>(len, 1023)));
  }
  if (text.empty()) text = "unknown error";
  return NewError("sqlserver: " + std::string(what) + ": " + text);
}

// Whole seconds until the deadline, rounded up, with a cap of 0 meaning no cap. With 2.3 s left
// the result is 3; with 25.3 s left and a cap of 10 it is 10. Without a deadline the cap itself is
// returned.
unsigned secondsLeft(const Context& ctx, unsigned cap) {
  auto d = ctx.Deadline();
  if (!d) return cap;
  auto left =
      std::chrono::duration_cast<std::chrono::seconds>(*d - std::chrono::steady_clock::now()).count() + 1;
  // A deadline already past still gives 1, because ODBC reads a timeout of 0 as no limit.
  if (left < 1) left = 1;
  return static_cast<unsigned>(cap && static_cast<unsigned>(left) > cap ? cap : left);
}

// One statement handle with the buffers of its parameters.
class Statement {
 public:
  // A constructor cannot return the failure, so h_ stays null and run() reports it.
  explicit Statement(SQLHDBC dbc) { SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h_); }
  ~Statement() {
    if (h_) SQLFreeHandle(SQL_HANDLE_STMT, h_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  SQLHSTMT h() const { return h_; }

  // Prepares and runs; a context that ends meanwhile cancels the statement.
  Error run(const Context& ctx, std::string_view sql, const std::vector<nlohmann::json>& args) {
    if (!h_) return NewError("sqlserver: no statement handle");
    // The driver gets the deadline as its own timeout, besides the cancelling hook. Without a
    // deadline the value is 0, which sets no limit.
    SQLSetStmtAttrW(h_, SQL_ATTR_QUERY_TIMEOUT,
                    reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(secondsLeft(ctx, 0))), 0);
    std::u16string text = toUTF16(sql);
    if (!SQL_SUCCEEDED(SQLPrepareW(h_, W(text), static_cast<SQLINTEGER>(text.size())))) {
      return diag(SQL_HANDLE_STMT, h_, "prepare");
    }
    // SQLBindParameter keeps addresses that are read only at SQLExecute. All three vectors get
    // their final size before the first bind, since growing one later would move its elements and
    // leave those addresses dangling.
    args_.clear();
    args_.reserve(args.size());
    for (const nlohmann::json& v : args) args_.push_back(argOf(v));
    texts_.assign(args_.size(), {});
    lens_.assign(args_.size(), 0);
    for (size_t k = 0; k < args_.size(); ++k) {
      Arg& a = args_[k];
      SQLUSMALLINT n = static_cast<SQLUSMALLINT>(k + 1);
      SQLRETURN rc;
      switch (a.kind) {
        case Arg::Kind::Null:
          // The indicator alone marks the NULL, so no value buffer is given; the column size is 1
          // because a size of 0 can be refused.
          lens_[k] = SQL_NULL_DATA;
          rc = SQLBindParameter(h_, n, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 1, 0, nullptr, 0,
                                &lens_[k]);
          break;
        case Arg::Kind::Bool:
          // The flag is copied into a.i, which lives in args_, so that the bound address outlasts
          // this loop.
          a.i = a.b ? 1 : 0;
          rc = SQLBindParameter(h_, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &a.i, 0, nullptr);
          break;
        case Arg::Kind::Int:
          rc = SQLBindParameter(h_, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &a.i, 0, nullptr);
          break;
        case Arg::Kind::Float:
          rc = SQLBindParameter(h_, n, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &a.f, 0, nullptr);
          break;
        case Arg::Kind::Text:
        default:
          texts_[k] = toUTF16(a.text);
          // The length is in bytes while the column size below is in characters: "año" has size 3
          // and length 6. An empty text gets size 1 but length 0, so it arrives as an empty string
          // and not as NULL.
          lens_[k] = static_cast<SQLLEN>(texts_[k].size() * sizeof(char16_t));
          rc = SQLBindParameter(h_, n, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
                                texts_[k].empty() ? 1 : texts_[k].size(), 0, W(texts_[k]), lens_[k],
                                &lens_[k]);
          break;
      }
      if (!SQL_SUCCEEDED(rc)) return diag(SQL_HANDLE_STMT, h_, "bind");
    }
    SQLRETURN rc;
    {
      // The braces end the canceller as soon as the call returns, so no late cancel can touch the
      // handle while its diagnostics are read.
      Canceller canceller(ctx, h_);
      rc = SQLExecute(h_);
    }
    // The context is checked before rc, so a cancelled call reports the context's error and not
    // the driver's. This also holds when the statement finished just as the context ended.
    if (ctx.Done()) return contextError(ctx, "sqlserver");
    // ODBC 3 returns SQL_NO_DATA for an UPDATE or DELETE that matches no rows, which is a success
    // here.
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) return diag(SQL_HANDLE_STMT, h_, "execute");
    return {};
  }

 private:
  SQLHSTMT h_ = nullptr;
  // These three hold the memory bound to h_. The destructor's body frees the handle before the
  // members are destroyed, so ODBC never keeps addresses of freed buffers.
  std::vector<Arg> args_;
  std::vector<std::u16string> texts_;
  std::vector<SQLLEN> lens_;
};

class ODBCRows : public Rows {
 public:
  // Names and types are read once, before any fetch, and Scan picks its conversion from them. If
  // the statement gives no result set, n stays 0 and there are no columns.
  ODBCRows(std::unique_ptr<Statement> st, Context ctx) : st_(std::move(st)), ctx_(std::move(ctx)) {
    SQLSMALLINT n = 0;
    SQLNumResultCols(st_->h(), &n);
    for (SQLSMALLINT i = 1; i <= n; ++i) {
      SQLWCHAR name[256] = {};
      SQLSMALLINT len = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      SQLDescribeColW(st_->h(), static_cast<SQLUSMALLINT>(i), name, 256, &len, &type, &size, &digits,
                      &nullable);
      names_.push_back(
          fromUTF16(reinterpret_cast<char16_t*>(name), static_cast<size_t>(std::min<SQLSMALLINT>(len, 255))));
      types_.push_back(type);
    }
  }
  const std::vector<std::string>& Columns() const override { return names_; }
  bool Next() override {
    // The end and any error are final: once done_ is set, no further fetch is tried and Err()
    // keeps its value.
    if (done_) return false;
    SQLHSTMT h = st_->h();
    SQLRETURN rc;
    {
      Canceller canceller(ctx_, h);
      rc = SQLFetch(h);
    }
    if (ctx_.Done()) {
      err_ = contextError(ctx_, "sqlserver");
      done_ = true;
      return false;
    }
    if (rc == SQL_NO_DATA) {
      done_ = true;
      return false;
    }
    if (!SQL_SUCCEEDED(rc)) {
      err_ = diag(SQL_HANDLE_STMT, h, "fetch");
      done_ = true;
      return false;
    }
    return true;
  }
  // Needs a row from a successful Next, and should run once per row because SQLGetData hands out
  // each value only once. Columns are read from left to right, the order every ODBC driver
  // accepts. An error midway leaves the row partly filled.
  Error Scan(std::vector<Scanned>& row) override {
    row.resize(names_.size());
    SQLHSTMT h = st_->h();
    for (size_t i = 0; i < names_.size(); ++i) {
      SQLUSMALLINT col = static_cast<SQLUSMALLINT>(i + 1);
      SQLLEN ind = 0;
      SQLRETURN rc;
      switch (types_[i]) {
        case SQL_BIT: {
          unsigned char b = 0;
          rc = SQLGetData(h, col, SQL_C_BIT, &b, sizeof b, &ind);
          if (!SQL_SUCCEEDED(rc)) return diag(SQL_HANDLE_STMT, h, "read");
          row[i] = ind == SQL_NULL_DATA ? Scanned{} : Scanned{b != 0};
          continue;
        }
        // The driver widens all the integer types to 64 bits, so one buffer serves the four of
        // them.
        case SQL_TINYINT:
        case SQL_SMALLINT:
        case SQL_INTEGER:
        case SQL_BIGINT: {
          int64_t v = 0;
          rc = SQLGetData(h, col, SQL_C_SBIGINT, &v, sizeof v, &ind);
          if (!SQL_SUCCEEDED(rc)) return diag(SQL_HANDLE_STMT, h, "read");
          row[i] = ind == SQL_NULL_DATA ? Scanned{} : Scanned{v};
          continue;
        }
        // Kept as a float instead of being widened, since 1.1 stored in 32 bits would become
        // 1.10000002 as a double.
        case SQL_REAL: {
          float v = 0;
          rc = SQLGetData(h, col, SQL_C_FLOAT, &v, sizeof v, &ind);
          if (!SQL_SUCCEEDED(rc)) return diag(SQL_HANDLE_STMT, h, "read");
          row[i] = ind == SQL_NULL_DATA ? Scanned{} : Scanned{v};
          continue;
        }
        case SQL_FLOAT:
        case SQL_DOUBLE: {
          double v = 0;
          rc = SQLGetData(h, col, SQL_C_DOUBLE, &v, sizeof v, &ind);
          if (!SQL_SUCCEEDED(rc)) return diag(SQL_HANDLE_STMT, h, "read");
          row[i] = ind == SQL_NULL_DATA ? Scanned{} : Scanned{v};
          continue;
        }
        // A DATE is also requested as a timestamp; ODBC then sets its time fields to zero, so it
        // becomes midnight.
        case SQL_TYPE_DATE:
        case SQL_TYPE_TIMESTAMP: {
          SQL_TIMESTAMP_STRUCT t{};
          rc = SQLGetData(h, col, SQL_C_TYPE_TIMESTAMP, &t, sizeof t, &ind);
          if (!SQL_SUCCEEDED(rc)) return diag(SQL_HANDLE_STMT, h, "read");
          if (ind == SQL_NULL_DATA) {
            row[i] = std::monostate{};
          } else {
            int64_t days = timeutil::DaysFromCivil(t.year, t.month, t.day);
            // Seconds are counted from the day number: day 1 at 03:04:05 gives 86400 + 10800 + 240
            // + 5 = 97445. The fraction field is not carried over.
            row[i] = DateTime{days * 86400 + t.hour * 3600 + t.minute * 60 + t.second, 0};
          }
          continue;
        }
        case SQL_BINARY:
        case SQL_VARBINARY:
        case SQL_LONGVARBINARY: {
          auto bytes = readAll(h, col, SQL_C_BINARY);
          if (!bytes) return bytes.error();
          row[i] = bytes->null ? Scanned{} : Scanned{Bytes{std::move(bytes->data)}};
          continue;
        }
        default: {
          // Decimals, money, texts, datetimeoffset and the rest: as text.
          (void)kTimestampOffset;  // not an error: keeps the constant used on every branch
          auto text = readAll(h, col, SQL_C_WCHAR);
          if (!text) return text.error();
          if (text->null) {
            row[i] = std::monostate{};
          } else {
            row[i] = fromUTF16(reinterpret_cast<const char16_t*>(text->data.data()), text->data.size() / 2);
          }
          continue;
        }
      }
    }
    return {};
  }
  Error Err() const override { return err_; }
  Error Close() override {
    // A second call finds st_ empty and does nothing; done_ keeps Next away from the freed
    // statement.
    if (st_) SQLCloseCursor(st_->h());
    st_.reset();
    done_ = true;
    return {};
  }

 private:
  struct Chunk {
    std::string data;
    bool null = false;
  };
  // A value of any length, read in parts.
  static tarnel::Result<Chunk> readAll(SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT ctype) {
    Chunk out;
    std::vector<char> buf(4096);
    for (;;) {
      SQLLEN ind = 0;
      SQLRETURN rc = SQLGetData(h, col, ctype, buf.data(), static_cast<SQLLEN>(buf.size()), &ind);
      // Every part was already delivered by the earlier calls.
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) return Fail(diag(SQL_HANDLE_STMT, h, "read"));
      if (ind == SQL_NULL_DATA) {
        out.null = true;
        return out;
      }
      // Each part of wide text ends with a two-byte terminator that must not be copied, so 4094 of
      // the 4096 bytes hold text. Binary parts have none and use the whole buffer.
      size_t room = buf.size() - (ctype == SQL_C_WCHAR ? 2 : 0);
      // ind tells the bytes that were left before this call, or SQL_NO_TOTAL when the driver does
      // not know. A text of 10000 bytes reports 10000, 5906 and 1812, and so yields parts of 4094,
      // 4094 and 1812.
      size_t got = (ind == SQL_NO_TOTAL || static_cast<size_t>(ind) > room) ? room : static_cast<size_t>(ind);
      out.data.append(buf.data(), got);
      // SQL_SUCCESS marks the last part; a part that was cut returns SQL_SUCCESS_WITH_INFO, and
      // the loop reads on.
      if (rc == SQL_SUCCESS) break;
    }
    return out;
  }

  std::unique_ptr<Statement> st_;
  Context ctx_;
  std::vector<std::string> names_;
  std::vector<SQLSMALLINT> types_;
  Error err_;
  bool done_ = false;
};

class ODBCDB : public DB {
 public:
  explicit ODBCDB(std::string text) : text_(std::move(text)) {}
  ~ODBCDB() override { (void)Close(); }  // nothing left to tell at the end

  data::Client Client() const override { return data::Client::SQLServer; }

  Error Ping(const Context& ctx) override { return ready(ctx); }
  Error Begin(const Context& ctx, bool) override {
    if (Error e = ready(ctx)) return e;
    // ODBC has no call to begin a transaction: with autocommit off, the next statement opens one.
    if (!SQL_SUCCEEDED(SQLSetConnectAttrW(
            dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), SQL_IS_UINTEGER))) {
      return diag(SQL_HANDLE_DBC, dbc_, "begin");
    }
    in_tx_ = true;
    return {};
  }
  Error Commit(const Context& ctx) override { return end(ctx, SQL_COMMIT); }
  Error Rollback(const Context& ctx) override {
    // With no transaction open this succeeds without contacting the server, so a rollback after a
    // commit is harmless.
    if (!dbc_ || !in_tx_) return {};
    return end(ctx, SQL_ROLLBACK);
  }
  tarnel::Result<int64_t> Exec(const Context& ctx, std::string_view sql,
                               const std::vector<nlohmann::json>& args) override {
    if (Error e = ready(ctx)) return Fail(e);
    Statement st(dbc_);
    if (Error e = st.run(ctx, sql, args)) return Fail(e);
    SQLLEN n = 0;
    // The driver gives -1 when it does not know the count, and that value is passed on as it is.
    SQLRowCount(st.h(), &n);
    return static_cast<int64_t>(n);
  }
  tarnel::Result<std::unique_ptr<Rows>> Query(const Context& ctx, std::string_view sql,
                                              const std::vector<nlohmann::json>& args) override {
    if (Error e = ready(ctx)) return Fail(e);
    auto st = std::make_unique<Statement>(dbc_);
    if (Error e = st->run(ctx, sql, args)) return Fail(e);
    // The rows take over the statement and keep a copy of the context, which goes on governing
    // every later fetch.
    return std::unique_ptr<Rows>(new ODBCRows(std::move(st), ctx));
  }
  Error Close() override {
    // ODBC demands this order: disconnect, free the connection, then free the environment. The
    // handles are set to null so that the destructor can call Close again after an explicit one.
    if (dbc_) {
      if (connected_) SQLDisconnect(dbc_);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    }
    if (env_) SQLFreeHandle(SQL_HANDLE_ENV, env_);
    dbc_ = nullptr;
    env_ = nullptr;
    connected_ = false;
    return {};
  }

 private:
  // Opens the connection on first use and afterwards only checks the context. Handles made by a
  // failed attempt are kept, so the next call tries again with them.
  Error ready(const Context& ctx) {
    if (ctx.Done()) return contextError(ctx, "sqlserver");
    if (connected_) return {};
    if (!env_) {
      if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_))) {
        return NewError("sqlserver: the ODBC environment could not be made");
      }
      // The version must be set before a connection handle can be allocated from this environment.
      SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    }
    if (!dbc_ && !SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_))) {
      return diag(SQL_HANDLE_ENV, env_, "connect");
    }
    // Connecting gives up after 10 seconds, sooner when the context ends.
    SQLULEN login = secondsLeft(ctx, 10);
    // No canceller covers the connecting, so these timeouts are what bounds it, and they must be
    // set before SQLDriverConnectW.
    SQLSetConnectAttrW(dbc_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(login), SQL_IS_UINTEGER);
    SQLSetConnectAttrW(dbc_, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(login),
                       SQL_IS_UINTEGER);
    std::u16string text = toUTF16(text_);
    // SQL_DRIVER_NOPROMPT makes an incomplete connection text fail instead of opening a dialog.
    SQLRETURN rc = SQLDriverConnectW(dbc_, nullptr, W(text), static_cast<SQLSMALLINT>(text.size()), nullptr,
                                     0, nullptr, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
      if (ctx.Done()) return contextError(ctx, "sqlserver: connecting");
      return diag(SQL_HANDLE_DBC, dbc_, "connect");
    }
    connected_ = true;
    return {};
  }

  // Needs a context that is still live: with an ended one ready() returns first, SQLEndTran is not
  // reached and in_tx_ stays set.
  Error end(const Context& ctx, SQLSMALLINT how) {
    if (Error e = ready(ctx)) return e;
    SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc_, how);
    in_tx_ = false;
    // Autocommit returns whether or not the transaction ended well, so later statements outside
    // Begin commit on their own.
    SQLSetConnectAttrW(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                       SQL_IS_UINTEGER);
    if (!SQL_SUCCEEDED(rc)) return diag(SQL_HANDLE_DBC, dbc_, how == SQL_COMMIT ? "commit" : "rollback");
    return {};
  }

  std::string text_;
  SQLHENV env_ = nullptr;
  SQLHDBC dbc_ = nullptr;
  // Separate from dbc_, because that handle can exist after a failed attempt, and only a live
  // connection may be disconnected.
  bool connected_ = false;
  bool in_tx_ = false;
};

}  // namespace

// Success means only that the library is loaded and the text stored; a wrong server or password
// shows up at the first call that connects.
tarnel::Result<std::unique_ptr<DB>> openODBC(std::string_view text) {
#ifndef _WIN32
  if (const std::string& why = loadODBC(); !why.empty()) return Fail(NewError("odbc: " + why));
#endif
  return std::unique_ptr<DB>(new ODBCDB(std::string(text)));
}

}  // namespace tarnel::data::driver
