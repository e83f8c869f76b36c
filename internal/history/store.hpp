// The agent's local store: one SQLite file, agent.db, holding the upload queue,
// the mirrored intake jobs, the activity log and a few meta values.
//
// Every method may be called from any task. The store keeps one connection, so
// statements run one at a time: a call waits while another is under way or
// while a transaction (Claim's, or one opened with WithTx) holds the
// connection. Times are stored as Unix milliseconds, 0 for the unset time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/log.hpp"
#include "internal/history/event.hpp"
#include "internal/history/item.hpp"
#include "internal/history/job.hpp"
#include "internal/history/sqlite.hpp"

namespace tarnel::history {

// The text "history: an event needs an account and a kind".
inline const Error ErrEventIncomplete = NewError("history: an event needs an account and a kind");

// Rows of one account counted by state (or jobs by status).
using CountMap = std::map<std::string, int64_t>;

class Store {
 public:
  // Opens (creating when missing) the store at path, making its folder and
  // missing parents owner-only, and creates whatever table or index is
  // missing. ":memory:" gives a private in-memory store.
  static Result<std::unique_ptr<Store>> Open(const std::string& path);
  // Open, after a check of the whole file; a file SQLite cannot read as a
  // database, or that fails the check, is renamed "<path>.damaged-<UTC
  // time>" (its journal files alongside), an ERROR line says so, and a new,
  // empty store takes its place. Other failures (a folder that cannot be
  // written, a file another program holds) are returned as Open's.
  static Result<std::unique_ptr<Store>> OpenReplacingDamaged(const std::string& path, const Logger& log);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Waits for the call under way, then closes the database. Every later call
  // returns ErrClosed. Closing twice is no error. The owner closes the store
  // before destroying it while other tasks may still hold it.
  Error Close();

  // ---- the upload queue ----

  // Records one look at a file and returns its row. mtime must be cut to
  // whole milliseconds so that an unchanged file compares equal next time.
  Result<Item> Observe(std::string_view account_id, std::string_view folder_uuid, std::string_view path,
                       int64_t size, SysTime mtime);
  // Sets state, last error and the next attempt's time (unset: 0).
  Error SetState(int64_t id, std::string_view state, std::string_view last_error, SysTime next_at);
  // Marks a row hashed and ready to send.
  Error Queue(int64_t id, std::string_view sha256, std::string_view client_ref);
  // Hands the account's next due row to an upload worker, marked sending with
  // one more attempt; ErrNoRows when nothing is due at `at`.
  Result<Item> Claim(std::string_view account_id, SysTime at);
  // Ends an upload: state sent or rejected, with the Tarnel's job.
  Error Finish(int64_t id, std::string_view state, std::string_view job_uuid);
  // Puts the account's rows left in sending back to queued; returns how many.
  Result<int64_t> ResetSending(std::string_view account_id);
  Error Forget(int64_t id);
  // The account's rows that still wait for work, in ascending id.
  Result<std::vector<Item>> Pending(std::string_view account_id);
  // Every row of the folder, of any account and state, in ascending id.
  Result<std::vector<Item>> InFolder(std::string_view folder_uuid);
  // The account's rows by state (only states that occur).
  Result<CountMap> Counts(std::string_view account_id);
  Result<Item> Get(int64_t id);

  // Runs fn inside one transaction: committed when fn returns no error, else
  // rolled back and fn's error returned. Calls fn makes on this store from the
  // same thread run inside the transaction; other threads wait for it. A
  // context that ends before the commit rolls back with the context's error.
  Error WithTx(const Context& ctx, const std::function<Error()>& fn);

  // ---- mirrored jobs ----

  // Stores the job, replacing the row of the same uuid (whose account stays).
  // UpdatedAt is set to now.
  Error SaveJob(const Job& job);
  // The account's jobs, newest received first (ties by uuid), whose file
  // name, channel name, message or error contains the search text (taken
  // literally, trimmed; none when blank), at most limit (200 when limit <= 0).
  Result<std::vector<Job>> Jobs(std::string_view account_id, int limit, std::string_view search = {});
  // The account's jobs received at or after since, by status.
  Result<CountMap> JobStats(std::string_view account_id, SysTime since);

  // ---- meta values ----

  // The value, or empty text without error when the key is missing.
  Result<std::string> GetMeta(std::string_view key);
  Error SetMeta(std::string_view key, std::string_view value);
  // Every value whose key starts with prefix, by key.
  Result<std::map<std::string, std::string>> MetaWithPrefix(std::string_view prefix);
  // Removes a key; a missing one is no error.
  Error DeleteMeta(std::string_view key);

  // ---- activity log ----

  // Records an entry, or replaces title, target, state, error and detail of
  // the account's entry with the same kind and non-empty reference (keeping
  // its id and time). Returns the entry's id.
  Result<int64_t> Add(const Event& event);
  // Changes an entry's state and error, and its detail when one is given. Id 0
  // does nothing.
  Error Update(int64_t id, std::string_view state, std::string_view error,
               const std::optional<JsonMap>& detail);
  // The account's entries, newest first, of the given kinds (all when none),
  // whose title, target or error contains the search text (taken literally,
  // trimmed; none when blank), at most limit (200 when limit <= 0).
  Result<std::vector<Event>> Events(std::string_view account_id, const std::vector<std::string>& kinds,
                                    std::string_view search, int limit);

  // Deletes jobs and entries older than age (keeping those without a time),
  // and queue rows sent or gone that have not changed for 24 hours.
  Error Prune(std::chrono::milliseconds age);

 private:
  explicit Store(Database db) : db_(std::move(db)) {}

  // Holds the connection for one call; ok() is false after Close.
  class Lock;

  mutable std::recursive_mutex mu_;
  Database db_;
};

}  // namespace tarnel::history
