// Pieces shared by the loaders and writers of data files.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/data/datafile.hpp"
#include "internal/history/sqlite.hpp"

namespace tarnel::data {

class CharsetScan;

// How far a file may make a load or an edit grow. A file beyond them is
// refused with an error rather than taking the process's memory.
namespace bounds {
inline constexpr uint64_t kFileBytes = uint64_t{1} << 30;      // the data file itself
inline constexpr uint64_t kInflatedBytes = uint64_t{4} << 30;  // all parts unpacked from a package
inline constexpr uint64_t kWholePartBytes =
    uint64_t{256} << 20;  // a part parsed whole (workbook, relations, an edited sheet)
inline constexpr uint64_t kSharedStringBytes = uint64_t{256} << 20;  // shared strings' text and index
inline constexpr size_t kCellChars = 32767;  // the text of one cell, as the format allows
inline constexpr uint32_t kSheetRows = 1048576;
inline constexpr uint32_t kSheetCols = 16384;
inline constexpr size_t kStyles = 65536;                  // cell styles, and number formats
inline constexpr size_t kFormatChars = 255;               // one number format code
inline constexpr size_t kRecordBytes = size_t{16} << 20;  // one record of a delimited file
inline constexpr size_t kEditCells = size_t{4} << 20;     // cells an edit holds in memory
}  // namespace bounds

enum class FileKind { Delimited, Workbook, Other };

// The extension from the last '.' of the path (when no folder separator
// follows it), lower-cased; "" when there is none.
std::string fileExtension(std::string_view path);
FileKind kindOf(std::string_view path);
std::string baseName(std::string_view path);

// No error when the file's attributes can be read; "el archivo ya no está en
// «path»" when it does not exist; the system's error otherwise.
Error statFile(const std::string& path);
// "«name» ocupa más de … MiB": a file beyond the bound of what is loaded.
Error tooBig(const std::string& path);
// "«name» no es un archivo .xlsx ni .csv".
Error notDataFile(const std::string& path);

// Creates a new file prefix + random part + suffix in folder, open for
// writing, and gives its descriptor (the caller's to close) and name.
tarnel::Result<int> createUnique(const std::string& folder, std::string_view prefix, std::string_view suffix,
                                 std::string& name, uint32_t mode);
Error writeAll(int fd, std::string_view data, const std::string& name);

// The rename that puts a rewritten file in place of the old one. Tests put
// their own here to see a held file refuse it, as Windows does while another
// program has the file open.
extern int (*renameOver)(const char* from, const char* to);

// Fills one all-text table row by row, as loadRows does for rows held whole:
// the first row given is the header; the table is created (outside the
// transaction) when the first batch of rows is written, widened when a later
// row is wider, and filled in batches inside one transaction.
class TableLoader {
 public:
  // table is the final table name; max_cols the most columns a row may have.
  TableLoader(const Context& ctx, history::Database& db, std::string table, size_t max_cols);
  ~TableLoader();
  TableLoader(const TableLoader&) = delete;
  TableLoader& operator=(const TableLoader&) = delete;

  Error Add(std::vector<std::string>&& row);
  // Writes what is left and commits. Nothing at all, or no row with a cell,
  // creates no table.
  Error Finish();

 private:
  Error flush();
  Error widen(size_t width);
  Error fail(Error e) const;

  const Context& ctx_;
  history::Database& db_;
  std::string table_;
  size_t max_cols_;
  bool have_header_ = false;
  std::vector<std::string> header_;
  std::vector<std::string> columns_;  // names of the table's columns so far
  std::set<std::string> taken_;       // lower-cased names in use
  std::map<std::string, int> next_;   // the next suffix to try per base name
  size_t widest_ = 0;
  std::vector<std::vector<std::string>> batch_;
  size_t batch_bytes_ = 0;
  bool created_ = false;
  history::Transaction tx_;
  struct Finalize {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
  };
  std::unique_ptr<sqlite3_stmt, Finalize> insert_;
  history::InterruptHook hook_;
};

// The most columns a table of db may have.
int64_t columnLimit(history::Database& db);

// Loads from a file already open (and owned from then on), naming display in
// errors: the private copy of a load is opened and removed at once, so that
// nothing is left of it however the load ends.
// A delimited file's character set comes from scan when the copy made one.
Error loadCSVFrom(const Context& ctx, history::Database& db, int fd, const std::string& display,
                  const std::string& table, const CharsetScan* scan = nullptr);
// copyToTemp, feeding every byte copied to scan when there is one.
tarnel::Result<std::string> copyToTemp(const std::string& path, CharsetScan* scan);
Error loadWorkbookFrom(const Context& ctx, history::Database& db, int fd, const std::string& display);

// The table name of each sheet: its identifier form (sheet when empty), made
// unique among the workbook's sheets the way column names are.
std::vector<std::string> sheetTables(const std::vector<std::string>& names);

// What tells a file apart from a changed or replaced one.
struct FileStamp {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtime_ns = 0;
  unsigned mode = 0;  // its access bits
  bool operator==(const FileStamp&) const = default;
};
tarnel::Result<FileStamp> stampOf(const std::string& path);
// An error when the file at path is no longer the one stamped.
Error checkUnchanged(const std::string& path, const FileStamp& before);
// Renames tmp over path once path is checked unchanged; removes tmp and
// fails (with held_message when the rename itself fails) otherwise.
Error renameInto(const std::string& tmp, const std::string& path, const FileStamp& before,
                 std::string_view held_message);
// Writes data to a new file beside path, named prefix + random number +
// suffix and created exclusively, with path's access, and renames it over
// path. The count is returned on success.
Affected replaceFile(const std::string& path, const FileStamp& before, std::string_view prefix,
                     std::string_view suffix, std::string_view data, std::string_view held_message,
                     int64_t count);

// The agent's write lock of a file across its processes (a handle to give
// back), waiting a bounded time for another holder.
tarnel::Result<int> lockAcross(const std::string& path);
void unlockAcross(int handle);

// Holds the write lock of one file (by its canonical path) for as long as it
// lives, in this process and against the agent's other processes, so that
// two edits of a file never interleave. err tells when the lock of the other
// processes could not be had.
class FileLock {
 public:
  explicit FileLock(const std::string& path);
  ~FileLock();
  const Error& err() const;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tarnel::data
