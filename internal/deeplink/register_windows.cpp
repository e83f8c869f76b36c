/*
 * Registers this program for the user's links by writing the scheme's key under the current user's
 * classes, stopping at the first value that fails.
 */
#include "internal/base/fsutil.hpp"
#include "internal/deeplink/append.hpp"
#include "internal/deeplink/deeplink.hpp"
#include "internal/platform/process.hpp"
#include "internal/platform/registry.hpp"

namespace tarnel::deeplink {

Error Register() {
  using namespace platform::registry;
  Result<std::filesystem::path> exe = platform::ExecutablePath();
  if (!exe) return exe.error();
  std::string path = fsutil::ToUtf8(*exe);
  const std::string key = "Software\\Classes\\" + std::string(kScheme);
  if (Error e = WriteString(Hive::CurrentUser, key, "", "URL:MORVIK Tarnel Local")) return e;
  // Windows takes the key for a URL scheme because this value exists.
  if (Error e = WriteString(Hive::CurrentUser, key, "URL Protocol", "")) return e;
  // The quotes keep a path with blanks in one piece.
  return WriteString(Hive::CurrentUser, key + "\\shell\\open\\command", "", "\"" + path + "\" run \"%1\"");
}

}  // namespace tarnel::deeplink
