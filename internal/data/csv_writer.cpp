/*
 * Turns rows of cell texts into delimited text, quoting a field only where needsQuotes finds a
 * reason. Both writeCSV forms end in the one that takes the line end as text, which closes every
 * row with it, the last included.
 */
#include <string>
#include <string_view>

#include "internal/base/strutil.hpp"
#include "internal/data/csv.hpp"
#include "internal/data/datafile_text.hpp"

namespace tarnel::data {

namespace {

bool needsQuotes(const std::string& field, char sep) {
  // Also keeps DecodeRune below from being given an empty text.
  if (field.empty()) return false;
  // A lone "\." would end the data of PostgreSQL's COPY and similar readers.
  if (field == "\\.") return true;
  for (char c : field) {
    // Only the separator in use counts: with a semicolon, a,b stays bare.
    if (c == '\n' || c == '\r' || c == '"' || c == sep) return true;
  }
  return strutil::IsSpaceRune(strutil::DecodeRune(field).first);
}

}  // namespace

std::string writeCSV(const CellRows& rows, char sep, bool crlf) {
  return writeCSV(rows, sep, crlf ? std::string_view("\r\n") : std::string_view("\n"));
}

std::string writeCSV(const CellRows& rows, char sep, std::string_view eol) {
  std::string out;
  bool crlf = eol != "\n";  // a CR inside a field would read as a line end
  for (const auto& row : rows) {
    for (size_t n = 0; n < row.size(); ++n) {
      if (n > 0) out.push_back(sep);
      const std::string& field = row[n];
      if (!needsQuotes(field, sep)) {
        out += field;
        continue;
      }
      out.push_back('"');
      for (char c : field) {
        switch (c) {
          case '"':
            out += "\"\"";
            break;
          case '\r':
            if (!crlf) out.push_back('\r');
            break;
          case '\n':
            // A line break inside a field follows the file's line ends; CsvRecords turns it back
            // into LF.
            out += eol;
            break;
          default:
            out.push_back(c);
        }
      }
      out.push_back('"');
    }
    out += eol;
  }
  return out;
}

}  // namespace tarnel::data
