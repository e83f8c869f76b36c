#include <string>
#include <string_view>

#include "internal/data/csv.hpp"

namespace tarnel::data {

namespace {

// One physical line: its text without the line end, and whether a line feed
// ended it (false only for a last line without one). A CR before the LF, or
// at the very end of the text, is not part of the line.
struct Line {
  std::string_view body;
  bool nl = false;
};

class LineSource {
 public:
  explicit LineSource(std::string_view text) : text_(text) {}

  bool next(Line& out) {
    if (pos_ >= text_.size()) return false;
    size_t j = text_.find('\n', pos_);
    std::string_view raw;
    if (j == std::string_view::npos) {
      raw = text_.substr(pos_);
      pos_ = text_.size();
      out.nl = false;
    } else {
      raw = text_.substr(pos_, j - pos_);
      pos_ = j + 1;
      out.nl = true;
    }
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    out.body = raw;
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

CellRows readCSV(std::string_view text, char sep) {
  CellRows rows;
  LineSource src(text);
  Line line;
  while (src.next(line)) {
    if (line.body.empty()) continue;  // empty lines hold no record
    std::vector<std::string> record;
    std::string_view body = line.body;
    bool nl = line.nl;
    for (;;) {
      std::string field;
      if (body.empty() || body.front() != '"') {
        size_t i = body.find(sep);
        if (i != std::string_view::npos) {
          record.emplace_back(body.substr(0, i));
          body.remove_prefix(i + 1);
          continue;
        }
        record.emplace_back(body);
        break;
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
          } else if (!body.empty() && body.front() == sep) {
            body.remove_prefix(1);
            more_fields = true;
            break;
          } else if (body.empty()) {
            break;
          } else {
            field.push_back('"');  // a lone quote is a character
          }
        } else if (!body.empty() || nl) {
          field.append(body);
          if (nl) field.push_back('\n');
          if (src.next(line)) {
            body = line.body;
            nl = line.nl;
          } else {
            body = {};
            nl = false;
          }
        } else {
          break;  // the text ended inside the quotes: the field ends there
        }
      }
      record.push_back(std::move(field));
      if (!more_fields) break;
    }
    rows.push_back(std::move(record));
  }
  return rows;
}

}  // namespace tarnel::data
