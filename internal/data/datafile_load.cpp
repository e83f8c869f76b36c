// Loading data files into an in-memory database: fingerprints, the private
// copy, extensions and the all-text tables.

#include <sqlite3.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <new>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"
#include "internal/data/csv.hpp"
#include "internal/data/datafile.hpp"
#include "internal/data/datafile_internal.hpp"
#include "internal/data/datafile_io.hpp"

namespace tarnel::data {

namespace fs = std::filesystem;

// A single stat supplies both halves, so the contents are not read: 1024 bytes modified 5 ns after
// the epoch give "1024-5". Equal strings mean equal size and time, not that the bytes were
// compared.
tarnel::Result<std::string> Fingerprint(const std::string& path) {
  io::Facts st;
  if (io::stat(path, st) != 0) return Fail(fsutil::MakePathError("stat", path, errno));
  return fmt::format("{}-{}", st.size, st.mtime_ns);
}

// The dot is part of the answer and letters are lowered, so "MAYUS.CSV" gives ".csv". The last dot
// may belong to a folder: "a.b/c" first yields ".b/c", and the separator in it turns that into no
// extension.
std::string fileExtension(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string_view ext = path.substr(dot);
  if (ext.find_first_of("/\\") != std::string_view::npos) return "";
  return strutil::ToLower(ext);
}

// The name alone decides; a workbook saved as ".csv" goes to the delimited reader.
FileKind kindOf(std::string_view path) {
  std::string ext = fileExtension(path);
  if (ext == ".csv" || ext == ".tsv" || ext == ".txt") return FileKind::Delimited;
  if (ext == ".xlsx" || ext == ".xlsm") return FileKind::Workbook;
  return FileKind::Other;
}

std::string baseName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// An empty Error means the path could be examined. A file that has gone gets a message meant for
// the person; other failures keep the system's wording.
Error statFile(const std::string& path) {
  io::Facts st;
  if (io::stat(path, st) == 0) return {};
  // Kept at once, because building a message may itself change errno.
  int err = errno;
  if (err == ENOENT || err == ENOTDIR) return Errorf("el archivo ya no está en «%s»", path);
  return fsutil::MakePathError("stat", path, err);
}

Error notDataFile(const std::string& path) {
  return Errorf("«%s» no es un archivo .xlsx ni .csv", baseName(path));
}

// On success the caller owns the descriptor and must close it, and name holds the path as UTF-8.
// On failure name is left as it was.
tarnel::Result<int> createUnique(const std::string& folder, std::string_view prefix, std::string_view suffix,
                                 std::string& name, uint32_t mode) {
  Result<fsutil::NewFile> made = fsutil::CreateUnique(fsutil::FromUtf8(folder), prefix, suffix, mode);
  if (!made) return Fail(made.error());
  name = fsutil::ToUtf8(made->path);
  return made->fd.Release();
}

// One write may take less than it was offered, so the view moves on by what was taken: 65536 bytes
// offered and 40000 taken leave 25536 for the next round. An interrupted call took nothing and is
// repeated.
Error writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fsutil::MakePathError("write", name, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

tarnel::Result<std::string> copyToTemp(const std::string& path) {
  return copyToTemp(path, nullptr);
}

// On success the caller owns the file at the returned path and has to remove it; after a failure
// nothing is left to remove. A null scan skips the character set check.
tarnel::Result<std::string> copyToTemp(const std::string& path, CharsetScan* scan) {
  int in = io::openRead(path);
  if (in < 0) return Fail(fsutil::MakePathError("open", path, errno));
  std::error_code ec;
  fs::path tmp_dir = fs::temp_directory_path(ec);
  if (ec) tmp_dir = "/tmp";
  std::string name;
  // The copy keeps the original's extension, and mode 0600 limits it to its owner, as the data may
  // be private.
  auto fd = createUnique(fsutil::ToUtf8(tmp_dir), "tarnel-local-data-", fileExtension(path), name, 0600);
  if (!fd) {
    ::close(in);
    return Fail(fd.error());
  }
  Error err;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = fsutil::MakePathError("read", path, errno);
      break;
    }
    if (n == 0) break;
    if (scan != nullptr) scan->feed(std::string_view(buf, static_cast<size_t>(n)));
    if ((err = writeAll(*fd, std::string_view(buf, static_cast<size_t>(n)), name))) break;
  }
  ::close(in);
  // The close runs even after an error, as it is the left operand. It can report a write that
  // failed late, but an earlier error is nearer the cause and is kept.
  if (::close(*fd) != 0 && !err) err = fsutil::MakePathError("close", name, errno);
  if (err) {
    io::remove(name);
    return Fail(err);
  }
  return name;
}

Error tooBig(const std::string& path) {
  return Errorf("«%s» ocupa más de %d MiB, más de lo que se puede cargar", baseName(path),
                static_cast<int64_t>(bounds::kFileBytes >> 20));
}

// The checks run from cheap to costly, before a byte is copied. Their order also picks the
// message: a missing "x.ods" is reported as gone, not as the wrong kind.
Error loadFile(const Context& ctx, history::Database& db, const std::string& path) {
  if (Error e = statFile(path)) return e;
  FileKind kind = kindOf(path);
  if (kind == FileKind::Other) return notDataFile(path);
  io::Facts st;
  // A size equal to the limit passes. Should this second stat fail, the copy goes ahead and its
  // own open reports the reason.
  if (io::stat(path, st) == 0 && static_cast<uint64_t>(st.size) > bounds::kFileBytes) return tooBig(path);
  // A delimited file's character set is settled on the way, as every byte
  // passes through the copy anyway.
  CharsetScan scan;
  auto tmp = copyToTemp(path, kind == FileKind::Delimited ? &scan : nullptr);
  if (!tmp) return tmp.error();
  // The copy is opened and its name removed at once: it is gone however the
  // load ends, a crash included, and errors name the person's file.
  int fd = io::openReadThenRemove(*tmp);
  int open_err = errno;
  if (fd < 0) return fsutil::MakePathError("open", path, open_err);
  try {
    // By now the scan has been fed the whole file, so the reader can rely on its verdict from the
    // first row.
    return kind == FileKind::Delimited ? loadCSVFrom(ctx, db, fd, path, "data", &scan)
                                       : loadWorkbookFrom(ctx, db, fd, path);
  } catch (const std::bad_alloc&) {
    return Errorf("«%s» necesita más memoria de la que hay para cargarlo", baseName(path));
  } catch (const std::exception& e) {
    return Errorf("no se pudo cargar «%s»: %s", baseName(path), e.what());
  }
}

// A run of other bytes becomes one '_', and those at the ends are dropped. "Año 2024" gives
// "A_o_2024", since both bytes of "ñ" fall in one run, and "Total (€)" gives "Total". Underscores
// already in the text are not merged: "__a__b__" gives "a__b". The result may start with a digit,
// so SQL has to quote it.
std::string ident(std::string_view text, std::string_view fallback) {
  std::string_view t = strutil::TrimSpace(text);
  std::string out;
  bool run = false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (ok) {
      out.push_back(c);
      run = false;
    } else if (!run) {
      out.push_back('_');
      run = true;
    }
  }
  size_t a = out.find_first_not_of('_');
  if (a == std::string::npos) return std::string(fallback);
  size_t b = out.find_last_not_of('_');
  return out.substr(a, b - a + 1);
}

namespace {

// Whichever bound is reached first sends the batch: rows for narrow tables, bytes for long texts.
constexpr size_t kBatchRows = 1024;
constexpr size_t kBatchBytes = size_t{4} << 20;

// The column name for a header cell, unique (without regard to case) among
// those given before it: a taken name gets "_2", "_3", … , the first free
// one. The next suffix is kept per name, so that many equal headers cost no
// more than different ones.
std::string uniqueName(std::string base, std::set<std::string>& taken, std::map<std::string, int>& next) {
  std::string key = strutil::ToLower(base);
  std::string candidate = base;
  if (taken.count(key)) {
    // The counter stays in the map between calls. After "Nombre", a second "Nombre" takes 2 and
    // becomes "Nombre_2", and then "nombre" takes 3 and becomes "nombre_3".
    int& n = next.try_emplace(key, 2).first->second;
    do {
      // A suffixed name may itself have been given already, so the loop goes on until one is free.
      candidate = fmt::format("{}_{}", base, n++);
    } while (taken.count(strutil::ToLower(candidate)));
  }
  taken.insert(strutil::ToLower(candidate));
  return candidate;
}

}  // namespace

// One result per name, in the same order, all sharing one set: "Ventas 2024" and "ventas-2024"
// give "Ventas_2024" and "ventas_2024_2".
std::vector<std::string> sheetTables(const std::vector<std::string>& names) {
  std::set<std::string> taken;
  std::map<std::string, int> next;
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(uniqueName(ident(n, "sheet"), taken, next));
  return out;
}

// Rows go in through Add, which sends full batches to flush; Finish must come last, as it writes
// the remaining rows and commits. The table name is put between quotes without escaping, so it
// must have been through ident.
TableLoader::TableLoader(const Context& ctx, history::Database& db, std::string table, size_t max_cols)
    : ctx_(ctx), db_(db), table_(std::move(table)), max_cols_(max_cols), hook_(db.InterruptOnDone(ctx)) {}

TableLoader::~TableLoader() = default;

// Once the context is done, its error replaces the database's, so a cancelled load is told apart
// from a broken one.
Error TableLoader::fail(Error e) const {
  return ctx_.Err() ? ctx_.Err() : e;
}

Error TableLoader::Add(std::vector<std::string>&& row) {
  if (row.size() > max_cols_)
    return Errorf("«%s» tiene más de %d columnas", table_, static_cast<int64_t>(max_cols_));
  // Counted before blank rows are dropped, so a blank row of five cells still makes the table five
  // columns wide.
  widest_ = std::max(widest_, row.size());
  if (!have_header_) {
    have_header_ = true;
    header_ = std::move(row);
    return {};
  }
  bool any = false;
  for (const auto& cell : row) any = any || !cell.empty();
  if (!any) return {};
  // The 16 per cell makes empty cells count too: three cells of 5 bytes add 63.
  for (const auto& cell : row) batch_bytes_ += cell.size() + 16;
  batch_.push_back(std::move(row));
  if (batch_.size() >= kBatchRows || batch_bytes_ >= kBatchBytes) return flush();
  return {};
}

// Brings the table up to width columns and prepares an insert that names them all. The first call
// creates the table; later ones add columns when a wider row turns up.
Error TableLoader::widen(size_t width) {
  std::string quoted_table = fmt::format("\"{}\"", table_);
  size_t had = columns_.size();
  for (size_t i = had; i < width; ++i) {
    // A header that is absent, or has no usable character, is named by its position counted from
    // 1: the second column becomes "c2".
    std::string col = ident(i < header_.size() ? header_[i] : "", "");
    if (col.empty()) col = fmt::format("c{}", i + 1);
    columns_.push_back(uniqueName(col, taken_, next_));
  }
  // Identifiers hold only letters, digits and '_', so quoting them is safe.
  if (!created_) {
    std::string create = "CREATE TABLE " + quoted_table + " (";
    for (size_t i = 0; i < columns_.size(); ++i)
      create += fmt::format("{}\"{}\" TEXT", i ? ", " : "", columns_[i]);
    create += ")";
    if (Error e = db_.Exec(create)) return fail(e);
    created_ = true;
    // Begun once the table exists, so the inserts and later added columns share one transaction
    // instead of each paying for its own.
    auto tx = history::Transaction::Begin(db_);
    if (!tx) return fail(tx.error());
    tx_ = std::move(*tx);
  } else {
    // The old insert lists the old columns, so it is dropped before they change. Rows already
    // stored read as null in the new ones.
    insert_.reset();
    for (size_t i = had; i < width; ++i) {
      if (Error e = db_.Exec(fmt::format("ALTER TABLE {} ADD COLUMN \"{}\" TEXT", quoted_table, columns_[i])))
        return fail(e);
    }
  }
  std::string insert = "INSERT INTO " + quoted_table + " (";
  std::string marks;
  for (size_t i = 0; i < columns_.size(); ++i) {
    insert += fmt::format("{}\"{}\"", i ? ", " : "", columns_[i]);
    marks += i ? ", ?" : "?";
  }
  insert += ") VALUES (" + marks + ")";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_.Handle(), insert.c_str(), static_cast<int>(insert.size()), &st, nullptr) !=
      SQLITE_OK)
    return fail(NewError(sqlite3_errmsg(db_.Handle())));
  insert_.reset(st);
  return {};
}

// Widening comes before binding, because each row fills every column of the prepared insert.
Error TableLoader::flush() {
  if (Error e = ctx_.Err()) return e;
  if (widest_ > columns_.size() || !created_) {
    if (Error e = widen(widest_)) return e;
  }
  size_t width = columns_.size();
  sqlite3_stmt* st = insert_.get();
  // The batch outlives each step, so its texts are bound without a copy.
  for (const auto& row : batch_) {
    for (size_t i = 0; i < width; ++i) {
      // Short rows and empty cells both become null, so queries see one kind of missing value.
      int rc = i < row.size() && !row[i].empty()
                   ? sqlite3_bind_text(st, static_cast<int>(i + 1), row[i].data(),
                                       static_cast<int>(row[i].size()), SQLITE_STATIC)
                   : sqlite3_bind_null(st, static_cast<int>(i + 1));
      if (rc != SQLITE_OK) return fail(NewError(sqlite3_errmsg(db_.Handle())));
    }
    int rc = sqlite3_step(st);
    // A reset keeps the bindings, which is why nulls are bound too: otherwise a cell of the
    // previous row would carry over.
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return fail(NewError(sqlite3_errmsg(db_.Handle())));
  }
  // The bindings point into the batch, so they go before its texts do.
  sqlite3_clear_bindings(st);
  batch_.clear();
  batch_bytes_ = 0;
  return {};
}

Error TableLoader::Finish() {
  // No cell was ever seen, so no table is made. A header alone still gives an empty table.
  if (widest_ == 0) return {};
  if (Error e = flush()) return e;
  insert_.reset();
  if (Error e = tx_.Commit()) return fail(e);
  return {};
}

Error loadRows(const Context& ctx, history::Database& db, const std::string& table, const CellRows& rows) {
  // SIZE_MAX lifts the column limit. Names are not compared between calls, so a repeated one fails
  // when the table is created.
  TableLoader t(ctx, db, ident(table, "sheet"), SIZE_MAX);
  for (const auto& row : rows) {
    if (Error e = t.Add(std::vector<std::string>(row))) return e;
  }
  return t.Finish();
}

}  // namespace tarnel::data
