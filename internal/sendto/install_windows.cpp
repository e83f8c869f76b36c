/*
 * Finds the SendTo folder through APPDATA and has makeShortcut write a shortcut to the running
 * executable there, stopping at the first step that fails.
 */
#include <cstdlib>

#include "internal/base/fsutil.hpp"
#include "internal/base/sysenv.hpp"
#include "internal/platform/process.hpp"
#include "internal/sendto/sendto.hpp"

namespace tarnel::sendto {

Result<std::filesystem::path> EntryPath() {
  std::string appdata = sysenv::Getenv("APPDATA");
  // An empty base would leave a relative path, resolved against the current folder.
  if (appdata.empty()) return Fail(NewError("sendto: APPDATA is not set"));
  return fsutil::FromUtf8(appdata) / "Microsoft" / "Windows" / "SendTo" / fsutil::FromUtf8(kShortcutName);
}

Error Install() {
  Result<std::filesystem::path> exe = platform::ExecutablePath();
  if (!exe) return exe.error();
  Result<std::filesystem::path> lnk = EntryPath();
  if (!lnk) return lnk.error();
  return makeShortcut(Background(), *lnk, *exe);
}

}  // namespace tarnel::sendto
