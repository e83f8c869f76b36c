// The PostgreSQL client, over libpq: non-blocking connection set-up and
// result reading watched by the context, rows read one at a time (nothing
// beyond the row cap is held), and a cancel request when the context ends.
#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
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

#define TARNEL_PQ_CALLS(X) \
  X(PQcancel)              \
  X(PQclear)               \
  X(PQcmdStatus)           \
  X(PQcmdTuples)           \
  X(PQconnectPoll)         \
  X(PQconnectStartParams)  \
  X(PQconndefaults)        \
  X(PQconninfoFree)        \
  X(PQconninfoParse)       \
  X(PQconsumeInput)        \
  X(PQerrorMessage)        \
  X(PQfinish)              \
  X(PQfname)               \
  X(PQfreeCancel)          \
  X(PQfreemem)             \
  X(PQftype)               \
  X(PQgetCancel)           \
  X(PQgetResult)           \
  X(PQgetisnull)           \
  X(PQgetlength)           \
  X(PQgetvalue)            \
  X(PQisBusy)              \
  X(PQnfields)             \
  X(PQresultErrorField)    \
  X(PQresultErrorMessage)  \
  X(PQresultStatus)        \
  X(PQsendQuery)           \
  X(PQsendQueryParams)     \
  X(PQsetSingleRowMode)    \
  X(PQsocket)              \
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

Scanned convert(Oid type, const char* v, int len) {
  std::string_view s(v, static_cast<size_t>(len));
  switch (type) {
    case kBool:
      return s == "t";
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
      return static_cast<int64_t>(std::strtoll(v, nullptr, 10));
    case kFloat4:
      return std::strtof(v, nullptr);
    case kFloat8:
      return std::strtod(v, nullptr);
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
        row[i] = convert(types_[i], PQgetvalue(current_, 0, i), PQgetlength(current_, 0, i));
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
      Ready r = waitSocket(PQsocket(conn_), true, false, ctx, std::nullopt);
      if (r.done) {
        abandon();
        return Fail(contextError(ctx, "postgres"));
      }
      if (r.err) {
        broken_ = r.err;
        return Fail(r.err);
      }
      if (!PQconsumeInput(conn_)) return Fail(connError());
    }
    return PQgetResult(conn_);
  }

  // Stops a command whose rows are no longer wanted and reads what is left,
  // so that the connection serves the next command.
  void stopCommand(const Context& ctx) {
    if (broken_) return;
    if (PGcancel* c = PQgetCancel(conn_)) {
      char buf[256];
      PQcancel(c, buf, sizeof buf);
      PQfreeCancel(c);
    }
    auto [dctx, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
    for (;;) {
      auto r = nextResult(dctx);
      if (!r || !*r) break;
      PQclear(*r);
    }
    cancel();
  }

 private:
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
