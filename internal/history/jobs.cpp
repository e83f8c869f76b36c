/*
 * Keeps the mirrored jobs in the jobs table, one row per uuid. SaveJob writes a whole job, with
 * its result and steps as JSON text; Jobs reads them back newest first, with an optional search,
 * through readJob; JobStats counts them by status. Each method holds the store's Lock while it
 * uses the connection and returns ErrClosed if the store is closed.
 */
#include "internal/base/strutil.hpp"
#include "internal/history/store.hpp"
#include "internal/history/store_internal.hpp"

namespace tarnel::history {

namespace {

constexpr int kDefaultJobLimit = 200;

// An empty list becomes "[]", which decodeSteps reads back as an empty list.
std::string encodeSteps(const std::vector<JsonMap>& steps) {
  json::Value a = json::Value::array();
  for (const auto& s : steps) {
    json::Value o = json::Value::object();
    for (const auto& [k, v] : s) o[k] = v;
    a.push_back(std::move(o));
  }
  return json::DumpCompact(a);
}

// Never fails: text that is empty, unreadable or not an array gives no steps. One element that is
// not an object drops the whole list, so [{"a":1}, 2] gives none rather than one.
std::vector<JsonMap> decodeSteps(const std::string& text) {
  std::vector<JsonMap> out;
  if (text.empty()) return out;
  auto v = json::Parse(text);
  if (!v || !v->is_array()) return out;
  for (const json::Value& step : *v) {
    if (!step.is_object()) return {};
    JsonMap m;
    for (const auto& [k, x] : step.items()) m.emplace(k, x);
    out.push_back(std::move(m));
  }
  return out;
}

// The column numbers follow the SELECT list in Jobs; change both together.
Job readJob(const Statement& st) {
  Job j;
  j.UUID = st.Text(0);
  j.AccountID = st.Text(1);
  j.Status = st.Text(2);
  j.FileName = st.Text(3);
  j.Bytes = st.Int(4);
  j.SHA256 = st.Text(5);
  j.Source = st.Text(6);
  j.SourceRef = st.Text(7);
  j.ChannelUUID = st.Text(8);
  j.ChannelName = st.Text(9);
  j.Message = st.Text(10);
  j.Error = st.Text(11);
  j.Result = decodeMap(st.Text(12));
  j.Steps = decodeSteps(st.Text(13));
  j.ReceivedAt = fromMillis(st.Int(14));
  j.FinishedAt = fromMillis(st.Int(15));
  j.UpdatedAt = fromMillis(st.Int(16));
  return j;
}

}  // namespace

// A second save of a uuid replaces every column but account_id, which the conflict clause leaves
// out, so the job stays with its first account. Empty fields overwrite too. The caller's UpdatedAt
// is ignored in favour of the store's clock.
Error Store::SaveJob(const Job& job) {
  Lock l(*this);
  if (!l.ok()) return ErrClosed;
  auto st = db_.Prepare(
      "INSERT INTO jobs (uuid, account_id, status, file_name, bytes, sha256, source, source_ref, "
      "channel_uuid, "
      "channel_name, message, error, result, steps, received_at, finished_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (uuid) DO UPDATE SET status = excluded.status, file_name = excluded.file_name, "
      "bytes = excluded.bytes, sha256 = excluded.sha256, source = excluded.source, "
      "source_ref = excluded.source_ref, channel_uuid = excluded.channel_uuid, "
      "channel_name = excluded.channel_name, message = excluded.message, error = excluded.error, "
      "result = excluded.result, steps = excluded.steps, received_at = excluded.received_at, "
      "finished_at = excluded.finished_at, updated_at = excluded.updated_at");
  if (!st) return st.error();
  // Seventeen values in the order of the column list; a new column needs its place in both and in
  // the conflict clause.
  if (Error e = st->BindAll(job.UUID, job.AccountID, job.Status, job.FileName, job.Bytes, job.SHA256,
                            job.Source, job.SourceRef, job.ChannelUUID, job.ChannelName, job.Message,
                            job.Error, encodeMap(job.Result), encodeSteps(job.Steps),
                            toMillis(job.ReceivedAt), toMillis(job.FinishedAt), nowMillis())) {
    return e;
  }
  return st->Run();
}

Result<std::vector<Job>> Store::Jobs(std::string_view account_id, int limit, std::string_view search) {
  // Numbered placeholders let the four comparisons share one bound pattern, ?2.
  std::string sql =
      "SELECT uuid, account_id, status, file_name, bytes, sha256, source, source_ref, channel_uuid, "
      "channel_name, "
      "message, error, result, steps, received_at, finished_at, updated_at FROM jobs WHERE account_id = ?1";
  const std::string_view text = strutil::TrimSpace(search);
  if (!text.empty()) {
    sql +=
        " AND (file_name LIKE ?2 ESCAPE '\\' OR channel_name LIKE ?2 ESCAPE '\\' OR message LIKE ?2 ESCAPE "
        "'\\' "
        "OR error LIKE ?2 ESCAPE '\\')";
  }
  // The limit takes the next free number: ?2 without a search, ?3 after the pattern. The BindAll
  // calls below must match.
  sql += text.empty() ? " ORDER BY received_at DESC, uuid ASC LIMIT ?2"
                      : " ORDER BY received_at DESC, uuid ASC LIMIT ?3";

  Lock l(*this);
  if (!l.ok()) return Fail(ErrClosed);
  auto st = db_.Prepare(sql);
  if (!st) return Fail(st.error());
  // Zero or a negative limit means the default of 200.
  const int n = limit > 0 ? limit : kDefaultJobLimit;
  Error err = text.empty() ? st->BindAll(account_id, n) : st->BindAll(account_id, likePattern(text), n);
  if (err) return Fail(err);
  return collect<Job>(*st, readJob);
}

// The count takes in jobs received exactly at since. A status without jobs is missing from the
// map, not 0.
Result<CountMap> Store::JobStats(std::string_view account_id, SysTime since) {
  Lock l(*this);
  if (!l.ok()) return Fail(ErrClosed);
  // Asked for by every heartbeat: the statement is kept.
  auto st = db_.Reuse(
      "SELECT status, count(*) FROM jobs WHERE account_id = ? AND received_at >= ? GROUP BY status");
  if (!st) return Fail(st.error());
  if (Error e = (*st)->BindAll(account_id, toMillis(since))) return Fail(e);
  CountMap out;
  for (;;) {
    auto row = (*st)->Step();
    // An error part way drops the counts gathered so far.
    if (!row) return Fail(row.error());
    if (!*row) return out;
    out[(*st)->Text(0)] = (*st)->Int(1);
  }
}

}  // namespace tarnel::history
