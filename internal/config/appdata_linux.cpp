/*
 * Finds the data folder by trying environment variables in order: LOCALAPPDATA, then
 * XDG_DATA_HOME, then HOME with .local/share added.
 */
#include <cstdlib>
#include <string>

#include "internal/config/appdata.hpp"

namespace tarnel::config {

namespace {

// A variable set to nothing counts as unset, so the next one is tried.
const char* nonEmpty(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

}  // namespace

std::optional<std::filesystem::path> localAppData() {
  if (const char* v = nonEmpty("LOCALAPPDATA")) return std::filesystem::path(v);
  if (const char* v = nonEmpty("XDG_DATA_HOME")) return std::filesystem::path(v);
  if (const char* v = nonEmpty("HOME")) return std::filesystem::path(v) / ".local" / "share";
  return std::nullopt;
}

}  // namespace tarnel::config
