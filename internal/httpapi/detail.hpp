// Shared between the module's own files; not part of its interface.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/config/data_connection.hpp"

namespace tarnel::httpapi::detail {

// Refuse, with the path's own checks made on `checked` (the call's path as the
// Tarnel wrote it) and the allow-list matched on `path` (after the ids went
// in); match false stops before the allow-list's rules.
std::optional<std::string> refuse(std::string_view method, std::string_view checked, std::string_view path,
                                  const std::vector<config::AllowRule>& allow, bool match);
// A JSON document, or the parser's text as the error.
tarnel::Result<nlohmann::json> parse(std::string_view body);

}  // namespace tarnel::httpapi::detail
