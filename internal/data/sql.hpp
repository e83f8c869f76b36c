// Connections to a local data source and the one read or write that the
// Tarnel asks of it. Every operation opens its own handle (one connection),
// works under deadlines and closes the handle before it returns; the statement
// guard runs before anything is opened, and parameters are always bound by
// the database client, never put into the statement's text.
//
// The password reaches these functions as an argument and goes into the
// connection text only: nothing here logs, and no error holds either.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/data_connection.hpp"
// datafile.hpp names tarnel::Result<T> unqualified: it must come before the
// data::Result record of data.hpp.
#include "internal/data/datafile.hpp"
// (keep apart)
#include "internal/data/data.hpp"

namespace tarnel::history {
class Database;
}

namespace tarnel::data {

// The database client that serves a connection.
enum class Client { SQLite, MySQL, PostgreSQL, SQLServer };

// A client and its connection text, in that client's own syntax.
struct Source {
  data::Client Client = data::Client::SQLite;
  std::string Text;
};

// A date and time as a client scans it: seconds since 1970 UTC and the zone's
// offset east of UTC in minutes (0 is written "Z").
struct DateTime {
  int64_t UnixSeconds = 0;
  int OffsetMinutes = 0;
};
// A byte string as a client scans it.
struct Bytes {
  std::string Data;
};
// One scanned value, before plain.
using Scanned = std::variant<std::monostate, bool, int64_t, double, float, std::string, Bytes, DateTime>;

// A statement with its parameters replaced by placeholders, and the values in
// placeholder order.
struct Bound {
  std::string Text;
  std::vector<nlohmann::json> Args;
};

// Replaces every :name outside quotes and comments with the placeholder of the
// kind's client ($1, $2... for postgres, ? for the others), one per
// occurrence; a name missing from params binds null. "::" stays.
Bound Bind(std::string_view kind, std::string_view statement, const Params& params);

// The client and connection text for a connection, or "tipo de conexión
// desconocido «%s»" for a kind no client serves.
tarnel::Result<Source> DSN(const config::DataConnection& conn, std::string_view password);

// The key=value pairs of an Options text (separated by "&", ";" and blanks; a
// later key replaces an earlier one).
std::map<std::string, std::string> options(std::string_view text);

// The result of a query on an open handle. Not thread-safe.
class Rows {
 public:
  virtual ~Rows() = default;
  virtual const std::vector<std::string>& Columns() const = 0;
  // Moves to the next row: true when one is ready, false at the end or on a
  // failure (then Err tells which).
  virtual bool Next() = 0;
  // The current row, one value per column.
  virtual Error Scan(std::vector<Scanned>& row) = 0;
  virtual Error Err() const = 0;
  // Ends the result; rows not read are given up.
  virtual Error Close() = 0;
};

// An open handle: one connection, used by one call at a time.
class DB {
 public:
  virtual ~DB() = default;
  virtual data::Client Client() const = 0;
  // Connects when not yet connected and checks that the server answers.
  virtual Error Ping(const Context& ctx) = 0;
  virtual Error Begin(const Context& ctx, bool read_only) = 0;
  virtual Error Commit(const Context& ctx) = 0;
  // ErrRollbackIncomplete when the server could not undo everything (tables
  // without transactions).
  virtual Error Rollback(const Context& ctx) = 0;
  // Runs a statement; the rows it affected.
  virtual tarnel::Result<int64_t> Exec(const Context& ctx, std::string_view sql,
                                       const std::vector<nlohmann::json>& args) = 0;
  virtual tarnel::Result<std::unique_ptr<Rows>> Query(const Context& ctx, std::string_view sql,
                                                      const std::vector<nlohmann::json>& args) = 0;
  virtual Error Close() = 0;
  // The in-memory database of a data-file handle; nullptr for servers.
  virtual history::Database* SQLite() { return nullptr; }
};

inline const Error ErrRollbackIncomplete = NewError("some changed tables could not be rolled back");

// A handle for a client and connection text; a server is reached at the
// handle's first call.
tarnel::Result<std::unique_ptr<DB>> openDB(const Source& src);

// A ready handle: a data file loaded into its in-memory database, or a server
// that answered a ping within 15 seconds.
tarnel::Result<std::unique_ptr<DB>> Open(const Context& ctx, const config::DataConnection& conn,
                                         std::string_view password);

// Nothing when the source answers, else an error in the words of friendly.
Error Test(const Context& ctx, const config::DataConnection& conn, std::string_view password);

// One guarded read, in a transaction that is never committed (read-only on
// every kind but sqlserver), capped at limits.rowCap() rows.
tarnel::Result<data::Result> Query(const Context& ctx, const config::DataConnection& conn,
                                   std::string_view password, std::string_view statement,
                                   const Params& params, const Limits& limits);

// One batch of a streamed read. Rows may be moved away by the sink.
struct Batch {
  const std::vector<std::string>* Columns = nullptr;
  std::vector<Row> Rows;
  bool Last = false;       // no batch follows
  bool Truncated = false;  // on the last: the result held more rows than the cap
};
// Takes one batch; an error ends the read with that error.
using BatchSink = std::function<Error(Batch&)>;

// What a streamed read handed over in all.
struct ReadSummary {
  std::vector<std::string> Columns;
  int64_t Rows = 0;
  bool Truncated = false;
};

// Query, with the rows handed to sink as they arrive, at most batch_rows at a
// time (so that no more are held at once), in order. Every batch but the last
// is full; the last (possibly empty) always comes, unless the read fails or
// the sink refuses a batch: then the error is returned and no batch follows.
// When the result holds more rows than the cap, the last batch carries the
// rows up to the cap and Truncated.
tarnel::Result<ReadSummary> QueryBatches(const Context& ctx, const config::DataConnection& conn,
                                         std::string_view password, std::string_view statement,
                                         const Params& params, const Limits& limits, size_t batch_rows,
                                         const BatchSink& sink);

// One guarded write, rolled back when it touches more rows than the cap. On
// the cap error Count is the number of rows the statement touched.
Affected Exec(const Context& ctx, const config::DataConnection& conn, std::string_view password,
              std::string_view statement, const Params& params, const WriteLimits& limits);

// The plain form of a scanned value: date-times as RFC 3339 text, byte
// strings as text, the rest as they are.
Value plain(const Scanned& v);
Value plain(Scanned&& v);  // moves texts instead of copying them
// plain(v) into out; a text takes the place of the text out held, which v
// then holds, so that a read that fills the same row and the same scanned
// values again and again makes no new buffers for them.
void plainInto(Scanned& v, Value& out);

// The error with a Spanish text for the common failures (a deadline, a
// refused login, a server out of reach), or unchanged.
Error friendly(const Error& err);

}  // namespace tarnel::data
