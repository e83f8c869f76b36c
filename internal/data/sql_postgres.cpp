// The PostgreSQL client, over libpq: non-blocking connection set-up and
// result reading watched by the context, rows read one at a time (nothing
// beyond the row cap is held), and a cancel request when the context ends.
//
// A read without parameters is carried out as COPY (statement) TO STDOUT,
// as psql's \copy does: its rows arrive in the same text forms as the rows
// of a query, but libpq hands each over as its line of text, where in
// single-row mode it makes a whole result (column descriptions and all) for
// every row, which cost more than the rest of the read. Parameters cannot be
// bound in a COPY, so a read with them goes row by row as a query.
#include <libpq-fe.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/strutil.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/data/guard.hpp"
#include "internal/data/sql_driver.hpp"
#include "internal/data/sql_libs.hpp"

namespace tarnel::data::driver {

#ifndef _WIN32
namespace {

#define TARNEL_PQ_CALLS(X)  \
  X(PQcancel)               \
  X(PQclear)                \
  X(PQcmdStatus)            \
  X(PQcmdTuples)            \
  X(PQconnectPoll)          \
  X(PQconnectStartParams)   \
  X(PQconndefaults)         \
  X(PQconninfoFree)         \
  X(PQconninfoParse)        \
  X(PQconsumeInput)         \
  X(PQerrorMessage)         \
  X(PQfinish)               \
  X(PQfname)                \
  X(PQfreeCancel)           \
  X(PQfreemem)              \
  X(PQftype)                \
  X(PQgetCancel)            \
  X(PQgetCopyData)          \
  X(PQgetResult)            \
  X(PQgetisnull)            \
  X(PQgetlength)            \
  X(PQgetvalue)             \
  X(PQisBusy)               \
  X(PQnfields)              \
  X(PQnparams)              \
  X(PQresultErrorField)     \
  X(PQresultErrorMessage)   \
  X(PQresultStatus)         \
  X(PQsendDescribePrepared) \
  X(PQsendPrepare)          \
  X(PQsendQuery)            \
  X(PQsendQueryParams)      \
  X(PQserverVersion)        \
  X(PQsetSingleRowMode)     \
  X(PQsocket)               \
  X(PQstatus)

TARNEL_PQ_CALLS(TARNEL_LIB_POINTER)

// Empty once the library is loaded, else why it cannot be.
const std::string& loadPQ() {
  static const std::string why = loadLibrary({"libpq.so.5"}, {TARNEL_PQ_CALLS(TARNEL_LIB_CALL)});
  return why;
}

}  // namespace
#endif

namespace {

// Type identifiers of the built-in types (pg_type.oid).
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701, kDate = 1082, kTimestamp = 1114, kTimestampTZ = 1184;

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "2024-02-29", "2024-02-29 10:11:12[.123456]" and, with a zone,
// "...+01", "...-03:30". Anything else (infinity, BC dates) stays text.
bool parseDateTime(std::string_view s, bool date_only, bool zoned, DateTime& out) {
  int y, mo, d, h = 0, mi = 0, se = 0;
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d)) {
    return false;
  }
  size_t i = 10;
  if (!date_only) {
    if (s.size() < 19 || s[10] != ' ' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
        s[16] != ':' || !digits(s, 17, 2, se)) {
      return false;
    }
    i = 19;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    }
  }
  int offset = 0;
  if (zoned) {
    if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
    int sign = s[i] == '-' ? -1 : 1, oh = 0, om = 0;
    if (!digits(s, i + 1, 2, oh)) return false;
    i += 3;
    if (i < s.size() && s[i] == ':') {
      if (!digits(s, i + 1, 2, om)) return false;
      i += 3;
      if (i < s.size() && s[i] == ':') i += 3;  // seconds of an old local mean time
    }
    offset = sign * (oh * 60 + om);
  }
  if (i != s.size()) return false;
  int64_t days = timeutil::DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  out.UnixSeconds = days * 86400 + h * 3600 + mi * 60 + se - static_cast<int64_t>(offset) * 60;
  out.OffsetMinutes = offset;
  return true;
}

std::string unhexBytea(std::string_view s) {
  if (!s.starts_with("\\x")) return std::string(s);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  std::string out;
  out.reserve((s.size() - 2) / 2);
  for (size_t i = 2; i + 1 < s.size(); i += 2) out += static_cast<char>(hex(s[i]) * 16 + hex(s[i + 1]));
  return out;
}

// The text of a number, read as strtoll and strtod read it (from_chars is
// several times quicker and rounds the same); what it cannot read, strtod's
// own rules decide.
template <typename T>
T number(std::string_view s) {
  T out{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec == std::errc() && end == s.data() + s.size()) return out;
  const std::string text(s);
  if constexpr (std::is_same_v<T, int64_t>) {
    return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
  } else if constexpr (std::is_same_v<T, float>) {
    return std::strtof(text.c_str(), nullptr);
  } else {
    return std::strtod(text.c_str(), nullptr);
  }
}

// One value in its text form, as a query's result and COPY both give it.
Scanned convert(Oid type, std::string_view s) {
  switch (type) {
    case kBool:
      return s == "t";
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
      return number<int64_t>(s);
    case kFloat4:
      return number<float>(s);
    case kFloat8:
      return number<double>(s);
    case kDate:
    case kTimestamp:
    case kTimestampTZ: {
      DateTime t;
      if (parseDateTime(s, type == kDate, type == kTimestampTZ, t)) return t;
      return std::string(s);
    }
    case kBytea:
      return Bytes{unhexBytea(s)};
    default:
      return std::string(s);
  }
}

// convert into out, a text into the buffer out holds (plainInto gives it
// one back after each row).
void convertInto(Oid type, std::string_view s, Scanned& out) {
  if (auto* held = std::get_if<std::string>(&out)) {
    switch (type) {
      case kBool:
      case kInt2:
      case kInt4:
      case kInt8:
      case kOid:
      case kFloat4:
      case kFloat8:
      case kDate:
      case kTimestamp:
      case kTimestampTZ:
      case kBytea:
        break;
      default:
        held->assign(s);
        return;
    }
  }
  out = convert(type, s);
}

// The fields of one row of COPY's text form, cut in place: separated by
// tabs, \N for null, and the backslash escapes COPY writes (\b \f \n \r
// \t \v, and a backslash before a backslash or a tab), read with the octal
// and hex forms COPY's reader takes too. A field without a backslash stays
// as it is; an escaped one is written where it began, shorter. False when
// the row does not hold `columns` fields.
struct Field {
  const char* at = nullptr;  // nullptr for null
  size_t len = 0;
};

// Unescapes [from, to) onto itself; the new end.
char* unescapeCopy(char* from, const char* to) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  char* w = from;
  for (const char* in = from; in < to;) {
    char c = *in++;
    if (c != '\\' || in == to) {
      *w++ = c;
      continue;
    }
    c = *in++;
    switch (c) {
      case 'b':
        *w++ = '\b';
        break;
      case 'f':
        *w++ = '\f';
        break;
      case 'n':
        *w++ = '\n';
        break;
      case 'r':
        *w++ = '\r';
        break;
      case 't':
        *w++ = '\t';
        break;
      case 'v':
        *w++ = '\v';
        break;
      case 'x':
        if (in < to && hex(*in) >= 0) {
          int v = hex(*in++);
          if (in < to && hex(*in) >= 0) v = v * 16 + hex(*in++);
          *w++ = static_cast<char>(v);
        } else {
          *w++ = 'x';
        }
        break;
      default:
        if (c >= '0' && c <= '7') {
          int v = c - '0';
          for (int k = 0; k < 2 && in < to && *in >= '0' && *in <= '7'; ++k) v = v * 8 + (*in++ - '0');
          *w++ = static_cast<char>(v);
        } else {
          *w++ = c;
        }
    }
  }
  return w;
}

bool copyFields(char* row, size_t len, size_t columns, std::vector<Field>& out) {
  out.clear();
  if (len > 0 && row[len - 1] == '\n') --len;
  if (columns == 0) return len == 0;
  char* const end = row + len;
  // Most rows hold no backslash at all: their fields need no second look.
  const bool escapes = std::memchr(row, '\\', len) != nullptr;
  // A tab inside a field is always escaped, so every tab ends one.
  for (char* at = row;;) {
    char* tab = static_cast<char*>(std::memchr(at, '\t', static_cast<size_t>(end - at)));
    char* stop = tab ? tab : end;
    const size_t n = static_cast<size_t>(stop - at);
    if (!escapes) {
      out.push_back(Field{at, n});
    } else if (n == 2 && at[0] == '\\' && at[1] == 'N') {
      out.push_back(Field{});
    } else if (std::memchr(at, '\\', n)) {
      out.push_back(Field{at, static_cast<size_t>(unescapeCopy(at, stop) - at)});
    } else {
      out.push_back(Field{at, n});
    }
    if (!tab) break;
    at = tab + 1;
  }
  return out.size() == columns;
}

// The statement as a COPY to standard output, or nothing when its text does
// not stay whole inside the brackets COPY puts around it: every bracket
// closed within it (read by PostgreSQL's rules, so none hides in a text or
// comment), and no ";" but those that end it, which are left out. The line
// break keeps a closing line comment from taking the bracket with it.
std::optional<std::string> copyStatement(std::string_view sql) {
  Lexed lx = lexSQL(sql, Dialect::PostgreSQL);
  if (!lx.problem.empty()) return std::nullopt;
  int depth = 0;
  size_t end = 0;
  bool ended = false;  // a ";" came
  for (const Token& t : lx.tokens) {
    if (!significant(t)) continue;
    if (t.kind == Tok::Punct && t.raw == ";") {
      ended = true;
      continue;
    }
    if (ended) return std::nullopt;
    if (t.kind == Tok::Punct && t.raw == "(") ++depth;
    if (t.kind == Tok::Punct && t.raw == ")" && --depth < 0) return std::nullopt;
    end = static_cast<size_t>(t.raw.data() + t.raw.size() - sql.data());
  }
  if (depth != 0 || end == 0) return std::nullopt;
  std::string out = "COPY (";
  out.append(sql.substr(0, end));
  out += "\n) TO STDOUT";
  return out;
}

Error resultError(const PGresult* r) {
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (!primary) return NewError(std::string(strutil::TrimSpace(PQresultErrorMessage(r))));
  std::string text = std::string(severity ? severity : "ERROR") + ": " + primary;
  if (state) text += std::string(" (SQLSTATE ") + state + ")";
  return NewError(text);
}

class PGDB;

class PGRows : public Rows {
 public:
  PGRows(PGDB* db, Context ctx, PGresult* first);
  ~PGRows() override { (void)Close(); }  // nothing left to tell at the end
  const std::vector<std::string>& Columns() const override { return columns_; }
  bool Next() override;
  Error Scan(std::vector<Scanned>& row) override {
    if (!current_) return NewError("sql: no row to scan");
    row.resize(columns_.size());
    for (int i = 0; i < static_cast<int>(columns_.size()); ++i) {
      if (PQgetisnull(current_, 0, i)) {
        row[i] = std::monostate{};
      } else {
        convertInto(
            types_[i],
            std::string_view(PQgetvalue(current_, 0, i), static_cast<size_t>(PQgetlength(current_, 0, i))),
            row[i]);
      }
    }
    return {};
  }
  Error Err() const override { return err_; }
  Error Close() override;

 private:
  void finish();
  PGDB* db_;
  Context ctx_;
  PGresult* pending_ = nullptr;
  PGresult* current_ = nullptr;
  std::vector<std::string> columns_;
  std::vector<Oid> types_;
  Error err_;
  bool done_ = false;
};

// The rows of a COPY (statement) TO STDOUT: the columns as the statement's
// description gave them, each row as its line of text.
class PGCopyRows : public Rows {
 public:
  PGCopyRows(PGDB* db, Context ctx, std::vector<std::string> columns, std::vector<Oid> types)
      : db_(db), ctx_(std::move(ctx)), columns_(std::move(columns)), types_(std::move(types)) {}
  ~PGCopyRows() override { (void)Close(); }  // nothing left to tell at the end
  const std::vector<std::string>& Columns() const override { return columns_; }
  bool Next() override;
  Error Scan(std::vector<Scanned>& row) override {
    if (!line_) return NewError("sql: no row to scan");
    if (!copyFields(line_, line_len_, columns_.size(), fields_)) {
      return NewError("postgres: a row of the copy does not have its columns");
    }
    row.resize(columns_.size());
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (!fields_[i].at) {
        row[i] = std::monostate{};
      } else {
        convertInto(types_[i], std::string_view(fields_[i].at, fields_[i].len), row[i]);
      }
    }
    return {};
  }
  Error Err() const override { return err_; }
  Error Close() override;

 private:
  void release() {
    if (line_) PQfreemem(line_);
    line_ = nullptr;
  }
  PGDB* db_;
  Context ctx_;
  std::vector<std::string> columns_;
  std::vector<Oid> types_;
  std::vector<Field> fields_;
  char* line_ = nullptr;
  size_t line_len_ = 0;
  Error err_;
  bool done_ = false;
};

class PGDB : public DB {
 public:
  explicit PGDB(std::string text) : text_(std::move(text)) {}
  ~PGDB() override { (void)Close(); }  // nothing left to tell at the end

  data::Client Client() const override { return data::Client::PostgreSQL; }

  Error Ping(const Context& ctx) override {
    if (Error e = ready(ctx)) return e;
    if (!PQsendQuery(conn_, "")) return connError();
    return drain(ctx, nullptr);
  }
  Error Begin(const Context& ctx, bool read_only) override {
    return run(ctx, read_only ? "BEGIN READ ONLY" : "BEGIN READ WRITE");
  }
  Error Commit(const Context& ctx) override {
    if (Error e = ready(ctx)) return e;
    if (!send("COMMIT", {}, false)) return connError();
    std::string status;
    if (Error e = drain(ctx, nullptr, &status)) return e;
    // COMMIT of a transaction that had failed answers ROLLBACK.
    if (status == "ROLLBACK") return NewError("the transaction was rolled back by the server");
    return {};
  }
  Error Rollback(const Context& ctx) override {
    if (!conn_ || broken_) return {};
    return run(ctx, "ROLLBACK");
  }
  tarnel::Result<int64_t> Exec(const Context& ctx, std::string_view sql,
                               const std::vector<nlohmann::json>& args) override {
    if (Error e = ready(ctx)) return Fail(e);
    if (!send(sql, args, false)) return Fail(connError());
    int64_t affected = 0;
    if (Error e = drain(ctx, &affected)) return Fail(e);
    return affected;
  }
  tarnel::Result<std::unique_ptr<Rows>> Query(const Context& ctx, std::string_view sql,
                                              const std::vector<nlohmann::json>& args) override {
    if (Error e = ready(ctx)) return Fail(e);
    // COPY of a statement came with PostgreSQL 8.2; servers that speak the
    // protocol while reporting an older version (Redshift says 8.0) may
    // lack it.
    if (args.empty() && PQserverVersion(conn_) >= 80200) {
      if (std::optional<std::string> copy = copyStatement(sql)) {
        auto described = describe(ctx, sql);
        if (!described) return Fail(described.error());
        // A "$1" written in the statement itself asks for a parameter: it
        // goes as a query, which reports it.
        if (described->params == 0) return copyOut(ctx, *copy, std::move(*described));
      }
    }
    if (!send(sql, args, true)) return Fail(connError());
    auto first = nextResult(ctx);
    if (!first) return Fail(first.error());
    PGresult* r = *first;
    ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (st != PGRES_SINGLE_TUPLE && st != PGRES_TUPLES_OK) {
      Error e = r ? resultError(r) : NewError("postgres: no result");
      if (r) PQclear(r);
      if (Error d = drain(ctx, nullptr); d && !r) e = d;
      return Fail(e);
    }
    return std::unique_ptr<Rows>(new PGRows(this, ctx, r));
  }
  Error Close() override {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    return {};
  }

  // The next result of the running command (nullptr after the last).
  tarnel::Result<PGresult*> nextResult(const Context& ctx) {
    while (PQisBusy(conn_)) {
      if (Error e = readMore(ctx)) return Fail(e);
    }
    return PQgetResult(conn_);
  }

  // The next row of the COPY under way, as libpq allocated it (freed with
  // PQfreemem), or nullptr after the last; the rest of the command is then
  // read with nextResult.
  tarnel::Result<char*> copyRow(const Context& ctx, size_t& len) {
    for (;;) {
      char* line = nullptr;
      int n = PQgetCopyData(conn_, &line, 1);
      if (n > 0) {
        len = static_cast<size_t>(n);
        return line;
      }
      if (n == -1) return static_cast<char*>(nullptr);
      if (n == -2) return Fail(connError());
      if (Error e = readMore(ctx)) return Fail(e);
    }
  }

  // Stops a command whose rows are no longer wanted (a COPY's, when
  // copying) and reads what is left, so that the connection serves the next
  // command.
  void stopCommand(const Context& ctx, bool copying = false) {
    if (broken_) return;
    if (PGcancel* c = PQgetCancel(conn_)) {
      char buf[256];
      PQcancel(c, buf, sizeof buf);
      PQfreeCancel(c);
    }
    auto [dctx, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
    while (copying) {
      size_t len = 0;
      auto row = copyRow(dctx, len);
      if (!row || !*row) break;
      PQfreemem(*row);
    }
    for (;;) {
      auto r = nextResult(dctx);
      if (!r || !*r) break;
      PQclear(*r);
    }
    cancel();
  }

 private:
  // Waits until more of the server's answer has come and reads it in.
  Error readMore(const Context& ctx) {
    Ready r = waitSocket(PQsocket(conn_), true, false, ctx, std::nullopt);
    if (r.done) {
      abandon();
      return contextError(ctx, "postgres");
    }
    if (r.err) {
      broken_ = r.err;
      return r.err;
    }
    if (!PQconsumeInput(conn_)) return connError();
    return {};
  }

  // Connects at the first call.
  Error ready(const Context& ctx) {
    if (broken_) return broken_;
    if (ctx.Done()) return contextError(ctx, "postgres");
    if (conn_) return {};
    return connect(ctx);
  }

  Error connect(const Context& ctx) {
    int timeout_s = 10;
    char* err = nullptr;
    if (PQconninfoOption* opts = PQconninfoParse(text_.c_str(), &err)) {
      for (PQconninfoOption* o = opts; o->keyword; ++o) {
        if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val && std::atoi(o->val) > 0) {
          timeout_s = std::atoi(o->val);
        }
      }
      PQconninfoFree(opts);
    } else {
      std::string why = err ? std::string(strutil::TrimSpace(err)) : "invalid connection text";
      PQfreemem(err);
      return NewError("postgres: " + why);
    }
    const char* keys[] = {"dbname", nullptr};
    const char* values[] = {text_.c_str(), nullptr};
    conn_ = PQconnectStartParams(keys, values, 1);
    if (!conn_) return NewError("postgres: out of memory");
    if (PQstatus(conn_) == CONNECTION_BAD) return connError();
    const SteadyTime until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    for (;;) {
      if (st == PGRES_POLLING_OK) break;
      if (st == PGRES_POLLING_FAILED) return connError();
      Ready r =
          waitSocket(PQsocket(conn_), st == PGRES_POLLING_READING, st == PGRES_POLLING_WRITING, ctx, until);
      if (r.done) return contextError(ctx, "postgres: connecting");
      if (r.timeout) {
        return Errorf("postgres: no answer from the server within %d s (i/o timeout)", timeout_s);
      }
      if (r.err) return r.err;
      st = PQconnectPoll(conn_);
    }
    return {};
  }

  bool send(std::string_view sql, const std::vector<nlohmann::json>& args, bool single_row) {
    std::vector<Arg> bound;
    bound.reserve(args.size());
    std::vector<const char*> values;
    for (const nlohmann::json& v : args) bound.push_back(argOf(v));
    for (const Arg& a : bound) values.push_back(a.kind == Arg::Kind::Null ? nullptr : a.text.c_str());
    std::string text(sql);
    int ok = PQsendQueryParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                               nullptr, nullptr, 0);
    if (ok && single_row) PQsetSingleRowMode(conn_);
    return ok != 0;
  }

  // What a statement gives, as the server describes it before running it.
  struct Description {
    std::vector<std::string> columns;
    std::vector<Oid> types;
    int params = 0;
  };
  tarnel::Result<Description> describe(const Context& ctx, std::string_view sql) {
    const std::string text(sql);
    if (!PQsendPrepare(conn_, "", text.c_str(), 0, nullptr)) return Fail(connError());
    if (Error e = drain(ctx, nullptr)) return Fail(e);
    if (!PQsendDescribePrepared(conn_, "")) return Fail(connError());
    auto first = nextResult(ctx);
    if (!first) return Fail(first.error());
    Description d;
    Error err;
    if (PGresult* r = *first) {
      if (PQresultStatus(r) == PGRES_COMMAND_OK) {
        d.params = PQnparams(r);
        for (int i = 0, n = PQnfields(r); i < n; ++i) {
          d.columns.emplace_back(PQfname(r, i));
          d.types.push_back(PQftype(r, i));
        }
      } else {
        err = resultError(r);
      }
      PQclear(r);
    } else {
      err = NewError("postgres: no description");
    }
    if (Error e = drain(ctx, nullptr); e && !err) err = e;
    if (err) return Fail(err);
    return d;
  }

  tarnel::Result<std::unique_ptr<Rows>> copyOut(const Context& ctx, const std::string& copy, Description d) {
    if (!PQsendQuery(conn_, copy.c_str())) return Fail(connError());
    auto first = nextResult(ctx);
    if (!first) return Fail(first.error());
    PGresult* r = *first;
    if (!r || PQresultStatus(r) != PGRES_COPY_OUT) {
      Error e = r ? resultError(r) : NewError("postgres: no result");
      if (r) PQclear(r);
      if (Error d2 = drain(ctx, nullptr); d2 && !r) e = d2;
      return Fail(e);
    }
    PQclear(r);
    return std::unique_ptr<Rows>(new PGCopyRows(this, ctx, std::move(d.columns), std::move(d.types)));
  }

  Error run(const Context& ctx, const char* sql) {
    if (Error e = ready(ctx)) return e;
    if (!send(sql, {}, false)) return connError();
    return drain(ctx, nullptr);
  }

  // Reads every result of the command; the first error is returned.
  Error drain(const Context& ctx, int64_t* affected, std::string* status = nullptr) {
    Error first;
    for (;;) {
      auto r = nextResult(ctx);
      if (!r) return r.error();
      if (!*r) break;
      ExecStatusType st = PQresultStatus(*r);
      if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
        if (!first && st != PGRES_NONFATAL_ERROR) first = resultError(*r);
      } else {
        if (affected) *affected = std::atoll(PQcmdTuples(*r));
        if (status) *status = PQcmdStatus(*r);
      }
      PQclear(*r);
    }
    return first;
  }

  Error connError() {
    std::string msg(strutil::TrimSpace(conn_ ? PQerrorMessage(conn_) : "no connection"));
    if (conn_ && PQstatus(conn_) == CONNECTION_BAD) broken_ = NewError("postgres: " + msg);
    return NewError("postgres: " + msg);
  }

  // The context ended in the middle of a command: ask the server to stop it
  // (from a thread of its own, since that request opens a connection) and
  // give this connection up.
  void abandon() {
    if (PGcancel* c = PQgetCancel(conn_)) {
      std::thread([c] {
        char buf[256];
        PQcancel(c, buf, sizeof buf);
        PQfreeCancel(c);
      }).detach();
    }
    broken_ = NewError("postgres: the connection was given up when its deadline passed");
  }

  std::string text_;
  PGconn* conn_ = nullptr;
  Error broken_;
};

PGRows::PGRows(PGDB* db, Context ctx, PGresult* first) : db_(db), ctx_(std::move(ctx)) {
  int n = PQnfields(first);
  for (int i = 0; i < n; ++i) {
    columns_.emplace_back(PQfname(first, i));
    types_.push_back(PQftype(first, i));
  }
  if (PQresultStatus(first) == PGRES_SINGLE_TUPLE) {
    pending_ = first;
  } else {
    PQclear(first);
    finish();
  }
}

bool PGRows::Next() {
  if (current_) PQclear(current_);
  current_ = nullptr;
  if (done_) return false;
  PGresult* r = pending_;
  pending_ = nullptr;
  if (!r) {
    auto next = db_->nextResult(ctx_);
    if (!next) {
      err_ = next.error();
      done_ = true;
      return false;
    }
    r = *next;
  }
  if (!r) {
    done_ = true;
    return false;
  }
  ExecStatusType st = PQresultStatus(r);
  if (st == PGRES_SINGLE_TUPLE) {
    current_ = r;
    return true;
  }
  if (st != PGRES_TUPLES_OK) err_ = resultError(r);
  PQclear(r);
  finish();
  return false;
}

void PGRows::finish() {
  done_ = true;
  for (;;) {
    auto r = db_->nextResult(ctx_);
    if (!r) {
      if (!err_) err_ = r.error();
      return;
    }
    if (!*r) return;
    PQclear(*r);
  }
}

Error PGRows::Close() {
  if (current_) PQclear(current_);
  if (pending_) PQclear(pending_);
  current_ = pending_ = nullptr;
  if (!done_) {
    done_ = true;
    db_->stopCommand(ctx_);
  }
  return {};
}

bool PGCopyRows::Next() {
  release();
  if (done_) return false;
  auto row = db_->copyRow(ctx_, line_len_);
  if (!row) {
    err_ = row.error();
    done_ = true;
    return false;
  }
  if (*row) {
    line_ = *row;
    return true;
  }
  // The copy is over: its outcome is the command's result.
  done_ = true;
  for (;;) {
    auto r = db_->nextResult(ctx_);
    if (!r) {
      if (!err_) err_ = r.error();
      return false;
    }
    if (!*r) return false;
    if (PQresultStatus(*r) != PGRES_COMMAND_OK && !err_) err_ = resultError(*r);
    PQclear(*r);
  }
}

Error PGCopyRows::Close() {
  release();
  if (!done_) {
    done_ = true;
    db_->stopCommand(ctx_, true);
  }
  return {};
}

}  // namespace

const std::set<std::string>& libpqKeywords() {
  static const std::set<std::string>* kw = [] {
    auto* s = new std::set<std::string>();
#ifndef _WIN32
    // Without libpq no connection opens: the text built with none is not used.
    if (!loadPQ().empty()) return s;
#endif
    if (PQconninfoOption* opts = PQconndefaults()) {
      for (PQconninfoOption* o = opts; o->keyword; ++o) s->insert(o->keyword);
      PQconninfoFree(opts);
    }
    return s;
  }();
  return *kw;
}

tarnel::Result<std::unique_ptr<DB>> openPostgres(std::string_view text) {
#ifndef _WIN32
  if (const std::string& why = loadPQ(); !why.empty()) return Fail(NewError("postgres: " + why));
#endif
  return std::unique_ptr<DB>(new PGDB(std::string(text)));
}

}  // namespace tarnel::data::driver
