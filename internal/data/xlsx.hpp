// Workbooks (.xlsx, .xlsm) read and edited in place: the package is a zip of
// XML parts; cells are read as the workbook displays them under their number
// formats, and an edit rewrites only the one sheet part it changes, every other
// part (macros included) being carried over as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/data/datafile.hpp"

namespace tarnel::data {

// One cell to set: row and column counted from 1 (A1 is 1, 1).
struct CellWrite {
  uint32_t Row = 0;
  uint32_t Col = 0;
  std::string Text;
  CellKind Kind = CellKind::Text;
};

class Workbook {
 public:
  struct Sheet {
    std::string Name;
    std::string Part;  // the worksheet's part name in the package
    int64_t SheetId = 0;
  };

  Workbook();
  Workbook(Workbook&&) noexcept;
  Workbook& operator=(Workbook&&) noexcept;
  ~Workbook();

  // Opens the package and reads its workbook, shared strings and styles.
  static tarnel::Result<Workbook> Open(const std::string& path);
  // The same over an open file (which the workbook then owns and closes),
  // with the name that errors give the file.
  static tarnel::Result<Workbook> Open(const std::string& path, int fd, const std::string& display);

  // The worksheets in workbook order.
  const std::vector<Sheet>& Sheets() const;
  // Hands a sheet's rows to sink as they are read: each row's number (from
  // 1, ascending) and its cells from column A, ending at its last non-empty
  // cell; rows without any are skipped. A row wider than max_cols, or a sink
  // error, ends the read with that error.
  using RowSink = std::function<Error(uint32_t row, std::vector<std::string>& cells)>;
  Error ForEachRow(size_t sheet, uint32_t max_cols, const RowSink& sink) const;
  // A sheet's rows from row 1 and column A on, as displayed texts; each row
  // ends at its last non-empty cell, and empty rows at the end are left out.
  tarnel::Result<CellRows> ReadRows(size_t sheet) const;
  // Writes the package to dest with the cells of one sheet set; every other
  // part keeps its bytes.
  Error SaveWithCells(size_t sheet, const std::vector<CellWrite>& cells, const std::string& dest) const;

  // The inside of the package, known to the reader and the editor alone.
  struct State;

 private:
  std::unique_ptr<State> s_;
};

// The number format of a built-in format id (General for ids that have none).
std::string builtinNumFmt(int id);
// A number as a cell with this format code displays it; date1904 selects the
// workbook's date system.
std::string formatNumber(double value, std::string_view code, bool date1904);

// "B12" from row 12, column 2; and back (false when ref is no cell address).
std::string cellRef(uint32_t row, uint32_t col);
bool parseCellRef(std::string_view ref, uint32_t& row, uint32_t& col);

// The escapes of text in workbook parts: "_x000D_" stands for a CR, and a
// literal "_xHHHH_" is itself written with an escaped underscore.
std::string unescapeXString(std::string_view s);
std::string escapeXString(std::string_view s);

}  // namespace tarnel::data
