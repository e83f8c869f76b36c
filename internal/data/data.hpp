// The records shared by the data module: the answer of one read and the bounds
// of a read and of a write.
//
// Note for code inside namespace tarnel::data: the record `Result` below hides
// the alias template tarnel::Result<T>; write tarnel::Result<T> there.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace tarnel::data {

// One value of a row: null, a boolean, an integer, a floating-point number or
// a text. Kept this small (no allocation for short texts) because a read holds
// up to its row cap of them in memory.
struct Value : std::variant<std::nullptr_t, bool, int64_t, double, std::string> {
  using variant::variant;
  Value() : variant(nullptr) {}
  bool is_null() const { return index() == 0; }
  friend bool operator==(const Value& a, const Value& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};
// The JSON form of a value (texts that are not UTF-8 are the caller's to
// mend when dumping).
nlohmann::json ToJson(const Value& v);
std::ostream& operator<<(std::ostream& os, const Value& v);
// Appends the compact JSON text of ToJson(v) (invalid UTF-8 replaced), written
// without building a JSON value for the common cases.
void AppendJSON(std::string& out, const Value& v);
// One row of a read, a value per column in column order.
using Row = std::vector<Value>;
// The parameters of a statement by name, as the Tarnel sent them (a JSON
// object; null or anything else holds no parameter).
using Params = nlohmann::json;

// The answer of one read.
struct Result {
  std::vector<std::string> Columns;  // as the database reports them; duplicates possible
  std::vector<Row> Rows;
  bool Truncated = false;  // the result had more rows than the cap; Rows holds exactly the cap
};

inline constexpr int64_t DefaultMaxRows = 50000;
inline constexpr int64_t DefaultMaxAffected = 1000;
inline constexpr Duration DefaultTimeout = std::chrono::seconds(60);

// The bounds of a read.
struct Limits {
  int64_t MaxRows = 0;  // 0 or less: DefaultMaxRows
  Duration Timeout{};   // 0 or less: DefaultTimeout

  int64_t rowCap() const { return MaxRows > 0 ? MaxRows : DefaultMaxRows; }
  Duration deadline() const { return Timeout > Duration::zero() ? Timeout : DefaultTimeout; }
};

// The bounds of a write.
struct WriteLimits {
  int64_t MaxAffected = 0;  // 0 or less: DefaultMaxAffected
  Duration Timeout{};       // 0 or less: DefaultTimeout

  int64_t affectedCap() const { return MaxAffected > 0 ? MaxAffected : DefaultMaxAffected; }
  Duration deadline() const { return Timeout > Duration::zero() ? Timeout : DefaultTimeout; }
};

// A read that the statement guard refused; Query wraps it with the reason
// ("solo se admite un SELECT: la consulta está vacía").
inline const Error ErrOnlySelect = NewError("solo se admite un SELECT");

}  // namespace tarnel::data
