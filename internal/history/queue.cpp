#include <optional>
#include <string>
#include <utility>

#include "internal/history/store.hpp"
#include "internal/history/store_internal.hpp"

namespace tarnel::history {

Item readItem(const Statement& st) {
  Item it;
  it.ID = st.Int(0);
  it.AccountID = st.Text(1);
  it.FolderUUID = st.Text(2);
  it.Path = st.Text(3);
  it.Size = st.Int(4);
  it.MTime = fromMillis(st.Int(5));
  it.SHA256 = st.Text(6);
  it.State = st.Text(7);
  it.Attempts = st.Int(8);
  it.NextAt = fromMillis(st.Int(9));
  it.LastError = st.Text(10);
  it.JobUUID = st.Text(11);
  it.FirstSeen = fromMillis(st.Int(12));
  it.StableAt = fromMillis(st.Int(13));
  it.UpdatedAt = fromMillis(st.Int(14));
  it.ClientRef = st.Text(15);
  return it;
}

namespace {

const std::string kSelectItem = std::string("SELECT ") + kItemColumns + " FROM queue ";

// The first row of the account in a state, in claiming order, found in that
// order on the queue_state index. A single query over "queued OR due error"
// would sort every row of the account at each claim.
const std::string kFirstQueued =
    kSelectItem + "WHERE account_id = ? AND state = ? ORDER BY next_at, id LIMIT 1";
const std::string kFirstDueError =
    kSelectItem + "WHERE account_id = ? AND state = ? AND next_at <= ? ORDER BY next_at, id LIMIT 1";

const std::string kFindItem = kSelectItem + "WHERE account_id = ? AND path = ?";

// The first row a query finds, or nullopt.
template <typename... A>
Result<std::optional<Item>> firstItem(Database& db, const std::string& sql, const A&... args) {
  auto st = db.Reuse(sql);
  if (!st) return Fail(st.error());
  if (Error e = (*st)->BindAll(args...)) return Fail(e);
  auto row = (*st)->Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<Item>();
  return std::optional<Item>(readItem(**st));
}

// The row of (account, path), or ErrNoRows.
Result<Item> findItem(Database& db, std::string_view account_id, std::string_view path) {
  auto st = db.Reuse(kFindItem);
  if (!st) return Fail(st.error());
  if (Error e = (*st)->BindAll(account_id, path)) return Fail(e);
  auto row = (*st)->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(ErrNoRows);
  return readItem(**st);
}

Result<std::vector<Item>> queryItems(Database& db, const std::string& where, std::string_view arg) {
  auto st = db.Prepare(kSelectItem + where);
  if (!st) return Fail(st.error());
  if (Error e = st->Bind(1, arg)) return Fail(e);
  return collect<Item>(*st, readItem);
}

}  // namespace

Result<Item> Store::Observe(std::string_view account_id, std::string_view folder_uuid, std::string_view path,
                            int64_t size, SysTime mtime) {
  // Held across the read and the write, so that two looks at one path from
  // this process cannot both insert; another process still meets the unique
  // (account, path) pair.
  Lock l(*this);
  if (!l.ok()) return Fail(ErrClosed);
  const int64_t now = nowMillis();
  const int64_t mtime_ms = toMillis(mtime);

  Result<Item> cur = findItem(db_, account_id, path);
  if (!cur) {
    if (!Is(cur.error(), ErrNoRows)) return cur;
    Error e = db_.RunReused(
        "INSERT INTO queue (account_id, folder_uuid, path, size, mtime, state, first_seen, stable_at, "
        "updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        account_id, folder_uuid, path, size, mtime_ms, StateSeen, now, now, now);
    if (e) return Fail(e);
    return findItem(db_, account_id, path);
  }

  const bool unchanged = cur->Size == size && toMillis(cur->MTime) == mtime_ms;
  if (IsFinishedState(cur->State)) {
    // A finished row whose file is still (or again) the same needs no second
    // upload: an original that cannot be moved away would otherwise go up
    // again after every settle period.
    if (unchanged) return cur;
    Error e = db_.RunReused(
        "UPDATE queue SET size = ?, mtime = ?, sha256 = '', last_error = '', job_uuid = '', client_ref = '', "
        "state = ?, attempts = 0, next_at = 0, first_seen = ?, stable_at = ?, updated_at = ? WHERE id = ?",
        size, mtime_ms, StateSeen, now, now, now, cur->ID);
    if (e) return Fail(e);
    return findItem(db_, account_id, path);
  }
  if (cur->State == StateSeen || cur->State == StateSettling) {
    if (unchanged) return cur;
    Error e = db_.RunReused(
        "UPDATE queue SET size = ?, mtime = ?, state = ?, stable_at = ?, updated_at = ? WHERE id = ?", size,
        mtime_ms, StateSeen, now, now, cur->ID);
    if (e) return Fail(e);
    return findItem(db_, account_id, path);
  }
  // queued, sending, error: the upload engine owns the row now.
  return cur;
}

Error Store::SetState(int64_t id, std::string_view state, std::string_view last_error, SysTime next_at) {
  Lock l(*this);
  if (!l.ok()) return ErrClosed;
  return db_.RunReused("UPDATE queue SET state = ?, last_error = ?, next_at = ?, updated_at = ? WHERE id = ?",
                       state, last_error, toMillis(next_at), nowMillis(), id);
}

Error Store::Queue(int64_t id, std::string_view sha256, std::string_view client_ref) {
  Lock l(*this);
  if (!l.ok()) return ErrClosed;
  return db_.RunReused(
      "UPDATE queue SET state = ?, sha256 = ?, client_ref = ?, next_at = 0, updated_at = ? WHERE id = ?",
      StateQueued, sha256, client_ref, nowMillis(), id);
}

Result<Item> Store::Claim(std::string_view account_id, SysTime at) {
  Lock l(*this);
  if (!l.ok()) return Fail(ErrClosed);
  const int64_t at_ms = toMillis(at);
  // Immediate, so that another process claiming at the same time waits for
  // the write lock instead of failing at the update.
  auto tx = Transaction::Begin(db_, Transaction::Mode::Immediate);
  if (!tx) return Fail(tx.error());

  auto queued = firstItem(db_, kFirstQueued, account_id, StateQueued);
  if (!queued) return Fail(queued.error());
  auto failed = firstItem(db_, kFirstDueError, account_id, StateError, at_ms);
  if (!failed) return Fail(failed.error());
  if (!*queued && !*failed) return Fail(ErrNoRows);
  // The smaller next_at, ties to the smaller id.
  auto key = [](const Item& i) { return std::pair(toMillis(i.NextAt), i.ID); };
  Item it = !*failed || (*queued && key(**queued) < key(**failed)) ? **queued : **failed;

  if (Error e =
          db_.RunReused("UPDATE queue SET state = ?, attempts = attempts + 1, updated_at = ? WHERE id = ?",
                        StateSending, at_ms, it.ID)) {
    return Fail(e);
  }
  if (Error e = tx->Commit()) return Fail(e);
  it.State = StateSending;
  it.Attempts++;
  it.UpdatedAt = fromMillis(at_ms);
  return it;
}

Error Store::Finish(int64_t id, std::string_view state, std::string_view job_uuid) {
  Lock l(*this);
  if (!l.ok()) return ErrClosed;
  return db_.RunReused(
      "UPDATE queue SET state = ?, job_uuid = ?, last_error = '', next_at = 0, updated_at = ? WHERE id = ?",
      state, job_uuid, nowMillis(), id);
}

Result<int64_t> Store::ResetSending(std::string_view account_id) {
  Lock l(*this);
  if (!l.ok()) return Fail(ErrClosed);
  if (Error e = db_.Run("UPDATE queue SET state = ?, updated_at = ? WHERE account_id = ? AND state = ?",
                        StateQueued, nowMillis(), account_id, StateSending)) {
    return Fail(e);
  }
  return db_.Changes();
}

Error Store::Forget(int64_t id) {
  Lock l(*this);
  if (!l.ok()) return ErrClosed;
  return db_.RunReused("DELETE FROM queue WHERE id = ?", id);
}

Result<std::vector<Item>> Store::Pending(std::string_view account_id) {
  Lock l(*this);
  if (!l.ok()) return Fail(ErrClosed);
  return queryItems(db_,
                    "WHERE account_id = ? AND state IN ('seen', 'settling', 'queued', 'sending', 'error') "
                    "ORDER BY id",
                    account_id);
}

Result<std::vector<Item>> Store::InFolder(std::string_view folder_uuid) {
  Lock l(*this);
  if (!l.ok()) return Fail(ErrClosed);
  return queryItems(db_, "WHERE folder_uuid = ? ORDER BY id", folder_uuid);
}

Result<CountMap> Store::Counts(std::string_view account_id) {
  Lock l(*this);
  if (!l.ok()) return Fail(ErrClosed);
  // Asked for by every heartbeat: the statement is kept.
  auto st = db_.Reuse("SELECT state, count(*) FROM queue WHERE account_id = ? GROUP BY state");
  if (!st) return Fail(st.error());
  if (Error e = (*st)->Bind(1, account_id)) return Fail(e);
  CountMap out;
  for (;;) {
    auto row = (*st)->Step();
    if (!row) return Fail(row.error());
    if (!*row) return out;
    out[(*st)->Text(0)] = (*st)->Int(1);
  }
}

}  // namespace tarnel::history
