// Workbook data files: loading every sheet into a table, and editing one
// sheet in place.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "internal/data/datafile.hpp"
#include "internal/data/datafile_internal.hpp"
#include "internal/data/datafile_text.hpp"
#include "internal/data/xlsx.hpp"

namespace tarnel::data {

Error loadWorkbook(const Context& ctx, history::Database& db, const std::string& path) {
  auto wb = Workbook::Open(path);
  if (!wb) return wb.error();
  for (size_t i = 0; i < wb->Sheets().size(); ++i) {
    if (Error e = ctx.Err()) return e;
    auto rows = wb->ReadRows(i);
    if (!rows) return rows.error();
    if (Error e = loadRows(ctx, db, wb->Sheets()[i].Name, *rows)) return e;
  }
  return {};
}

Affected editWorkbook(const std::string& path, const std::string& table, const Edit& edit) {
  auto wb = Workbook::Open(path);
  if (!wb) return {0, wb.error()};
  const auto& sheets = wb->Sheets();
  size_t found = sheets.size();
  for (size_t i = 0; i < sheets.size(); ++i) {
    if (equalFold(sheets[i].Name, table) || equalFold(ident(sheets[i].Name, "sheet"), table)) found = i;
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

  std::filesystem::path p(path);
  std::string tmp =
      (p.parent_path() / (".morvik-" + p.stem().string() + ".tmp" + p.extension().string())).string();
  if (Error e = wb->SaveWithCells(found, cells, tmp)) {
    ::unlink(tmp.c_str());
    return {out.Count, e};
  }
  if (renameOver(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return {0, NewError("no se pudo guardar el libro: ciérralo en Excel y vuelve a intentarlo")};
  }
  return {out.Count, {}};
}

}  // namespace tarnel::data
