// The Tarnel's data runs and data writes: one task each, reported step by
// step, noted in the activity history and announced to the window when done.
#include <fmt/format.h>

#include <algorithm>
#include <any>
#include <future>
#include <iterator>
#include <set>

#include "internal/api/api.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/history/activity.hpp"
#include "internal/history/store.hpp"
#include "internal/httpapi/httpapi.hpp"
#include "internal/localdata/localdata.hpp"

namespace tarnel::localdata {

namespace {
constexpr std::string_view kAppliedPrefix = "data_write_applied:";
}  // namespace

std::string appliedWriteKey(std::string_view uuid) {
  return std::string(kAppliedPrefix) + std::string(uuid);
}

std::string appliedWriteValue(int64_t affected, SysTime seen) {
  return std::to_string(affected) + " " + std::to_string(timeutil::UnixMilli(seen));
}

namespace {

nlohmann::json paramsOf(const std::map<std::string, json::Value>& m) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

std::string text(const json::Value& v) {
  return v.is_string() ? v.get<std::string>() : std::string();
}

// The body of one batch of rows, written straight from the values.
std::string rowsBody(const std::vector<std::string>& columns, const std::vector<data::Row>& rows) {
  std::string out;
  out.reserve(64 + rows.size() * (columns.size() * 12 + 4));
  out += "{\"columns\":[";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ',';
    data::AppendJSON(out, data::Value(columns[i]));
  }
  out += "],\"rows\":[";
  for (size_t r = 0; r < rows.size(); ++r) {
    const size_t before = out.size();
    if (r) out += ',';
    out += '[';
    for (size_t i = 0; i < rows[r].size(); ++i) {
      if (i) out += ',';
      data::AppendJSON(out, rows[r][i]);
    }
    out += ']';
    // The first row tells the room the rest will take (an eighth more for
    // longer texts), so that the body is not copied as it grows.
    if (r == 0) out.reserve(out.size() + (out.size() - before + 1) * (rows.size() - 1) * 9 / 8 + 2);
  }
  out += "]}";
  return out;
}

// A run's or write's view and history entry, kept together.
struct Progress {
  const Runner::Options& opt;
  std::optional<history::ActivityLog> log;
  int64_t entry = 0;
  DataRunView view;

  Progress(const Runner::Options& o, std::string_view kind, std::string uuid, std::string title,
           std::string target, bool write)
      : opt(o) {
    view.UUID = std::move(uuid);
    view.Query = std::move(title);
    view.Connection = std::move(target);
    view.Status = "running";
    view.Write = write;
    view.At = Now();
    if (opt.Store) {
      log.emplace(*opt.Store, opt.Log, opt.Changed);
      history::Event ev;
      ev.AccountID = opt.AccountID;
      ev.Kind = std::string(kind);
      ev.Ref = view.UUID;
      ev.Title = view.Query;
      ev.Target = view.Connection;
      ev.State = "running";
      ev.At = view.At;
      entry = log->note(ev);
    }
  }
  void end(std::string status, std::string error, std::optional<int64_t> rows) {
    view.Status = std::move(status);
    view.Error = std::move(error);
    if (rows) view.Rows = *rows;
    if (log) {
      std::optional<history::JsonMap> detail;
      if (rows) detail = history::JsonMap{{"rows", *rows}};
      log->mark(entry, view.Status, view.Error, detail);
    }
    if (opt.Emit) opt.Emit("data-run", std::any(view));
  }
};

}  // namespace

Runner::Runner(Options o) : opt_(std::move(o)) {
  if (!opt_.Exec)
    opt_.Exec = [](const Context& ctx, const config::DataConnection& c, std::string_view pw,
                   std::string_view sql, const data::Params& params,
                   const data::WriteLimits& lim) -> tarnel::Result<int64_t> {
      data::Affected a = data::Exec(ctx, c, pw, sql, params, lim);
      if (a.Err) return std::unexpected(a.Err);
      return a.Count;
    };
}

Runner::~Runner() {
  Wait();
}

void Runner::Wait() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

void Runner::start(std::function<void()> fn) {
  std::vector<Task> ended;
  {
    std::lock_guard lock(mu_);
    auto done = std::partition(tasks_.begin(), tasks_.end(), [](const Task& t) { return !t.ended->load(); });
    std::move(done, tasks_.end(), std::back_inserter(ended));
    tasks_.erase(done, tasks_.end());
    auto flag = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({std::thread([fn = std::move(fn), flag] {
                        fn();
                        flag->store(true);
                      }),
                      flag});
  }
  for (auto& t : ended) t.thread.join();
}

void Runner::PullRuns(const Context& ctx, const Claims& claims) {
  if (!opt_.Client) return;
  auto pending = api::PendingDataRuns(ctx, *opt_.Client);
  if (!pending) {
    if (Is(pending.error(), api::ErrDisconnected) && opt_.Disconnected) opt_.Disconnected();
    return;
  }
  for (const api::DataRun& run : pending->Runs) {
    std::string key = "data:" + run.UUID;
    if (!claims.Claim(key)) continue;
    start([this, ctx, claims, key, run] {
      RunOne(ctx, run);
      claims.Release(key);
    });
  }
}

void Runner::PullWrites(const Context& ctx, const Claims& claims) {
  if (!opt_.Client) return;
  auto pending = api::PendingDataWrites(ctx, *opt_.Client);
  if (!pending) {
    if (Is(pending.error(), api::ErrDisconnected) && opt_.Disconnected) opt_.Disconnected();
    return;
  }
  pruneApplied(*pending);
  for (const api::DataWrite& w : pending->Writes) {
    std::string key = "write:" + w.UUID;
    if (!claims.Claim(key)) continue;
    start([this, ctx, claims, key, w] {
      WriteOne(ctx, w);
      claims.Release(key);
    });
  }
}

void Runner::RunOne(const Context& ctx, const api::DataRun& run) {
  Progress p(opt_, history::KindDataRun, run.UUID, run.Query, run.Connection, false);
  const api::Client& client = *opt_.Client;
  int64_t sent = 0;
  auto fail = [&](const std::string& text) {
    opt_.Log.Warn("data: run failed", {{"run", run.UUID}, {"query", run.Query}, {"error", text}});
    Error ignored = api::ReportDataRun(ctx, client, run.UUID, "error", text, "", false);
    static_cast<void>(ignored);  // the run has failed either way
    p.view.Rows = sent;          // the rows already sent stay in the view
    p.end("error", text, std::nullopt);
  };
  auto conn = opt_.Conns ? opt_.Conns->ByName(run.Connection) : std::nullopt;
  if (!conn) return fail(fmt::format("este equipo no tiene la conexión «{}»", run.Connection));
  std::string password = opt_.Conns->Password(ctx, *conn);
  std::string fingerprint;
  if (conn->Kind == "file") {
    auto fp = data::Fingerprint(conn->Database);
    if (!fp) return fail(fmt::format("el archivo ya no está en «{}»", conn->Database));
    fingerprint = *fp;
    if (run.OnlyIfChanged && run.LastFingerprint && *run.LastFingerprint == fingerprint) {
      Error ignored = api::ReportDataRun(ctx, client, run.UUID, "done", "", fingerprint, true);
      static_cast<void>(ignored);  // the Tarnel lists the run again if this did not arrive
      p.end("unchanged", "", std::nullopt);
      return;
    }
  }
  if (Error e = api::ReportDataRun(ctx, client, run.UUID, "running", "", "", false); Is(e, api::ErrNotFound))
    return;

  Duration timeout = std::chrono::seconds(std::max<int64_t>(run.TimeoutSeconds, 0));
  const int64_t cap = run.MaxRows > 0 ? run.MaxRows : data::DefaultMaxRows;
  // Each batch goes to the Tarnel as soon as it is read, so that a run holds
  // one batch of rows at a time. A send that fails ends the read; its text is
  // kept here to tell it from a failure of the read.
  std::string send_failure;
  bool over_cap = false;
  const Error stop = NewError("the rows were not accepted");
  // A batch is posted while the next one is read: each send waits for the
  // one before it, so the batches arrive in order, and a run holds one batch
  // of rows and at most two bodies.
  std::future<Error> in_flight;
  int64_t in_flight_rows = 0;
  auto settle = [&]() -> bool {
    if (!in_flight.valid()) return send_failure.empty();
    if (Error e = in_flight.get()) {
      send_failure = "no se pudieron enviar las filas: " + friendlyErr(e);
      return false;
    }
    sent += in_flight_rows;
    p.view.Rows = sent;
    return true;
  };
  auto sendBatch = [&](data::Batch& b) -> Error {
    // The body is written while the batch before it is still on its way:
    // the sends are what the run waits for.
    std::string body;
    if (!b.Truncated && !b.Rows.empty() && send_failure.empty()) body = rowsBody(*b.Columns, b.Rows);
    const bool sent_before = settle();
    if (b.Truncated) {
      over_cap = true;
      return stop;
    }
    if (!sent_before) return stop;
    if (b.Rows.empty()) {
      if (sent > 0) return {};  // the rows were all sent in full batches
      Error e = api::SendDataRows(ctx, client, run.UUID, *b.Columns, {});
      if (e && !Is(e, api::ErrRejected)) {
        send_failure = "no se pudieron enviar las filas: " + e.Text();
        return stop;
      }
      return {};
    }
    in_flight_rows = static_cast<int64_t>(b.Rows.size());
    in_flight =
        std::async(std::launch::async, [&ctx, &client, &run, body = std::move(body)]() mutable -> Error {
          return api::SendDataRowsEncoded(ctx, client, run.UUID, std::move(body));
        });
    b.Rows.clear();
    if (b.Last && !settle()) return stop;
    return {};
  };
  Error read_err;
  if (run.HTTP || opt_.Query) {
    // A whole result, handed over in batches: one over the cap sends nothing.
    tarnel::Result<data::Result> res = data::Result{};
    if (run.HTTP) {
      httpapi::Call call{run.HTTP->Method, run.HTTP->Path, run.HTTP->Root, {}};
      for (const auto& c : run.HTTP->Columns) call.Columns.push_back({c.Field, c.As});
      res = httpapi::FetchMany(ctx, *conn, password, call, run.HTTP->IDs, run.MaxRows, timeout);
    } else {
      res = opt_.Query(ctx, *conn, password, run.SQL, paramsOf(run.Params), {run.MaxRows, timeout});
    }
    if (!res) {
      read_err = res.error();
    } else {
      data::Batch b;
      b.Columns = &res->Columns;
      b.Truncated = res->Truncated;
      size_t from = 0;
      do {
        size_t to = b.Truncated ? from : std::min(res->Rows.size(), from + api::kDataRowBatch);
        b.Rows.assign(std::make_move_iterator(res->Rows.begin() + static_cast<std::ptrdiff_t>(from)),
                      std::make_move_iterator(res->Rows.begin() + static_cast<std::ptrdiff_t>(to)));
        b.Last = b.Truncated || to == res->Rows.size();
        from = to;
        if (sendBatch(b)) break;
      } while (!b.Last);
    }
  } else {
    auto read = data::QueryBatches(ctx, *conn, password, run.SQL, paramsOf(run.Params),
                                   {run.MaxRows, timeout}, api::kDataRowBatch, sendBatch);
    if (!read) read_err = read.error();
  }
  settle();  // a read that failed may leave its last batch still on its way
  if (over_cap)
    return fail(fmt::format("la consulta devuelve más de {} filas; sube el límite o acótala", cap));
  if (!send_failure.empty()) return fail(send_failure);
  if (read_err) return fail(read_err.Text());
  if (Error e = api::ReportDataRun(ctx, client, run.UUID, "done", "", fingerprint, false))
    opt_.Log.Warn("data: could not report done", {{"run", run.UUID}, {"error", e.Text()}});
  p.end("done", "", sent);
}

void Runner::pruneApplied(const api::DataWritesReply& pending) {
  if (!opt_.Store) return;
  const SysTime now = Now();
  {
    std::lock_guard lock(mu_);
    if (pruned_at_ && now - *pruned_at_ < kAppliedPruneEvery) return;
    pruned_at_ = now;
  }
  auto records = opt_.Store->MetaWithPrefix(kAppliedPrefix);
  if (!records) {
    opt_.Log.Warn("data: applied writes could not be listed", {{"error", records.error().Text()}});
    return;
  }
  std::set<std::string_view> listed;
  for (const api::DataWrite& w : pending.Writes) listed.insert(w.UUID);
  int64_t dropped = 0;
  for (const auto& [key, value] : *records) {
    std::string_view uuid = std::string_view(key).substr(kAppliedPrefix.size());
    if (listed.count(uuid)) continue;
    // "<affected> <ms since 1970 when last applied or listed>"; a record
    // without its time is given the present one and kept for the full age.
    size_t blank = value.find(' ');
    if (blank == std::string::npos) {
      int64_t affected = std::strtoll(value.c_str(), nullptr, 10);
      if (Error e = opt_.Store->SetMeta(key, appliedWriteValue(affected, now)))
        opt_.Log.Warn("data: an applied write could not be dated", {{"key", key}, {"error", e.Text()}});
      continue;
    }
    SysTime seen = timeutil::FromUnixMilli(std::strtoll(value.c_str() + blank + 1, nullptr, 10));
    if (now - seen < kAppliedKept) continue;
    if (Error e = opt_.Store->DeleteMeta(key)) {
      opt_.Log.Warn("data: an applied write could not be forgotten", {{"key", key}, {"error", e.Text()}});
      continue;
    }
    ++dropped;
  }
  if (dropped > 0) opt_.Log.Debug("data: old applied writes forgotten", {{"count", dropped}});
}

void Runner::WriteOne(const Context& ctx, const api::DataWrite& w) {
  const api::Client& client = *opt_.Client;
  // A write applied before (in an earlier task, or before a restart) is only
  // reported again: applying it twice would insert or append twice.
  if (opt_.Store) {
    auto applied = opt_.Store->GetMeta(appliedWriteKey(w.UUID));
    if (applied && !applied->empty()) {
      int64_t affected = std::strtoll(applied->c_str(), nullptr, 10);
      // Still listed: the record's age starts again.
      if (Error e = opt_.Store->SetMeta(appliedWriteKey(w.UUID), appliedWriteValue(affected, Now())))
        opt_.Log.Warn("data: the applied write could not be dated", {{"write", w.UUID}, {"error", e.Text()}});
      if (Error e = api::ReportDataWrite(ctx, client, w.UUID, "done", affected, ""))
        opt_.Log.Warn("data: could not report write", {{"write", w.UUID}, {"error", e.Text()}});
      return;
    }
  }
  Progress p(opt_, history::KindDataWrite, w.UUID, w.Statement, w.Connection, true);
  auto fail = [&](const std::string& text) {
    opt_.Log.Warn("data: write failed", {{"write", w.UUID}, {"statement", w.Statement}, {"error", text}});
    Error ignored = api::ReportDataWrite(ctx, client, w.UUID, "error", 0, text);
    static_cast<void>(ignored);  // the write has failed either way
    p.end("error", text, std::nullopt);
  };
  auto conn = opt_.Conns ? opt_.Conns->ByName(w.Connection) : std::nullopt;
  if (!conn) return fail(fmt::format("este equipo no tiene la conexión «{}»", w.Connection));
  if (Error e = api::ReportDataWrite(ctx, client, w.UUID, "running", 0, "")) {
    if (Is(e, api::ErrNotFound)) return;
    // Without a "running" the Tarnel may hand the write to a later pass
    // while this one applies it: it is left to that pass (its entry stays
    // "running", and no event is sent for a write not carried out).
    opt_.Log.Warn("data: write put off", {{"write", w.UUID}, {"error", e.Text()}});
    return;
  }
  std::string password = opt_.Conns->Password(ctx, *conn);
  std::vector<data::ColumnMap> columns;
  for (const auto& m : w.Columns) {
    auto c = m.find("column"), pr = m.find("param");
    if (c == m.end() || pr == m.end()) continue;
    std::string col = text(c->second), param = text(pr->second);
    if (col.empty() || param.empty()) continue;
    columns.push_back({col, param});
  }
  std::string table = w.FileTable && !w.FileTable->empty() ? *w.FileTable : "data";
  nlohmann::json params = paramsOf(w.Params);
  int64_t affected = 0;
  if (w.Kind == "file_append" || w.Kind == "file_update") {
    data::Affected a = w.Kind == "file_append" ? data::AppendRow(table, columns, params, *conn)
                                               : data::UpdateRows(table, w.KeyColumn.value_or(""), columns,
                                                                  params, w.MaxAffected, *conn);
    if (a.Err) return fail(a.Err.Text());
    affected = a.Count;
  } else {
    Duration timeout = std::chrono::seconds(std::max<int64_t>(w.TimeoutSeconds, 0));
    auto n = opt_.Exec(ctx, *conn, password, w.SQL.value_or(""), params, {w.MaxAffected, timeout});
    if (!n) return fail(n.error().Text());
    affected = *n;
  }
  if (opt_.Store) {
    if (Error e = opt_.Store->SetMeta(appliedWriteKey(w.UUID), appliedWriteValue(affected, Now())))
      opt_.Log.Warn("data: the applied write could not be recorded",
                    {{"write", w.UUID}, {"error", e.Text()}});
  }
  if (Error e = api::ReportDataWrite(ctx, client, w.UUID, "done", affected, ""))
    opt_.Log.Warn("data: could not report write", {{"write", w.UUID}, {"error", e.Text()}});
  p.end("done", "", affected);
}

}  // namespace tarnel::localdata
