/*
 * Takes the folder from LOCALAPPDATA alone, read as UTF-8; unset or empty gives nullopt, with no
 * fallback.
 */
#include "internal/base/fsutil.hpp"
#include "internal/base/sysenv.hpp"
#include "internal/config/appdata.hpp"

namespace tarnel::config {

std::optional<std::filesystem::path> localAppData() {
  const std::string v = sysenv::Getenv("LOCALAPPDATA");
  if (v.empty()) return std::nullopt;
  return fsutil::FromUtf8(v);
}

}  // namespace tarnel::config
