// HTTP JSON APIs as data sources: a data run names a call (method, path, where
// the list lies in the reply, which fields become columns, optional ids); the
// call is checked against the connection's allow-list before anything leaves
// the computer, authenticated as the connection says, and its reply turned
// into rows like those of a SQL read.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/data_connection.hpp"
#include "internal/data/data.hpp"

namespace tarnel::httpapi {

// One column of the rows: the dotted path of a value inside one element of
// the list, and the column's name (blank: Field names it).
struct Column {
  std::string Field;
  std::string As;
};

// One call of a data run.
struct Call {
  std::string Method;
  std::string Path;  // below the base address, "/"-first, optional query; "{id}" marks the id
  std::string Root;  // dotted path of the list in the reply; blank: the reply itself
  std::vector<Column> Columns;
};

// The HTTP client of one Fetch or FetchMany: each whole exchange (the body's
// reading included) is bound to Timeout.
struct Client {
  Duration Timeout = std::chrono::seconds(60);
};

// A reply of do_.
struct Reply {
  long Status = 0;
  std::string Body;
};

// The reason a call is refused, or nothing when the allow-list admits it.
std::optional<std::string> Refuse(std::string_view method, std::string_view path,
                                  const std::vector<config::AllowRule>& allow);
// The method's own refusal (one word of ASCII letters, as sent), or nothing.
std::optional<std::string> refuseMethod(std::string_view method);
// The path's own refusals (before the allow-list), or nothing.
std::optional<std::string> refusePath(std::string_view path);
// The path cut before its first "?".
std::string_view pathOnly(std::string_view path);
// Whether the whole path matches pattern, "*" standing for any run of
// characters ("/" included), every other character for itself.
bool matches(std::string_view pattern, std::string_view path);

// The token to send for the connection (empty: none).
tarnel::Result<std::string> authenticate(const Context& ctx, const Client& client,
                                         const config::DataConnection& conn, const std::string& password);
// Posts the JSON login of a bearer_login connection; the token of its reply.
tarnel::Result<std::string> login(const Context& ctx, const Client& client,
                                  const config::DataConnection& conn, const std::string& password);
// One request below the base address ("do" in the API's own terms).
tarnel::Result<Reply> do_(const Context& ctx, const Client& client, const config::DataConnection& conn,
                          std::string_view method, std::string_view path, const std::string& token);

// One call. rowCap 0 or less: none; timeout 0 or less: 60 s.
tarnel::Result<data::Result> Fetch(const Context& ctx, const config::DataConnection& conn,
                                   const std::string& password, const Call& call, int64_t rowCap,
                                   Duration timeout);
// One call per id, "{id}" replaced by the id as one path segment; without
// ids it is Fetch.
tarnel::Result<data::Result> FetchMany(const Context& ctx, const config::DataConnection& conn,
                                       const std::string& password, const Call& call,
                                       const std::vector<std::string>& ids, int64_t rowCap, Duration timeout);

// ---- from a reply to rows ----------------------------------------------------

tarnel::Result<std::vector<data::Row>> projectRows(std::string_view body, std::string_view root,
                                                   const std::vector<Column>& columns);
// projectRows with the column names, the rows cut at rowCap (0 or less: none).
tarnel::Result<data::Result> project(std::string_view body, const Call& call, int64_t rowCap);
// The value at a dotted path (blank: v itself); null where a step is missing
// or not an object.
nlohmann::json valueAt(const nlohmann::json& v, std::string_view path);
// A JSON value as one cell: scalars as they are, objects and lists as their
// JSON text, null when it cannot be written.
data::Value cell(const nlohmann::json& v);
std::vector<std::string> columnsOf(const std::vector<Column>& columns);
// An id as one path segment: unreserved and sub-delimiter bytes kept, every
// other byte "%XX".
std::string escapeSegment(std::string_view id);

}  // namespace tarnel::httpapi
