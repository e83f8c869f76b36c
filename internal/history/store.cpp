#include "internal/history/store.hpp"

#include <filesystem>

#include <sqlite3.h>

#include "internal/base/clock.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/history/store_internal.hpp"

namespace tarnel::history {

namespace {

// Run at every open; creates only what is missing, so an existing file keeps
// its tables and rows.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS queue (
  id          INTEGER PRIMARY KEY,
  account_id  TEXT    NOT NULL,
  folder_uuid TEXT    NOT NULL,
  path        TEXT    NOT NULL,
  size        INTEGER NOT NULL DEFAULT 0,
  mtime       INTEGER NOT NULL DEFAULT 0,
  sha256      TEXT    NOT NULL DEFAULT '',
  state       TEXT    NOT NULL,
  attempts    INTEGER NOT NULL DEFAULT 0,
  next_at     INTEGER NOT NULL DEFAULT 0,
  last_error  TEXT    NOT NULL DEFAULT '',
  job_uuid    TEXT    NOT NULL DEFAULT '',
  client_ref  TEXT    NOT NULL DEFAULT '',
  first_seen  INTEGER NOT NULL,
  stable_at   INTEGER NOT NULL,
  updated_at  INTEGER NOT NULL,
  UNIQUE (account_id, path)
);
CREATE INDEX IF NOT EXISTS queue_state ON queue (account_id, state, next_at);
CREATE INDEX IF NOT EXISTS queue_folder ON queue (folder_uuid, state);

CREATE TABLE IF NOT EXISTS jobs (
  uuid         TEXT    PRIMARY KEY,
  account_id   TEXT    NOT NULL,
  status       TEXT    NOT NULL,
  file_name    TEXT    NOT NULL,
  bytes        INTEGER NOT NULL DEFAULT 0,
  sha256       TEXT    NOT NULL DEFAULT '',
  source       TEXT    NOT NULL DEFAULT '',
  source_ref   TEXT    NOT NULL DEFAULT '',
  channel_uuid TEXT    NOT NULL DEFAULT '',
  channel_name TEXT    NOT NULL DEFAULT '',
  message      TEXT    NOT NULL DEFAULT '',
  error        TEXT    NOT NULL DEFAULT '',
  result       TEXT    NOT NULL DEFAULT '{}',
  steps        TEXT    NOT NULL DEFAULT '[]',
  received_at  INTEGER NOT NULL DEFAULT 0,
  finished_at  INTEGER NOT NULL DEFAULT 0,
  updated_at   INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS jobs_account ON jobs (account_id, received_at DESC);

CREATE TABLE IF NOT EXISTS meta (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS events (
  id         INTEGER PRIMARY KEY,
  account_id TEXT    NOT NULL,
  kind       TEXT    NOT NULL,
  ref        TEXT    NOT NULL DEFAULT '',
  title      TEXT    NOT NULL DEFAULT '',
  target     TEXT    NOT NULL DEFAULT '',
  state      TEXT    NOT NULL DEFAULT '',
  error      TEXT    NOT NULL DEFAULT '',
  detail     TEXT    NOT NULL DEFAULT '{}',
  at         INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS events_account ON events (account_id, at DESC);
CREATE UNIQUE INDEX IF NOT EXISTS events_ref ON events (account_id, kind, ref) WHERE ref <> '';
)sql";

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  if (path != ":memory:") {
    std::filesystem::path dir = fsutil::FromUtf8(path).parent_path();
    if (!dir.empty()) {
      if (Error e = fsutil::MkdirAll(dir, 0700)) return Fail(e);
    }
  }
  // SQLite's busy wait is not fair: a connection backing off while two others
  // keep taking the write lock can wait for seconds on a loaded machine, and
  // a claim or a record that gives up then is lost work, not a busy answer.
  auto db = Database::Open(path, {.Wal = true, .BusyTimeoutMs = 60000, .ForeignKeys = true});
  if (!db) return Fail(db.error());
  if (Error e = db->Exec(kSchema)) {
    (void)db->Close();  // the schema's error is the one to report
    return Fail(e);
  }
  return std::unique_ptr<Store>(new Store(std::move(*db)));
}

namespace {

// True for the answers of SQLite to a file that is not, or no longer, a
// sound database.
bool damaged(const Error& e) {
  return IsSqliteCode(e, SQLITE_NOTADB) || IsSqliteCode(e, SQLITE_CORRUPT);
}

// The file's pages and indexes read through: a file cut short or overwritten
// past its header opens without complaint and fails only here. failed_check
// tells a file that answered the check with faults.
Error checkWhole(const std::string& path, bool& failed_check) {
  auto db = Database::Open(path, {.BusyTimeoutMs = 5000});
  if (!db) return db.error();
  Error result;
  if (auto st = db->Prepare("PRAGMA quick_check"); !st) {
    result = st.error();
  } else if (auto row = st->Step(); !row) {
    result = row.error();
  } else if (!*row || st->Text(0) != "ok") {
    failed_check = true;
    result = Errorf("the database failed its check: %s", *row ? st->Text(0) : std::string("no answer"));
  }
  if (Error e = db->Close(); e && !result) result = e;
  return result;
}

}  // namespace

Result<std::unique_ptr<Store>> Store::OpenReplacingDamaged(const std::string& path, const Logger& log) {
  Error failure;
  bool bad = false;
  if (std::error_code ec; std::filesystem::exists(fsutil::FromUtf8(path), ec)) {
    bool failed_check = false;
    failure = checkWhole(path, failed_check);
    // A check that could not run for another reason (busy, no access) says
    // nothing about the file: Open answers for it.
    bad = failure && (failed_check || damaged(failure));
  }
  if (!bad) {
    Result<std::unique_ptr<Store>> store = Open(path);
    if (store || !damaged(store.error())) return store;
    failure = store.error();
  }

  Result<std::filesystem::path> moved = fsutil::MoveDamagedAside(fsutil::FromUtf8(path));
  if (!moved)
    return Fail(
        Errorf("%s is damaged (%w) and could not be moved aside: %s", path, failure, moved.error().Text()));
  const std::string aside = fsutil::ToUtf8(*moved);
  for (const char* journal : {"-wal", "-shm", "-journal"}) {
    std::error_code jec;
    if (std::filesystem::exists(fsutil::FromUtf8(path + journal), jec))
      std::filesystem::rename(fsutil::FromUtf8(path + journal), fsutil::FromUtf8(aside + journal), jec);
  }
  log.Error(
      "the history database was damaged: it was moved aside and a new one made; the folders are scanned anew",
      {{"path", path}, {"moved_to", aside}, {"error", failure}});
  return Open(path);
}

Store::~Store() {
  (void)Close();  // nothing left to tell: an owner that cares calls Close itself
}

Error Store::Close() {
  std::lock_guard lock(mu_);
  return db_.Close();
}

Result<Item> Store::Get(int64_t id) {
  Lock l(*this);
  if (!l.ok()) return Fail(ErrClosed);
  static const std::string kGet = std::string("SELECT ") + kItemColumns + " FROM queue WHERE id = ?";
  auto st = db_.Reuse(kGet);
  if (!st) return Fail(st.error());
  if (Error e = (*st)->Bind(1, id)) return Fail(e);
  auto row = (*st)->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(ErrNoRows);
  return readItem(**st);
}

Error Store::WithTx(const Context& ctx, const std::function<Error()>& fn) {
  Lock l(*this);
  if (!l.ok()) return ErrClosed;
  if (Error e = ctx.Err()) return e;
  auto tx = Transaction::Begin(db_);
  if (!tx) return tx.error();
  if (Error e = fn()) {
    (void)tx->Rollback();  // the work's error is the one to report
    return e;
  }
  if (Error e = ctx.Err()) {
    (void)tx->Rollback();  // the context's error is the one to report
    return e;
  }
  // fn may have closed the store.
  if (!db_.IsOpen()) return ErrClosed;
  return tx->Commit();
}

Result<std::string> Store::GetMeta(std::string_view key) {
  Lock l(*this);
  if (!l.ok()) return Fail(ErrClosed);
  auto st = db_.Prepare("SELECT value FROM meta WHERE key = ?");
  if (!st) return Fail(st.error());
  if (Error e = st->Bind(1, key)) return Fail(e);
  auto row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::string();
  return st->Text(0);
}

Error Store::SetMeta(std::string_view key, std::string_view value) {
  Lock l(*this);
  if (!l.ok()) return ErrClosed;
  return db_.Run(
      "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
      key, value);
}

Result<std::map<std::string, std::string>> Store::MetaWithPrefix(std::string_view prefix) {
  Lock l(*this);
  if (!l.ok()) return Fail(ErrClosed);
  auto st =
      db_.Prepare("SELECT key, value FROM meta WHERE substr(CAST(key AS BLOB), 1, ?) = CAST(? AS BLOB)");
  if (!st) return Fail(st.error());
  if (Error e = st->Bind(1, static_cast<int64_t>(prefix.size()))) return Fail(e);
  if (Error e = st->Bind(2, prefix)) return Fail(e);
  std::map<std::string, std::string> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return out;
    out[st->Text(0)] = st->Text(1);
  }
}

Error Store::DeleteMeta(std::string_view key) {
  Lock l(*this);
  if (!l.ok()) return ErrClosed;
  return db_.Run("DELETE FROM meta WHERE key = ?", key);
}

JsonMap decodeMap(const std::string& text) {
  JsonMap out;
  if (text.empty()) return out;
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return out;
  if (json::Decode(*v, out)) return {};
  return out;
}

std::string encodeMap(const JsonMap& m) {
  json::Value v = json::Value::object();
  for (const auto& [k, x] : m) v[k] = x;
  return json::DumpCompact(v);
}

}  // namespace tarnel::history
