// The schema report of a connection: its admitted tables with their columns.
#include <algorithm>
#include <map>

#include "internal/base/strutil.hpp"
#include "internal/data/schema.hpp"

namespace tarnel::data {

namespace {

// A report opens one handle, reads the table and column names from the database's own catalogue,
// turns each cell into text and keeps the tables that the connection's list admits. Servers answer
// with one query of table and column pairs, which are grouped and capped while they arrive; a data
// file is asked for its tables first and then for the columns of each. This limit covers all those
// queries together, but not the opening, which runs before the timed context is made.
constexpr Duration kSchemaTimeout = std::chrono::seconds(60);

// A null becomes the empty string and any other non-text value its JSON form, so an integer 42
// gives "42".
std::string text(Scanned&& v) {
  Value p = plain(std::move(v));
  if (auto* s = std::get_if<std::string>(&p)) return std::move(*s);
  if (p.is_null()) return "";
  return ToJson(p).dump();
}

// Strips quote characters from the two ends only, in any number and without pairing them. The
// result points into the argument's storage and must not outlive it.
std::string_view unquoted(std::string_view s) {
  auto q = [](char c) { return c == '[' || c == ']' || c == '`' || c == '"'; };
  while (!s.empty() && q(s.front())) s.remove_prefix(1);
  while (!s.empty() && q(s.back())) s.remove_suffix(1);
  return s;
}

// Each query yields the table as the report names it and then one column, ordered by table and by
// position in it. Schema relies on that shape and order when it groups rows and stops at the table
// cap.
const char* serverQuery(std::string_view kind) {
  if (kind == "mysql")
    return "SELECT TABLE_NAME, COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
           "ORDER BY TABLE_NAME, ORDINAL_POSITION";
  if (kind == "postgres")
    return "SELECT table_schema || '.' || table_name, column_name FROM information_schema.columns WHERE "
           "table_schema NOT IN ('pg_catalog', 'information_schema') ORDER BY table_schema, table_name, "
           "ordinal_position";
  if (kind == "sqlserver")
    return "SELECT TABLE_SCHEMA + '.' + TABLE_NAME, COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS ORDER BY "
           "TABLE_SCHEMA, TABLE_NAME, ORDINAL_POSITION";
  return nullptr;
}

}  // namespace

nlohmann::ordered_json ToJson(const Table& t) {
  return {{"name", t.Name}, {"columns", t.Columns}};
}

// Both sides are compared in lower case, but only the entries lose their quotes.
bool tableAllowed(std::string_view name, const config::DataConnection& conn) {
  if (conn.Tables.empty()) return true;
  std::string n = strutil::ToLower(name);
  for (const std::string& raw : conn.Tables) {
    std::string e = strutil::ToLower(unquoted(raw));
    // The dot keeps whole names apart: "ventas" admits "public.ventas" but not "myventas".
    if (n == e || n.ends_with("." + e)) return true;
    if (e.ends_with('*')) {
      std::string stem = e.substr(0, e.size() - 1);
      // The stem may start the name or follow a dot in it, so "pedidos_*" admits
      // "dbo.pedidos_2024". A lone "*" leaves an empty stem, which admits every table.
      if (n.starts_with(stem) || n.find("." + stem) != std::string::npos) return true;
    }
  }
  return false;
}

tarnel::Result<std::vector<Table>> sqliteSchema(const Context& ctx, DB& db) {
  std::vector<std::string> names;
  {
    auto rows = db.Query(ctx, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", {});
    if (!rows) return std::unexpected(rows.error());
    std::vector<Scanned> row;
    Error err;
    while ((*rows)->Next()) {
      if (Error e = (*rows)->Scan(row)) {
        err = e;
        break;
      }
      if (!row.empty()) names.push_back(text(std::move(row[0])));
    }
    // Next returns false both at the end and on a failure. The first error met is the one
    // returned: Scan, then Err, then Close.
    if (!err) err = (*rows)->Err();
    Error closed = (*rows)->Close();
    if (!err) err = closed;
    if (err) return std::unexpected(err);
  }
  std::sort(names.begin(), names.end());
  std::vector<Table> out;
  for (const std::string& name : names) {
    std::string quoted;
    // The name goes into the statement as a quoted literal, so each single quote is doubled:
    // o'neil becomes o''neil.
    for (char c : name) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    auto rows = db.Query(ctx, "SELECT name FROM pragma_table_info('" + quoted + "')", {});
    if (!rows) return std::unexpected(rows.error());
    Table t{name, {}};
    std::vector<Scanned> row;
    while ((*rows)->Next()) {
      if ((*rows)->Scan(row) || row.empty()) continue;  // a row that cannot be read is passed over
      t.Columns.push_back(text(std::move(row[0])));
    }
    Error closed = (*rows)->Close();
    static_cast<void>(closed);  // the columns read are what the report holds
    out.push_back(std::move(t));
  }
  return out;
}

SchemaReport Schema(const Context& ctx, const config::DataConnection& conn, std::string_view password) {
  SchemaReport rep;
  auto opened = Open(ctx, conn, password);
  if (!opened) {
    rep.Err = friendly(opened.error());
    return rep;
  }
  std::unique_ptr<DB> db = std::move(*opened);
  auto [sctx, cancel] = WithTimeout(ctx, kSchemaTimeout);
  if (conn.Kind == "file") {
    auto all = sqliteSchema(sctx, *db);
    if (!all) {
      rep.Err = all.error();
    } else {
      // The list is applied after the whole file has been read, and no cap applies here.
      for (auto& t : *all)
        if (tableAllowed(t.Name, conn)) rep.Tables.push_back(std::move(t));
    }
  } else if (const char* q = serverQuery(conn.Kind)) {
    auto rows = db->Query(sctx, q, {});
    if (!rows) {
      rep.Err = friendly(rows.error());
    } else {
      // Maps a table to its index in rep.Tables; an index stays valid when the vector grows, a
      // reference would not.
      std::map<std::string, size_t, std::less<>> at;
      std::vector<Scanned> row;
      while ((*rows)->Next()) {
        if (Error e = (*rows)->Scan(row)) {
          rep.Tables.clear();
          rep.Err = e;
          break;
        }
        if (row.size() < 2) continue;
        std::string table = text(std::move(row[0])), column = text(std::move(row[1]));
        if (!tableAllowed(table, conn)) continue;
        auto it = at.find(table);
        if (it == at.end()) {
          // Refused tables were skipped above and do not count. Stopping early works because the
          // rows come ordered by table.
          if (rep.Tables.size() >= kSchemaMaxTables) break;
          it = at.emplace(table, rep.Tables.size()).first;
          rep.Tables.push_back({table, {}});
        }
        auto& cols = rep.Tables[it->second].Columns;
        // Surplus columns are dropped, yet the loop goes on so that the next table is reached.
        if (cols.size() < kSchemaMaxColumns) cols.push_back(std::move(column));
      }
      // A failure of Next keeps the tables read so far; an error from Scan is not overwritten.
      if (!rep.Err) rep.Err = (*rows)->Err();
      Error closed = (*rows)->Close();
      static_cast<void>(closed);  // every row wanted was read
    }
  }
  cancel();
  Error closed = db->Close();
  static_cast<void>(closed);  // the report is complete; the handle's close changes nothing in it
  return rep;
}

}  // namespace tarnel::data
