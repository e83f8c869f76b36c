// What a connection's database user may do beyond reading, and which tables
// and columns a connection exposes: the reports a person and the Tarnel get
// when a connection is saved or tested. Each opens and closes its own handle.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/data/sql.hpp"

namespace tarnel::data {

// One table of a schema report.
struct Table {
  std::string Name;  // bare on MySQL and data files; "schema.name" on PostgreSQL and SQL Server
  std::vector<std::string> Columns;

  bool operator==(const Table&) const = default;
};
nlohmann::ordered_json ToJson(const Table& t);

inline constexpr size_t kSchemaMaxTables = 500;
inline constexpr size_t kSchemaMaxColumns = 500;

// The warning keys, in the order every report gives them.
inline constexpr std::string_view kWarningOrder[] = {"superuser", "server_files", "server_program",
                                                     "writes",    "ddl",          "grant"};

// The warning keys of the connection's user; none for data files (nothing is
// opened for them). Errors in the words of friendly.
tarnel::Result<std::vector<std::string>> Privileges(const Context& ctx, const config::DataConnection& conn,
                                                    std::string_view password);
// The keys of a MySQL grant listing, one line per grant.
std::vector<std::string> MySQLWarnings(const std::vector<std::string>& lines);
// The keys of the seven SQL Server answers (sysadmin, securityadmin,
// bulkadmin, the bulk permission, db_owner, db_ddladmin, db_datawriter); a
// value counts only when it is exactly 1.
std::vector<std::string> sqlServerWarnings(const std::vector<std::optional<int64_t>>& values);

tarnel::Result<std::vector<std::string>> mysqlPrivileges(const Context& ctx, DB& db);
tarnel::Result<std::vector<std::string>> postgresPrivileges(const Context& ctx, DB& db,
                                                            const std::vector<std::string>& tables);
tarnel::Result<std::vector<std::string>> sqlServerPrivileges(const Context& ctx, DB& db);

// The part before the last sep, the part after it, and whether sep occurs
// (when not: the whole text and "").
std::tuple<std::string_view, std::string_view, bool> cutLast(std::string_view s, std::string_view sep);

// The tables the connection admits with their columns: servers capped at
// 500 tables of 500 columns, data files whole. A report cut short of rows by
// a failure comes back with the tables read so far and the failure.
struct SchemaReport {
  std::vector<Table> Tables;
  Error Err;
};
SchemaReport Schema(const Context& ctx, const config::DataConnection& conn, std::string_view password);
// Every table of a loaded data file with its columns, in name order.
tarnel::Result<std::vector<Table>> sqliteSchema(const Context& ctx, DB& db);
// Whether the connection's Tables list admits a table as the report names it.
bool tableAllowed(std::string_view name, const config::DataConnection& conn);

}  // namespace tarnel::data
