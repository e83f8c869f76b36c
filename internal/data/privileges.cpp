// The privilege warnings of a connection's database user, per server kind.
#include <algorithm>
#include <set>

#include "internal/base/strutil.hpp"
#include "internal/data/schema.hpp"

namespace tarnel::data {

namespace {

// Shared by all the queries of one report, including the one per table on PostgreSQL; opening the
// connection is not counted.
constexpr Duration kPrivilegesTimeout = std::chrono::seconds(10);

// The set removes duplicates but sorts alphabetically, so the result is rebuilt in the order of
// kWarningOrder. A code missing from that list is silently dropped, so a new warning has to be
// added there too.
std::vector<std::string> ordered(const std::set<std::string, std::less<>>& found) {
  std::vector<std::string> out;
  for (std::string_view k : kWarningOrder)
    if (found.contains(k)) out.emplace_back(k);
  return out;
}

// Accepts a boolean as a bool, a number or text, since its form depends on what was scanned.
// Anything else counts as false and raises no warning.
bool truthy(const Scanned& v) {
  if (auto* b = std::get_if<bool>(&v)) return *b;
  if (auto* i = std::get_if<int64_t>(&v)) return *i != 0;
  if (auto* s = std::get_if<std::string>(&v)) return *s == "t" || *s == "true" || *s == "1";
  return false;
}

// Gives a value only when it is clearly a number: 1.0 becomes 1, while 0.5, or text other than "1"
// and "0", gives nullopt.
std::optional<int64_t> integer(const Scanned& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (auto* d = std::get_if<double>(&v))
    return static_cast<int64_t>(*d) == *d ? std::optional(int64_t(*d)) : std::nullopt;
  if (auto* s = std::get_if<std::string>(&v)) {
    if (*s == "1") return 1;
    if (*s == "0") return 0;
  }
  return std::nullopt;
}

// The rows of a query, every failure in the words of friendly.
tarnel::Result<std::vector<std::vector<Scanned>>> rowsOf(const Context& ctx, DB& db, std::string_view sql,
                                                         const std::vector<nlohmann::json>& args = {}) {
  auto rows = db.Query(ctx, sql, args);
  if (!rows) return std::unexpected(friendly(rows.error()));
  std::vector<std::vector<Scanned>> out;
  Error err;
  // Next also returns false when reading breaks off, so the end of the loop alone does not prove
  // that all rows arrived; Err is asked afterwards.
  while ((*rows)->Next()) {
    std::vector<Scanned> row;
    if (Error e = (*rows)->Scan(row)) {
      err = e;
      break;
    }
    out.push_back(std::move(row));
  }
  // The first failure wins, in the order Scan, Err, Close. Close runs in each case, even after a
  // failed Scan, and on an error the rows read so far are discarded.
  if (!err) err = (*rows)->Err();
  Error closed = (*rows)->Close();
  if (!err) err = closed;
  if (err) return std::unexpected(friendly(err));
  return out;
}

}  // namespace

// Splits at the last separator: "A ON B ON C" with " ON " gives "A ON B" and "C". Without a
// separator the whole text comes back first, with false. The parts are views into s, which must
// outlive them.
std::tuple<std::string_view, std::string_view, bool> cutLast(std::string_view s, std::string_view sep) {
  size_t at = s.rfind(sep);
  if (at == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, at), s.substr(at + sep.size()), true};
}

// Reads the lines of SHOW GRANTS as text. "GRANT SELECT, INSERT ON `shop`.* TO `u`@`%`" splits
// into the privileges "SELECT, INSERT" and the target after ON; INSERT then adds "writes", and
// SELECT adds nothing.
std::vector<std::string> MySQLWarnings(const std::vector<std::string>& lines) {
  static const std::set<std::string, std::less<>> ddl = {"CREATE",
                                                         "DROP",
                                                         "ALTER",
                                                         "INDEX",
                                                         "EVENT",
                                                         "TRIGGER",
                                                         "REFERENCES",
                                                         "CREATE VIEW",
                                                         "CREATE ROUTINE",
                                                         "ALTER ROUTINE",
                                                         "CREATE TEMPORARY TABLES"};
  static const std::set<std::string, std::less<>> super = {"SUPER", "RELOAD", "PROCESS", "SHUTDOWN",
                                                           "SYSTEM_USER"};
  static const std::set<std::string, std::less<>> grant = {"GRANT OPTION", "CREATE USER", "ROLE_ADMIN"};
  std::set<std::string, std::less<>> found;
  for (const std::string& raw : lines) {
    // The views taken below point into this copy, so it has to live until the end of the
    // iteration.
    std::string line = strutil::ToUpper(raw);
    // Checked on the whole line, because the clause stands at the end, after the part that holds
    // the privileges.
    if (line.find("WITH GRANT OPTION") != std::string::npos) found.insert("grant");
    std::string_view rest = line;
    if (rest.starts_with("GRANT ")) rest.remove_prefix(6);
    rest = strutil::TrimSpace(rest);
    auto [privs, target, ok] = cutLast(rest, " ON ");
    // A line that grants a role has no ON part and lists no privileges to sort.
    if (!ok) continue;
    // The target still carries the TO clause, hence a prefix test and not equality.
    bool global = strutil::TrimSpace(target).starts_with("*.*");
    for (std::string_view p : strutil::Split(privs, ",")) {
      p = strutil::TrimSpace(p);
      // Privileges on columns carry a list: "UPDATE (A, B)" is split at the comma into "UPDATE (A"
      // and "B)". The first is cut back to UPDATE, and the second matches nothing.
      if (size_t paren = p.find('('); paren != std::string_view::npos)
        p = strutil::TrimSpace(p.substr(0, paren));
      if (p == "ALL" || p == "ALL PRIVILEGES") {
        // ALL on a single database does not make a superuser; only the *.* target does.
        if (global) found.insert("superuser");
        found.insert({"writes", "ddl", "server_files"});
      } else if (p == "INSERT" || p == "UPDATE" || p == "DELETE") {
        found.insert("writes");
      } else if (ddl.contains(p)) {
        found.insert("ddl");
      } else if (p == "FILE") {
        found.insert("server_files");
      } else if (super.contains(p)) {
        found.insert("superuser");
      } else if (grant.contains(p)) {
        found.insert("grant");
      }
    }
  }
  return ordered(found);
}

// The positions are those of the columns selected in sqlServerPrivileges, so both must change
// together. A missing or empty value counts as no. One role can raise several warnings: db_owner
// alone gives grant, ddl and writes.
std::vector<std::string> sqlServerWarnings(const std::vector<std::optional<int64_t>>& values) {
  auto is = [&](size_t i) { return i < values.size() && values[i] == 1; };
  bool sysadmin = is(0), securityadmin = is(1), bulkadmin = is(2), bulk = is(3), owner = is(4),
       ddladmin = is(5), writer = is(6);
  std::set<std::string, std::less<>> found;
  if (sysadmin) found.insert("superuser");
  if (bulkadmin || bulk) found.insert("server_files");
  if (securityadmin || owner) found.insert("grant");
  if (owner || ddladmin) found.insert("ddl");
  if (owner || writer) found.insert("writes");
  return ordered(found);
}

tarnel::Result<std::vector<std::string>> mysqlPrivileges(const Context& ctx, DB& db) {
  auto rows = rowsOf(ctx, db, "SHOW GRANTS FOR CURRENT_USER()");
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> lines;
  for (auto& row : *rows) {
    if (row.empty()) continue;
    // Brings the scanned cell to a plain Value first; a cell that is still not text is skipped.
    Value v = plain(std::move(row[0]));
    if (auto* s = std::get_if<std::string>(&v)) lines.push_back(std::move(*s));
  }
  return MySQLWarnings(lines);
}

tarnel::Result<std::vector<std::string>> postgresPrivileges(const Context& ctx, DB& db,
                                                            const std::vector<std::string>& tables) {
  // A built-in role is asked about only where the server has it.
  static constexpr const char* kQuery =
      "SELECT r.rolsuper, (r.rolcreaterole OR r.rolcreatedb), "
      "(CASE WHEN EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'pg_read_server_files') "
      "THEN pg_has_role('pg_read_server_files', 'USAGE') ELSE false END) OR "
      "(CASE WHEN EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'pg_write_server_files') "
      "THEN pg_has_role('pg_write_server_files', 'USAGE') ELSE false END), "
      "(CASE WHEN EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'pg_execute_server_program') "
      "THEN pg_has_role('pg_execute_server_program', 'USAGE') ELSE false END), "
      "COALESCE(has_schema_privilege(current_schema(), 'CREATE'), false) "
      "FROM pg_roles r WHERE r.rolname = current_user";
  auto rows = rowsOf(ctx, db, kQuery);
  if (!rows) return std::unexpected(rows.error());
  // No row or too few columns is an error, because an empty list would read as a user with no
  // privileges worth a warning.
  if (rows->empty() || (*rows)[0].size() < 5)
    return std::unexpected(friendly(NewError("the role of the current user could not be read")));
  const auto& r = (*rows)[0];
  std::set<std::string, std::less<>> found;
  // The indexes follow the column order of kQuery.
  if (truthy(r[0])) found.insert("superuser");
  if (truthy(r[1])) found.insert("grant");
  if (truthy(r[2])) found.insert("server_files");
  if (truthy(r[3])) found.insert("server_program");
  if (truthy(r[4])) found.insert("ddl");
  for (const std::string& t : tables) {
    // A pattern such as clientes_* names no single table that has_table_privilege could be asked
    // about.
    if (t.find('*') != std::string::npos || strutil::TrimSpace(t).empty()) continue;
    auto w = rowsOf(ctx, db,
                    "SELECT has_table_privilege($1, 'INSERT') OR has_table_privilege($1, 'UPDATE') OR "
                    "has_table_privilege($1, 'DELETE')",
                    {t});
    if (!w) continue;  // a table that is not there, for one
    if (!w->empty() && !(*w)[0].empty() && truthy((*w)[0][0])) {
      found.insert("writes");
      // One writable table is enough for the warning, so the remaining ones are not queried.
      break;
    }
  }
  return ordered(found);
}

tarnel::Result<std::vector<std::string>> sqlServerPrivileges(const Context& ctx, DB& db) {
  auto rows =
      rowsOf(ctx, db,
             "SELECT IS_SRVROLEMEMBER('sysadmin'), IS_SRVROLEMEMBER('securityadmin'), "
             "IS_SRVROLEMEMBER('bulkadmin'), HAS_PERMS_BY_NAME(NULL, NULL, 'ADMINISTER BULK OPERATIONS'), "
             "IS_MEMBER('db_owner'), IS_MEMBER('db_ddladmin'), IS_MEMBER('db_datawriter')");
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty())
    return std::unexpected(friendly(NewError("the roles of the current login could not be read")));
  std::vector<std::optional<int64_t>> values;
  // Each column keeps its place even when it is NULL or unreadable, since sqlServerWarnings goes
  // by position.
  for (const Scanned& v : (*rows)[0]) values.push_back(integer(v));
  return sqlServerWarnings(values);
}

// Opens a connection of its own for the report and closes it before returning. Errors from the
// per-server functions have already been through friendly and are passed on as they are.
tarnel::Result<std::vector<std::string>> Privileges(const Context& ctx, const config::DataConnection& conn,
                                                    std::string_view password) {
  // A data file has no database user, so there is nothing to report and nothing is opened.
  if (conn.Kind == "file") return std::vector<std::string>{};
  auto opened = Open(ctx, conn, password);
  if (!opened) return std::unexpected(friendly(opened.error()));
  std::unique_ptr<DB> db = std::move(*opened);
  // Derived from the caller's context, so the caller's own cancellation still stops the queries.
  auto [pctx, cancel] = WithTimeout(ctx, kPrivilegesTimeout);
  // The result for a kind that none of the branches handles: an empty list, not an error.
  tarnel::Result<std::vector<std::string>> out = std::vector<std::string>{};
  if (conn.Kind == "mysql") {
    out = mysqlPrivileges(pctx, *db);
  } else if (conn.Kind == "postgres") {
    out = postgresPrivileges(pctx, *db, conn.Tables);
  } else if (conn.Kind == "sqlserver") {
    out = sqlServerPrivileges(pctx, *db);
  }
  cancel();
  // The report's own outcome is the one that counts; a close failure changes nothing read.
  Error closed = db->Close();
  static_cast<void>(closed);
  return out;
}

}  // namespace tarnel::data
