// What the store's files share: time columns, the connection guard, row reads.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "internal/base/clock.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/history/store.hpp"

namespace tarnel::history {

// The value of a time column: whole milliseconds since 1970, 0 for unset.
inline int64_t toMillis(SysTime t) {
  return timeutil::IsZero(t) ? 0 : timeutil::UnixMilli(t);
}
inline SysTime fromMillis(int64_t ms) {
  return ms == 0 ? timeutil::ZeroTime : timeutil::FromUnixMilli(ms);
}
inline int64_t nowMillis() {
  return toMillis(Now());
}

class Store::Lock {
 public:
  explicit Lock(const Store& s) : lock_(s.mu_), open_(s.db_.IsOpen()) {}
  bool ok() const { return open_; }

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  bool open_;
};

// The columns of queue in the order readItem expects.
inline constexpr const char* kItemColumns =
    "id, account_id, folder_uuid, path, size, mtime, sha256, state, attempts, next_at, last_error, job_uuid, "
    "first_seen, stable_at, updated_at, client_ref";
Item readItem(const Statement& st);

// Steps a query and collects every row with read.
template <typename T, typename F>
Result<std::vector<T>> collect(Statement& st, F&& read) {
  std::vector<T> out;
  for (;;) {
    auto row = st.Step();
    if (!row) return Fail(row.error());
    if (!*row) return out;
    out.push_back(read(st));
  }
}

// Decodes a JSON column; text that is no JSON object gives an empty map.
JsonMap decodeMap(const std::string& text);

// The search text as a LIKE pattern (with ESCAPE '\\') that matches it
// literally anywhere.
inline std::string likePattern(std::string_view text) {
  std::string p = "%";
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') p += '\\';
    p += c;
  }
  p += '%';
  return p;
}
// Encodes a map as JSON text.
std::string encodeMap(const JsonMap& m);

}  // namespace tarnel::history
