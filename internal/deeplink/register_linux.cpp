/*
 * Registers this program for the user's links by writing a desktop entry that names the scheme as
 * its MIME type. The entry goes into the applications folder of the user's data directory, and its
 * Exec line comes from desktopExec.
 */
#include <cstdlib>

#include "internal/base/fsutil.hpp"
#include "internal/deeplink/append.hpp"
#include "internal/deeplink/deeplink.hpp"
#include "internal/platform/process.hpp"

namespace tarnel::deeplink {

namespace {

// A variable that is set but empty counts as unset, so an empty XDG_DATA_HOME falls back to HOME.
const char* nonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

Error Register() {
  Result<std::filesystem::path> exe = platform::ExecutablePath();
  if (!exe) return exe.error();
  std::filesystem::path data;
  if (const char* x = nonEmptyEnv("XDG_DATA_HOME")) {
    data = x;
  } else if (const char* home = nonEmptyEnv("HOME")) {
    data = std::filesystem::path(home) / ".local" / "share";
  } else {
    return NewError("the applications folder is unknown: neither XDG_DATA_HOME nor HOME is set");
  }
  // Done before the folder is made, so a path that cannot be quoted leaves nothing behind.
  Result<std::string> exec = desktopExec(exe->string());
  if (!exec) return exec.error();
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=MORVIK Tarnel Local\n"
      "Exec=" +
      *exec +
      "\n"
      "MimeType=x-scheme-handler/" +
      std::string(kScheme) +
      ";\n"
      "NoDisplay=true\n"
      "Terminal=false\n";
  std::filesystem::path dir = data / "applications";
  if (Error e = fsutil::MkdirAll(dir, 0700)) return e;
  return fsutil::WriteFileAtomic(dir / (std::string(kScheme) + ".desktop"), entry, {.mode = 0644});
}

}  // namespace tarnel::deeplink
