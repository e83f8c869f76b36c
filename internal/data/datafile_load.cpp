// Loading data files into an in-memory database: fingerprints, the private
// copy, extensions and the all-text tables.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"
#include "internal/data/datafile.hpp"
#include "internal/data/datafile_internal.hpp"

namespace tarnel::data {

namespace fs = std::filesystem;

tarnel::Result<std::string> Fingerprint(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(fsutil::MakePathError("stat", path, errno));
  int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return fmt::format("{}-{}", static_cast<int64_t>(st.st_size), ns);
}

std::string fileExtension(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string_view ext = path.substr(dot);
  if (ext.find_first_of("/\\") != std::string_view::npos) return "";
  return strutil::ToLower(ext);
}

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

Error statFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {};
  int err = errno;
  if (err == ENOENT || err == ENOTDIR) return Errorf("el archivo ya no está en «%s»", path);
  return fsutil::MakePathError("stat", path, err);
}

Error notDataFile(const std::string& path) {
  return Errorf("«%s» no es un archivo .xlsx ni .csv", baseName(path));
}

tarnel::Result<int> createUnique(const std::string& folder, std::string_view prefix, std::string_view suffix,
                                 std::string& name, mode_t mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate =
        (fs::path(folder) / fmt::format("{}{}{}", prefix, rng() % 10000000000ULL, suffix)).string();
    int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      name = candidate;
      return fd;
    }
    if (errno != EEXIST) return Fail(fsutil::MakePathError("open", candidate, errno));
  }
  return Fail(Errorf("open %s: could not find a free temporary name", folder));
}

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
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(fsutil::MakePathError("open", path, errno));
  std::error_code ec;
  fs::path tmp_dir = fs::temp_directory_path(ec);
  if (ec) tmp_dir = "/tmp";
  std::string name;
  auto fd = createUnique(tmp_dir.string(), "tarnel-local-data-", fileExtension(path), name, 0600);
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
    if ((err = writeAll(*fd, std::string_view(buf, static_cast<size_t>(n)), name))) break;
  }
  ::close(in);
  if (::close(*fd) != 0 && !err) err = fsutil::MakePathError("close", name, errno);
  if (err) {
    ::unlink(name.c_str());
    return Fail(err);
  }
  return name;
}

Error loadFile(const Context& ctx, history::Database& db, const std::string& path) {
  if (Error e = statFile(path)) return e;
  FileKind kind = kindOf(path);
  if (kind == FileKind::Other) return notDataFile(path);
  auto tmp = copyToTemp(path);
  if (!tmp) return tmp.error();
  Error err = kind == FileKind::Delimited ? loadCSV(ctx, db, *tmp, "data") : loadWorkbook(ctx, db, *tmp);
  ::unlink(tmp->c_str());
  return err;
}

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

Error loadRows(const Context& ctx, history::Database& db, const std::string& table, const CellRows& rows) {
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.size());
  if (width == 0) return {};
  if (Error e = ctx.Err()) return e;

  std::string name = ident(table, "sheet");
  std::vector<std::string> columns;
  std::set<std::string> taken;
  for (size_t i = 0; i < width; ++i) {
    std::string col = ident(i < rows[0].size() ? rows[0][i] : "", "");
    if (col.empty()) col = fmt::format("c{}", i + 1);
    std::string candidate = col;
    for (int n = 2; taken.count(strutil::ToLower(candidate)); ++n) candidate = fmt::format("{}_{}", col, n);
    taken.insert(strutil::ToLower(candidate));
    columns.push_back(candidate);
  }
  // Identifiers hold only letters, digits and '_', so quoting them is safe.
  std::string create = fmt::format("CREATE TABLE \"{}\" (", name);
  std::string insert = fmt::format("INSERT INTO \"{}\" (", name);
  std::string marks;
  for (size_t i = 0; i < columns.size(); ++i) {
    create += fmt::format("{}\"{}\" TEXT", i ? ", " : "", columns[i]);
    insert += fmt::format("{}\"{}\"", i ? ", " : "", columns[i]);
    marks += i ? ", ?" : "?";
  }
  create += ")";
  insert += ") VALUES (" + marks + ")";

  DoneHook hook = db.InterruptOnDone(ctx);
  auto fail = [&](Error e) { return ctx.Err() ? ctx.Err() : e; };
  if (Error e = db.Exec(create)) return fail(e);
  auto tx = history::Transaction::Begin(db);
  if (!tx) return fail(tx.error());
  auto st = db.Prepare(insert);
  if (!st) return fail(st.error());
  for (size_t r = 1; r < rows.size(); ++r) {
    const auto& row = rows[r];
    bool any = false;
    for (const auto& cell : row) any = any || !cell.empty();
    if (!any) continue;
    for (size_t i = 0; i < width; ++i) {
      Error e = i < row.size() && !row[i].empty()
                    ? st->Bind(static_cast<int>(i + 1), std::string_view(row[i]))
                    : st->Bind(static_cast<int>(i + 1), nullptr);
      if (e) return fail(e);
    }
    if (Error e = st->Run()) return fail(e);
    if (Error e = st->Reset()) return fail(e);
    if (r % 4096 == 0 && ctx.Err()) return ctx.Err();
  }
  *st = history::Statement();
  if (Error e = tx->Commit()) return fail(e);
  return {};
}

}  // namespace tarnel::data
