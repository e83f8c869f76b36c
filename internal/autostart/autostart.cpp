#include "internal/autostart/autostart.hpp"

#include "internal/platform/process.hpp"

namespace tarnel::autostart {

std::string runCommand(std::string_view exe) {
  return "\"" + std::string(exe) + "\" run --autostart";
}

Error Enable() {
  if (Error e = detail::clearOptOut()) return e;
  if (detail::machineEntryExists() || detail::userEntryExists()) return {};
  Result<std::filesystem::path> exe = platform::ExecutablePath();
  if (!exe) return exe.error();
  return detail::writeUserEntry(*exe);
}

Error Disable() {
  if (Error e = detail::setOptOut()) return e;
  return detail::deleteUserEntry();
}

bool Suppressed() {
  std::optional<int64_t> v = detail::optOut();
  return v.has_value() && *v != 0;
}

bool Enabled() {
  if (Suppressed()) return false;
  return detail::userEntryExists() || detail::machineEntryExists();
}

}  // namespace tarnel::autostart
