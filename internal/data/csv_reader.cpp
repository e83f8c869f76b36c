/*
 * Cuts text into lines and lines into records of field texts. CsvRecords pulls lines from a
 * LineSource on demand, so a field still inside its quotes can ask for the next one, while
 * StringLines serves them from a text held in memory. readCSV joins the two over a whole text. A
 * false from CsvRecords::next means the end or an error, and err() tells which.
 */
#include <string>
#include <string_view>

#include "internal/data/csv.hpp"

namespace tarnel::data {

LineSource::~LineSource() = default;

bool StringLines::next(Line& out) {
  if (pos_ >= text_.size()) return false;
  size_t j = text_.find_first_of("\r\n", pos_);
  if (j == std::string_view::npos) {
    out.body = text_.substr(pos_);
    pos_ = text_.size();
    out.nl = false;
  } else {
    out.body = text_.substr(pos_, j - pos_);
    // CR LF, a lone LF and a lone CR each end a line; a CR at the very end
    // of the text too, though no line follows it.
    size_t after = j + 1;
    if (text_[j] == '\r' && after < text_.size() && text_[after] == '\n') ++after;
    // False for a CR that ends the text, so a quoted field left open there gains no line break.
    out.nl = !(text_[j] == '\r' && j + 1 == text_.size());
    pos_ = after;
  }
  out.end = pos_;
  return true;
}

CsvRecords::CsvRecords(LineSource& src, char sep, size_t max_fields, size_t max_bytes)
    : src_(src), sep_(sep), max_fields_(max_fields), max_bytes_(max_bytes) {}

bool CsvRecords::next(std::vector<std::string>& record) {
  record.clear();
  if (err_) return false;
  Line line;
  for (;;) {
    if (!src_.next(line)) {
      err_ = src_.err();
      return false;
    }
    if (!line.body.empty()) break;  // empty lines hold no record
  }
  size_t bytes = 0;
  // Checked before a field is stored: with max_fields_ at 2, a record already holding 2 fields
  // fails on its third.
  auto bounded = [&](size_t add) {
    bytes += add;
    if (bytes > max_bytes_) {
      err_ = Errorf("un registro del archivo ocupa más de %d MiB", static_cast<int64_t>(max_bytes_ >> 20));
      return false;
    }
    if (record.size() >= max_fields_) {
      err_ = Errorf("un registro del archivo tiene más de %d columnas", static_cast<int64_t>(max_fields_));
      return false;
    }
    return true;
  };
  std::string_view body = line.body;
  bool nl = line.nl;
  for (;;) {
    std::string field;
    if (body.empty() || body.front() != '"') {
      size_t i = body.find(sep_);
      std::string_view f = i == std::string_view::npos ? body : body.substr(0, i);
      if (!bounded(f.size())) return false;
      record.emplace_back(f);
      if (i == std::string_view::npos) break;
      // A final separator leaves an empty body, which the next round stores as an empty field:
      // a,b, gives three.
      body.remove_prefix(i + 1);
      continue;
    }
    // A quoted field, which may run over several lines.
    body.remove_prefix(1);
    bool more_fields = false;
    for (;;) {
      size_t i = body.find('"');
      if (i != std::string_view::npos) {
        field.append(body.substr(0, i));
        body.remove_prefix(i + 1);
        if (!body.empty() && body.front() == '"') {
          field.push_back('"');
          body.remove_prefix(1);
        } else if (!body.empty() && body.front() == sep_) {
          body.remove_prefix(1);
          more_fields = true;
          break;
        } else if (body.empty()) {
          break;
        } else {
          // In "a"b",c the second quote is followed by b, not by a quote, separator or end, so the
          // field reads a"b.
          field.push_back('"');  // a lone quote is a character
        }
      } else if (!body.empty() || nl) {
        field.append(body);
        if (nl) field.push_back('\n');
        if (!bounded(body.size() + 1)) return false;
        if (src_.next(line)) {
          body = line.body;
          nl = line.nl;
        } else {
          // A source that ends without an error closes the field; a failed one fails the call.
          if ((err_ = src_.err())) return false;
          body = {};
          nl = false;
        }
      } else {
        break;  // the text ended inside the quotes: the field ends there
      }
    }
    if (!bounded(field.size())) return false;
    record.push_back(std::move(field));
    if (!more_fields) break;
  }
  // line is the last one the record took, so a record over several lines ends past the last of
  // them.
  end_ = line.end;
  return true;
}

CellRows readCSV(std::string_view text, char sep, std::vector<size_t>* ends) {
  CellRows rows;
  StringLines src(text);
  // Bounds this high cannot be reached, so no error is looked for below.
  CsvRecords records(src, sep, SIZE_MAX, SIZE_MAX);
  std::vector<std::string> record;
  while (records.next(record)) {
    rows.push_back(std::move(record));
    if (ends != nullptr) ends->push_back(records.end());
  }
  return rows;
}

}  // namespace tarnel::data
