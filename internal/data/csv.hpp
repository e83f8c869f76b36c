// The delimited-text reader and writer of data files, and the two character
// sets such files come in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/data/datafile.hpp"

namespace tarnel::data {

// One physical line: its text without the line end, whether a line end
// followed it, and (for a text held whole) the offset just past that end.
struct Line {
  std::string_view body;
  bool nl = false;
  size_t end = 0;
};

// Lines one at a time; a line's text stays valid until the next call. CR LF,
// LF and a lone CR each end a line.
class LineSource {
 public:
  virtual ~LineSource();
  virtual bool next(Line& out) = 0;
  // Why next gave no line, when it was not the end of the text.
  virtual Error err() const { return {}; }
};

class StringLines : public LineSource {
 public:
  explicit StringLines(std::string_view text) : text_(text) {}
  bool next(Line& out) override;

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// The records of lines with the given separator, read leniently: records may
// differ in width, a quote inside an unquoted field and a lone quote inside a
// quoted one are kept as characters, leading blanks stay, and empty lines are
// skipped; a line break inside a quoted field reads as LF. A record with more
// fields or bytes than the bounds ends the read with an error.
class CsvRecords {
 public:
  CsvRecords(LineSource& src, char sep, size_t max_fields, size_t max_bytes);
  // The next record; false at the end of the text or on an error.
  bool next(std::vector<std::string>& record);
  const Error& err() const { return err_; }
  // The offset just past the last record's line end (texts held whole).
  size_t end() const { return end_; }

 private:
  LineSource& src_;
  char sep_;
  size_t max_fields_, max_bytes_;
  Error err_;
  size_t end_ = 0;
};

// Every record of a text held whole; with ends, the offset just past each
// record's line end.
CellRows readCSV(std::string_view text, char sep, std::vector<size_t>* ends = nullptr);

// Writes rows with the separator, quoting only where a reader needs it; with
// crlf every line ends with CR LF and line breaks inside fields become CR LF.
std::string writeCSV(const CellRows& rows, char sep, bool crlf);
// The same with the given line end (LF, CR LF or CR); with any but LF a CR
// inside a field is dropped.
std::string writeCSV(const CellRows& rows, char sep, std::string_view eol);

// The encodings a delimited file may be in. Excel's plain "CSV" on a Western
// Windows is Windows-1252, its "Unicode text" UTF-16 with a mark; everything
// else is taken as UTF-8 (stray bytes in UTF-8 text are kept as they are).
enum class Charset { Utf8, Windows1252, Utf16LE, Utf16BE };

// A delimited file's text decoded to UTF-8, with what is needed to write it
// back the way it was.
struct CsvText {
  std::string Text;  // UTF-8, without a byte-order mark
  Charset Set = Charset::Utf8;
  bool Bom = false;
};
// Decodes a file's bytes: a leading byte-order mark (UTF-8 or UTF-16) is
// taken off, and a text with neither a mark nor any UTF-8 sequence beyond
// ASCII, but bytes above 0x7F, is read as Windows-1252.
CsvText decodeCSV(std::string_view bytes);
// The bytes to write for text in the file's character set, the mark first
// when the file had one. A character that Windows-1252 cannot hold is an error.
tarnel::Result<std::string> encodeCSV(std::string_view text, Charset set, bool bom);

// The character set of a file read in pieces, as decodeCSV settles it: feed
// every piece, then take the answer.
class CharsetScan {
 public:
  void feed(std::string_view bytes);
  // The set, and the length of the mark at the start of the file.
  Charset result(size_t& mark) const;

 private:
  std::string head_;   // the first bytes, for the mark
  std::string carry_;  // an unfinished UTF-8 sequence
  bool invalid_ = false, multibyte_ = false;
};

// Decodes pieces of a file's bytes (after its mark) to UTF-8.
class ChunkDecoder {
 public:
  explicit ChunkDecoder(Charset set) : set_(set) {}
  void decode(std::string_view bytes, std::string& out);

 private:
  Charset set_;
  std::string carry_;
  char32_t high_ = 0;  // a UTF-16 high surrogate waiting for its pair
};

std::string windows1252ToUtf8(std::string_view bytes);
tarnel::Result<std::string> utf8ToWindows1252(std::string_view text);

}  // namespace tarnel::data
