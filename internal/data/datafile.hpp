// Data files as data sources: delimited text (.csv, .tsv, .txt) and workbooks
// (.xlsx, .xlsm). A read loads a private copy of the file into the caller's
// in-memory SQLite database, one all-text table per sheet; a write reads the
// file itself, changes it in memory and replaces it by renaming a complete
// temporary file over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/data_connection.hpp"
#include "internal/history/sqlite.hpp"

namespace tarnel::data {

// One column of a file write: the header to fill and the parameter whose value
// goes there. JSON keys "column" and "param".
struct ColumnMap {
  std::string Column;
  std::string Param;

  bool operator==(const ColumnMap&) const = default;
};
nlohmann::ordered_json ToJson(const ColumnMap& m);
tarnel::Result<ColumnMap> ColumnMapFromJson(const nlohmann::json& j);

// A file's rows as cell texts, the header row first.
using CellRows = std::vector<std::vector<std::string>>;

// The rows a write touched, with its error. On a refused write (the cap) the
// count is the number of rows that would have changed.
struct Affected {
  int64_t Count = 0;
  Error Err;
};

// How a cell that an edit fills should be stored where the file can tell
// types apart (workbooks): numbers and booleans as typed cells, the rest as
// text.
enum class CellKind { Text, Number, Bool };

// What an edit gives back: the changed rows, the count of rows it affected,
// its error, and the kind of each cell it filled from a typed value (row and
// column counted from 0 in Rows).
struct EditOutcome {
  CellRows Rows;
  int64_t Count = 0;
  Error Err;
  std::map<std::pair<size_t, size_t>, CellKind> Kinds;
};
using Edit = std::function<EditOutcome(CellRows)>;

// "size-mtimeNs" of the file: its size in bytes and its modification time in
// nanoseconds since 1970 UTC; the error of reading its attributes otherwise.
tarnel::Result<std::string> Fingerprint(const std::string& path);

// Loads the data file at path into db (a fresh in-memory database) through a
// temporary copy that is removed whatever the outcome.
Error loadFile(const Context& ctx, history::Database& db, const std::string& path);
// A copy of the file in the system's temporary folder, "tarnel-local-data-*"
// with the file's extension; the caller removes it.
tarnel::Result<std::string> copyToTemp(const std::string& path);
// Loads one delimited file into the table.
Error loadCSV(const Context& ctx, history::Database& db, const std::string& path, const std::string& table);
// Loads every sheet of a workbook, one table per sheet, in workbook order.
Error loadWorkbook(const Context& ctx, history::Database& db, const std::string& path);
// Creates and fills one all-text table from rows (header first). No rows, or
// no row with a cell, creates nothing.
Error loadRows(const Context& ctx, history::Database& db, const std::string& table, const CellRows& rows);

// The separator of the text's first line: ',', ';', '\t' or '|'.
char sniffSeparator(std::string_view text);
// The identifier form of a text (ASCII letters, digits and '_'); fallback when
// nothing is left.
std::string ident(std::string_view text, std::string_view fallback);
// The index of the header that matches name (trimmed, without regard to
// case, or by identifier form), or -1.
int indexOf(const std::vector<std::string>& header, std::string_view name);
// The text a parameter value takes in a cell; null (or a missing parameter,
// nullptr) gives the empty text.
std::string paramText(const nlohmann::json* value);

// Adds one row to the file of the connection (kind file). The count is 1 on
// success.
Affected AppendRow(const std::string& table, const std::vector<ColumnMap>& columns,
                   const nlohmann::json& params, const config::DataConnection& conn);
// Fills the mapped columns of every row whose key cell equals the key
// parameter's text. With max_rows above 0, more matches than that change
// nothing and fail.
Affected UpdateRows(const std::string& table, const std::string& key_column,
                    const std::vector<ColumnMap>& columns, const nlohmann::json& params, int64_t max_rows,
                    const config::DataConnection& conn);

// Applies an edit to the file at path, picking the writer by extension;
// table names the sheet of a workbook. Writes to one file are serialised.
Affected editFile(const std::string& path, const std::string& table, const Edit& edit);
Affected editCSV(const std::string& path, const Edit& edit);
Affected editWorkbook(const std::string& path, const std::string& table, const Edit& edit);

}  // namespace tarnel::data
