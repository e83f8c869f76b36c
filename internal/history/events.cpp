/*
 * Writes and reads the activity entries in the events table. Add inserts a row or, for a known
 * reference, rewrites the one there; Update changes an entry by id; Events builds a filtered query
 * and turns its rows into Event values through readEvent. They share the store's connection and
 * hold its Lock while using it.
 */
#include "internal/base/strutil.hpp"
#include "internal/history/store.hpp"
#include "internal/history/store_internal.hpp"

namespace tarnel::history {

namespace {

constexpr int kDefaultEventLimit = 200;

// The column numbers follow the SELECT list in Events; change both together.
Event readEvent(const Statement& st) {
  Event ev;
  ev.ID = st.Int(0);
  ev.AccountID = st.Text(1);
  ev.Kind = st.Text(2);
  ev.Ref = st.Text(3);
  ev.Title = st.Text(4);
  ev.Target = st.Text(5);
  ev.State = st.Text(6);
  ev.Error = st.Text(7);
  ev.Detail = decodeMap(st.Text(8));
  ev.At = fromMillis(st.Int(9));
  return ev;
}

}  // namespace

Result<int64_t> Store::Add(const Event& event) {
  if (event.AccountID.empty() || event.Kind.empty()) return Fail(ErrEventIncomplete);
  // Only the insert uses this time: a replaced entry keeps its first one.
  const int64_t at = timeutil::IsZero(event.At) ? nowMillis() : toMillis(event.At);
  const std::string detail = encodeMap(event.Detail);

  // Held across the look-up and the write, so that two reports of one thing
  // from this process cannot both insert.
  Lock l(*this);
  if (!l.ok()) return Fail(ErrClosed);
  if (!event.Ref.empty()) {
    auto st = db_.Prepare("SELECT id FROM events WHERE account_id = ? AND kind = ? AND ref = ?");
    if (!st) return Fail(st.error());
    if (Error e = st->BindAll(event.AccountID, event.Kind, event.Ref)) return Fail(e);
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (*row) {
      int64_t id = st->Int(0);
      // All of these columns are overwritten, so a later report with an empty Detail clears the
      // stored one.
      if (Error e = db_.Run(
              "UPDATE events SET title = ?, target = ?, state = ?, error = ?, detail = ? WHERE id = ?",
              event.Title, event.Target, event.State, event.Error, detail, id)) {
        return Fail(e);
      }
      return id;
    }
  }
  if (Error e = db_.Run("INSERT INTO events (account_id, kind, ref, title, target, state, error, detail, at) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        event.AccountID, event.Kind, event.Ref, event.Title, event.Target, event.State,
                        event.Error, detail, at)) {
    return Fail(e);
  }
  return db_.LastInsertRowId();
}

Error Store::Update(int64_t id, std::string_view state, std::string_view error,
                    const std::optional<JsonMap>& detail) {
  // 0 is no entry's id, so this succeeds without touching the database.
  if (id == 0) return {};
  Lock l(*this);
  if (!l.ok()) return ErrClosed;
  // No detail leaves the column alone, while an empty map overwrites it.
  if (!detail) return db_.Run("UPDATE events SET state = ?, error = ? WHERE id = ?", state, error, id);
  return db_.Run("UPDATE events SET state = ?, error = ?, detail = ? WHERE id = ?", state, error,
                 encodeMap(*detail), id);
}

Result<std::vector<Event>> Store::Events(std::string_view account_id, const std::vector<std::string>& kinds,
                                         std::string_view search, int limit) {
  std::string sql =
      "SELECT id, account_id, kind, ref, title, target, state, error, detail, at FROM events WHERE "
      "account_id = ?";
  if (!kinds.empty()) {
    sql += " AND kind IN (";
    // One placeholder per kind: three kinds give "?, ?, ?", and the values are bound below.
    for (size_t i = 0; i < kinds.size(); i++) sql += i == 0 ? "?" : ", ?";
    sql += ")";
  }
  const std::string_view text = strutil::TrimSpace(search);
  if (!text.empty()) {
    sql += " AND (title LIKE ? ESCAPE '\\' OR target LIKE ? ESCAPE '\\' OR error LIKE ? ESCAPE '\\')";
  }
  sql += " ORDER BY at DESC, id DESC LIMIT ?";

  Lock l(*this);
  if (!l.ok()) return Fail(ErrClosed);
  auto st = db_.Prepare(sql);
  if (!st) return Fail(st.error());
  // Binding follows the order of the placeholders. With two kinds and a search, the account is 1,
  // the kinds 2 and 3, the pattern 4 to 6 and the limit 7.
  int i = 0;
  Error err = st->Bind(++i, account_id);
  // Once a bind has failed, err keeps that first error and the later binds are skipped.
  for (const auto& k : kinds) err = err ? err : st->Bind(++i, k);
  if (!text.empty()) {
    const std::string pattern = likePattern(text);
    for (int n = 0; n < 3; n++) err = err ? err : st->Bind(++i, pattern);
  }
  err = err ? err : st->Bind(++i, limit > 0 ? limit : kDefaultEventLimit);
  if (err) return Fail(err);
  return collect<Event>(*st, readEvent);
}

}  // namespace tarnel::history
