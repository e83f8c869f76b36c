// Reading the fields of a request's JSON body and finding kept records, as
// every route file of the stand-in Tarnel does.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnel::stub {

inline bool IsText(const nlohmann::json& obj, const char* key) {
  return obj.is_object() && obj.contains(key) && obj[key].is_string();
}

// The text field, or "" when it is missing or not a text.
inline std::string TextField(const nlohmann::json& obj, const char* key) {
  return IsText(obj, key) ? obj[key].get<std::string>() : std::string();
}

// The record with this "uuid", or null.
inline nlohmann::json* ByUUID(std::vector<nlohmann::json>& list, const std::string& uuid) {
  for (auto& j : list) {
    if (j.value("uuid", "") == uuid) return &j;
  }
  return nullptr;
}

}  // namespace tarnel::stub
