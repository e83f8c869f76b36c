// The Tarnel's data runs and data writes: one task each, reported step by
// step, noted in the activity history and announced to the window when done.
#include <fmt/format.h>

#include <algorithm>
#include <any>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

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

// Posts the bodies of one run's batches in order, from a thread of its own,
// while the run reads and writes the next ones: a send follows the one
// before it at once, without waiting for the reader to hand it on (a
// thread's wake-up is what a loaded machine makes slow). One body may wait
// while another is on its way; the rows are written into their body by the
// reader, which frees them itself (rows freed on another thread went back
// to the reader's heap under its lock, and cost more than writing them).
// After a failed send nothing more is sent.
class BodySender {
 public:
  BodySender(const Context& ctx, const api::Client& client, std::string uuid)
      : ctx_(ctx), client_(client), uuid_(std::move(uuid)) {}
  BodySender(const BodySender&) = delete;
  BodySender& operator=(const BodySender&) = delete;
  ~BodySender() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Hands a body of `rows` rows over, waiting while one is already waiting.
  // False once a send has failed (the body is dropped).
  bool Push(std::string body, int64_t rows) {
    std::unique_lock lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    cv_.wait(lock, [&] { return !waiting_ || failed_; });
    if (failed_) return false;
    waiting_ = Waiting{std::move(body), rows};
    cv_.notify_all();
    return true;
  }

  // Waits until every body handed over is sent or a send has failed; the
  // failure, if any.
  Error Finish() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return (!waiting_ && !busy_) || failed_; });
    return error_;
  }

  // The rows sent so far.
  int64_t Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  struct Waiting {
    std::string body;
    int64_t rows = 0;
  };

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return waiting_ || closing_; });
      if (!waiting_) return;
      Waiting w = std::move(*waiting_);
      waiting_.reset();
      busy_ = true;
      cv_.notify_all();
      lock.unlock();
      Error e = api::SendDataRowsEncoded(ctx_, client_, uuid_, std::move(w.body));
      lock.lock();
      busy_ = false;
      if (e) {
        failed_ = true;
        error_ = e;
        waiting_.reset();
      } else {
        sent_ += w.rows;
      }
      cv_.notify_all();
      if (failed_) return;
    }
  }

  const Context& ctx_;
  const api::Client& client_;
  const std::string uuid_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Waiting> waiting_;
  bool busy_ = false;
  bool failed_ = false;
  bool closing_ = false;
  Error error_;
  int64_t sent_ = 0;
  std::thread thread_;
};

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
  BodySender sender(ctx, client, run.UUID);
  // The sends' outcome so far: false once one has failed.
  auto settle = [&](bool wait) -> bool {
    if (!send_failure.empty()) return false;
    Error e = wait ? sender.Finish() : Error{};
    sent = sender.Sent();
    p.view.Rows = sent;
    if (e) send_failure = "no se pudieron enviar las filas: " + friendlyErr(e);
    return !e;
  };
  auto sendBatch = [&](data::Batch& b) -> Error {
    if (b.Truncated) {
      settle(true);
      over_cap = true;
      return stop;
    }
    if (b.Rows.empty()) {
      if (!settle(true)) return stop;
      if (sent > 0) return {};  // the rows were all sent in full batches
      Error e = api::SendDataRows(ctx, client, run.UUID, *b.Columns, {});
      if (e && !Is(e, api::ErrRejected)) {
        send_failure = "no se pudieron enviar las filas: " + e.Text();
        return stop;
      }
      return {};
    }
    // The rows stay: the read fills them again for the next batch.
    std::string body = rowsBody(*b.Columns, b.Rows);
    if (!sender.Push(std::move(body), static_cast<int64_t>(b.Rows.size()))) {
      settle(true);
      return stop;
    }
    if (b.Last && !settle(true)) return stop;
    settle(false);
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
  settle(true);  // a read that failed may leave its last batches still on their way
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
