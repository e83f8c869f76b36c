// The delimited-text reader and writer of data files, and the two character
// sets such files come in.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/data/datafile.hpp"

namespace tarnel::data {

// Reads every record of text with the given separator, leniently: records may
// differ in width, a quote inside an unquoted field and a lone quote inside a
// quoted one are kept as characters, leading blanks stay, and empty lines are
// skipped. CR LF and LF both end a record; CR LF inside a quoted field reads
// as LF.
CellRows readCSV(std::string_view text, char sep);

// Writes rows with the separator, quoting only where a reader needs it; with
// crlf every line ends with CR LF and line breaks inside fields become CR LF.
std::string writeCSV(const CellRows& rows, char sep, bool crlf);

// The encodings a delimited file may be in. Excel's plain "CSV" on a Western
// Windows is Windows-1252; everything else is taken as UTF-8.
enum class Charset { Utf8, Windows1252 };

// A delimited file's text decoded to UTF-8, with what is needed to write it
// back the way it was.
struct CsvText {
  std::string Text;  // UTF-8, without a byte-order mark
  Charset Set = Charset::Utf8;
  bool Bom = false;
};
// Decodes a file's bytes: a leading UTF-8 byte-order mark is taken off, and a
// text that is not valid UTF-8 is read as Windows-1252.
CsvText decodeCSV(std::string_view bytes);
// The bytes to write for text in the file's character set, the mark first
// when the file had one. A character that Windows-1252 cannot hold is an error.
tarnel::Result<std::string> encodeCSV(std::string_view text, Charset set, bool bom);

std::string windows1252ToUtf8(std::string_view bytes);
tarnel::Result<std::string> utf8ToWindows1252(std::string_view text);

}  // namespace tarnel::data
