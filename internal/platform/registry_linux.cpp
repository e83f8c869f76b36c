/*
 * Answers each registry call with ErrNoRegistry, so that callers build unchanged here and can tell
 * a platform without a registry from a value that is missing, which is ErrNotExist.
 */
#include "internal/platform/registry.hpp"

namespace tarnel::platform::registry {

Result<std::string> ReadString(Hive, std::string_view, std::string_view, View) {
  return Fail(ErrNoRegistry);
}

Result<uint32_t> ReadDword(Hive, std::string_view, std::string_view, View) {
  return Fail(ErrNoRegistry);
}

Error WriteString(Hive, std::string_view, std::string_view, std::string_view) {
  return ErrNoRegistry;
}

Error WriteDword(Hive, std::string_view, std::string_view, uint32_t) {
  return ErrNoRegistry;
}

Error DeleteValue(Hive, std::string_view, std::string_view) {
  return ErrNoRegistry;
}

}  // namespace tarnel::platform::registry
