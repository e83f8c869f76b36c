/*
 * Keeps the autostart state in the registry: a command under the current user's run key, and a
 * separate opt-out number under the program's key. The machine-wide entry is only read here, never
 * written or deleted.
 */
#include "internal/autostart/autostart.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/platform/registry.hpp"

namespace tarnel::autostart::detail {

namespace reg = platform::registry;

namespace {}  // namespace

Error clearOptOut() {
  Error e = reg::DeleteValue(reg::Hive::CurrentUser, kProgramKey, kOptOutName);
  // A value that is already absent is the wanted result, so clearing twice succeeds.
  if (e && !Is(e, reg::ErrNotExist)) return e;
  return {};
}

Error setOptOut() {
  return reg::WriteDword(reg::Hive::CurrentUser, kProgramKey, kOptOutName, 1);
}

std::optional<int64_t> optOut() {
  Result<uint32_t> v = reg::ReadDword(reg::Hive::CurrentUser, kProgramKey, kOptOutName);
  // Every read failure counts as no opt-out, not only a missing value.
  if (!v) return std::nullopt;
  return static_cast<int64_t>(*v);
}

bool userEntryExists() {
  return reg::ReadString(reg::Hive::CurrentUser, kRunKey, kValueName).has_value();
}

bool machineEntryExists() {
  return reg::ReadString(reg::Hive::LocalMachine, kRunKey, kValueName).has_value();
}

Error writeUserEntry(const std::filesystem::path& exe) {
  return reg::WriteString(reg::Hive::CurrentUser, kRunKey, kValueName, runCommand(fsutil::ToUtf8(exe)));
}

Error deleteUserEntry() {
  Error e = reg::DeleteValue(reg::Hive::CurrentUser, kRunKey, kValueName);
  if (e && !Is(e, reg::ErrNotExist)) return e;
  return {};
}

}  // namespace tarnel::autostart::detail
