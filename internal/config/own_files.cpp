/*
 * Parses the whole text and counts anything but a JSON object as damaged.
 */
#include "internal/config/own_files.hpp"

#include <string>

#include "internal/base/json.hpp"

namespace tarnel::config::detail {

bool Damaged(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  return !v || !v->is_object();
}

}  // namespace tarnel::config::detail
