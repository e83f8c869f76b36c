#include <cstdlib>

#include "internal/platform/process.hpp"
#include "internal/sendto/sendto.hpp"

namespace tarnel::sendto {

Result<std::filesystem::path> EntryPath() {
  const char* appdata = std::getenv("APPDATA");
  if (appdata == nullptr || *appdata == '\0') return Fail(NewError("sendto: APPDATA is not set"));
  return std::filesystem::path(appdata) / "Microsoft" / "Windows" / "SendTo" / std::string(kShortcutName);
}

Error Install() {
  Result<std::filesystem::path> exe = platform::ExecutablePath();
  if (!exe) return exe.error();
  Result<std::filesystem::path> lnk = EntryPath();
  if (!lnk) return lnk.error();
  return makeShortcut(Background(), *lnk, *exe);
}

}  // namespace tarnel::sendto
