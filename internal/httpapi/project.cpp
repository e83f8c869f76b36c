// From a JSON reply to the rows of a read.
#include "internal/base/strutil.hpp"
#include "internal/httpapi/detail.hpp"
#include "internal/httpapi/httpapi.hpp"

namespace tarnel::httpapi {

namespace detail {
// The parser's exception stays here: its text becomes the error.
tarnel::Result<nlohmann::json> parse(std::string_view body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Fail(NewError(e.what()));
  }
}
}  // namespace detail

nlohmann::json valueAt(const nlohmann::json& v, std::string_view raw) {
  std::string_view path = strutil::TrimSpace(raw);
  if (path.empty()) return v;
  const nlohmann::json* cur = &v;
  for (const std::string& part : strutil::Split(path, ".")) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(part);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return *cur;
}

data::Value cell(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return nullptr;
    case nlohmann::json::value_t::boolean:
      return v.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return v.get<double>();
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    default:
      try {
        return v.dump();
      } catch (const nlohmann::json::exception&) {
        return nullptr;
      }
  }
}

std::vector<std::string> columnsOf(const std::vector<Column>& columns) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const Column& c : columns) out.push_back(strutil::TrimSpace(c.As).empty() ? c.Field : c.As);
  return out;
}

tarnel::Result<std::vector<data::Row>> projectRows(std::string_view body, std::string_view root,
                                                   const std::vector<Column>& columns) {
  auto doc = detail::parse(body);
  if (!doc) return Fail(Errorf("la respuesta no es JSON: %w", doc.error()));
  nlohmann::json list = valueAt(*doc, root);
  if (!list.is_array()) {
    std::string_view shown = strutil::TrimSpace(root).empty() ? std::string_view("(raíz)") : root;
    return Fail(Errorf("la respuesta no es una lista en «%s»", shown));
  }
  std::vector<data::Row> rows;
  rows.reserve(list.size());
  for (const nlohmann::json& el : list) {
    data::Row row;
    row.reserve(columns.size());
    for (const Column& c : columns) {
      if (el.is_object()) {
        row.push_back(cell(valueAt(el, c.Field)));
      } else if (strutil::TrimSpace(c.Field).empty()) {
        // An element that is not an object reads as an empty record, written null.
        row.push_back(std::string("null"));
      } else {
        row.push_back(nullptr);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

tarnel::Result<data::Result> project(std::string_view body, const Call& call, int64_t rowCap) {
  auto rows = projectRows(body, call.Root, call.Columns);
  if (!rows) return Fail(rows.error());
  data::Result out;
  out.Columns = columnsOf(call.Columns);
  if (rowCap > 0 && static_cast<int64_t>(rows->size()) > rowCap) {
    rows->resize(static_cast<size_t>(rowCap));
    out.Truncated = true;
  }
  out.Rows = std::move(*rows);
  return out;
}

}  // namespace tarnel::httpapi
