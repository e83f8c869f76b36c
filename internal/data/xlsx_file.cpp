// Workbook data files: loading every sheet into a table, and editing one
// sheet in place.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "internal/base/fsutil.hpp"
#include "internal/data/datafile.hpp"
#include "internal/data/datafile_internal.hpp"
#include "internal/data/datafile_io.hpp"
#include "internal/data/datafile_text.hpp"
#include "internal/data/xlsx.hpp"

namespace tarnel::data {

namespace {

Error loadSheets(const Context& ctx, history::Database& db, const Workbook& wb) {
  std::vector<std::string> names;
  for (const auto& sh : wb.Sheets()) names.push_back(sh.Name);
  std::vector<std::string> tables = sheetTables(names);
  auto max_cols = static_cast<uint32_t>(std::min<int64_t>(columnLimit(db), bounds::kSheetCols));
  for (size_t i = 0; i < wb.Sheets().size(); ++i) {
    if (Error e = ctx.Err()) return e;
    TableLoader t(ctx, db, tables[i], max_cols);
    uint32_t last = 0;
    uint64_t seen = 0;
    Error e = wb.ForEachRow(i, max_cols, [&](uint32_t row_no, std::vector<std::string>& cells) -> Error {
      // Row 1 is the header, present or not.
      if (last == 0 && row_no > 1) {
        if (Error he = t.Add({})) return he;
      }
      last = row_no;
      // Rows whose cells are all empty reach no batch; the context is
      // looked at here too, so that a long run of them still stops.
      if ((++seen & 4095) == 0) {
        if (Error ce = ctx.Err()) return ce;
      }
      return t.Add(std::move(cells));
    });
    if (e) return e;
    if (Error fe = t.Finish()) return fe;
  }
  return {};
}

}  // namespace

Error loadWorkbook(const Context& ctx, history::Database& db, const std::string& path) {
  auto wb = Workbook::Open(path);
  if (!wb) return wb.error();
  return loadSheets(ctx, db, *wb);
}

Error loadWorkbookFrom(const Context& ctx, history::Database& db, int fd, const std::string& display) {
  auto wb = Workbook::Open(display, fd, baseName(display));
  if (!wb) return wb.error();
  return loadSheets(ctx, db, *wb);
}

Affected editWorkbook(const std::string& path, const std::string& table, const Edit& edit) {
  auto stamp = stampOf(path);
  if (!stamp) return {0, stamp.error()};
  if (static_cast<uint64_t>(stamp->size) > bounds::kFileBytes) return {0, tooBig(path)};
  auto wb = Workbook::Open(path);
  if (!wb) return {0, wb.error()};
  const auto& sheets = wb->Sheets();
  size_t found = sheets.size();
  std::vector<std::string> names;
  for (const auto& sh : sheets) names.push_back(sh.Name);
  std::vector<std::string> tables = sheetTables(names);
  for (size_t i = 0; i < sheets.size(); ++i) {
    if (equalFold(sheets[i].Name, table) || equalFold(ident(sheets[i].Name, "sheet"), table)) found = i;
  }
  // A sheet loaded under a name made unique is found by that name too.
  if (found == sheets.size()) {
    for (size_t i = 0; i < sheets.size(); ++i) {
      if (equalFold(tables[i], table)) found = i;
    }
  }
  if (found == sheets.size()) return {0, Errorf("el libro no tiene la hoja «%s»", table)};

  auto rows = wb->ReadRows(found);
  if (!rows) return {0, rows.error()};
  CellRows kept = *rows;
  EditOutcome out = edit(std::move(*rows));
  if (out.Err) return {out.Count, out.Err};

  std::vector<CellWrite> cells;
  for (size_t r = 0; r < out.Rows.size(); ++r) {
    for (size_t c = 0; c < out.Rows[r].size(); ++c) {
      const std::string& now = out.Rows[r][c];
      const std::string* before = r < kept.size() && c < kept[r].size() ? &kept[r][c] : nullptr;
      if (before ? *before == now : now.empty()) continue;
      auto kind = out.Kinds.find({r, c});
      cells.push_back({static_cast<uint32_t>(r + 1), static_cast<uint32_t>(c + 1), now,
                       kind == out.Kinds.end() ? CellKind::Text : kind->second});
    }
  }

  // A name of its own, created exclusively: nothing planted at a fixed name
  // beside the workbook can be written through.
  std::filesystem::path p = fsutil::FromUtf8(path);
  std::string folder = fsutil::ToUtf8(p.parent_path());
  if (folder.empty()) folder = ".";
  std::string tmp;
  auto fd = createUnique(folder, ".morvik-" + fsutil::ToUtf8(p.stem()) + ".tmp-",
                         fsutil::ToUtf8(p.extension()), tmp, 0600);
  if (!fd) return {out.Count, fd.error()};
  Error err;
  if (io::setMode(*fd, stamp->mode) != 0) err = fsutil::MakePathError("chmod", tmp, errno);
  if (::close(*fd) != 0 && !err) err = fsutil::MakePathError("close", tmp, errno);
  if (!err) err = wb->SaveWithCells(found, cells, tmp);
  // The workbook read is closed before it is replaced: Windows replaces no
  // file that is still open.
  { Workbook done = std::move(*wb); }
  if (err) {
    io::remove(tmp);
    return {out.Count, err};
  }
  if (Error e = renameInto(tmp, path, *stamp,
                           "no se pudo guardar el libro: ciérralo en Excel y vuelve a intentarlo"))
    return {0, e};
  return {out.Count, {}};
}

}  // namespace tarnel::data
