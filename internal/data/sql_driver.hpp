// What the database clients of the data module share: how each is made, how
// they wait on a socket under a context, and how a parameter value reads.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/data/sql.hpp"

namespace tarnel::history {
class Database;
}

namespace tarnel::data::driver {

tarnel::Result<std::unique_ptr<DB>> openSQLite(std::string_view text);
// Bounds what one statement may build on a loaded data file: no text or blob
// longer than any one value of the file can be (zeroblob, randomblob, printf
// widths and replace all stop there), and no statement text over 1 MiB.
void limitDataFile(history::Database& db);
tarnel::Result<std::unique_ptr<DB>> openPostgres(std::string_view text);
tarnel::Result<std::unique_ptr<DB>> openMySQL(std::string_view text);
tarnel::Result<std::unique_ptr<DB>> openODBC(std::string_view text);
// The keywords libpq itself takes; any other key is a server setting, which
// libpq passes in its "options" as "-c key=value".
const std::set<std::string>& libpqKeywords();

// What a wait on a socket ended with.
struct Ready {
  bool read = false;
  bool write = false;
  bool timeout = false;  // `until` passed
  bool done = false;     // the context ended
  Error err;             // the wait itself failed
};
// Waits until the socket can be read (or written), `until` passes or the
// context ends (noticed within a few tens of milliseconds).
Ready waitSocket(long long fd, bool read, bool write, const Context& ctx, std::optional<SteadyTime> until);

// A parameter as the clients bind it.
struct Arg {
  enum class Kind { Null, Bool, Int, Float, Text } kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string text;  // Text; also the text form of every other kind
};
// Integral numbers (below 2^53) bind as integers so that they compare equal
// to integer and text columns; lists and objects bind as their JSON text.
Arg argOf(const nlohmann::json& v);

// The error of an operation that the context ended.
Error contextError(const Context& ctx, std::string_view what);

// Percent-decoding of URI parts (invalid escapes are kept as they stand).
std::string unescapeURI(std::string_view s);

}  // namespace tarnel::data::driver
