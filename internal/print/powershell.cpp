/*
 * Turns the text a script printed into JSON rows, moving each parsed object into the result and
 * refusing other shapes.
 */
#include "internal/print/powershell.hpp"

#include "internal/base/strutil.hpp"

namespace tarnel::print {

Result<std::vector<json::Value>> psRows(std::string_view out) {
  std::string_view text = strutil::TrimSpace(out);
  // PowerShell may still write a byte-order mark when the prefix could not act.
  text = strutil::TrimPrefix(text, "\xEF\xBB\xBF");
  std::vector<json::Value> rows;
  if (text.empty()) return rows;
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  // ConvertTo-Json writes a single piped object without a list around it, so it is wrapped here;
  // the loop below would walk its members instead.
  if (text.front() == '{') {
    rows.push_back(std::move(*v));
    return rows;
  }
  if (!v->is_array()) return Fail(NewError("powershell: the answer is neither an object nor a list"));
  for (auto& row : *v) {
    if (!row.is_object()) return Fail(NewError("powershell: a row of the answer is not an object"));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tarnel::print
