/*
 * Installs a per-user desktop entry through which the desktop can pass chosen files to this
 * program's send-to command. Install finds the running executable, asks EntryPath for the place
 * and desktopEntry for the text, and writes the file last, so a failure in any of these leaves an
 * existing entry untouched.
 */
#include <cstdlib>

#include "internal/base/fsutil.hpp"
#include "internal/deeplink/deeplink.hpp"
#include "internal/platform/process.hpp"
#include "internal/sendto/sendto.hpp"

namespace tarnel::sendto {

namespace {

// An empty variable counts as unset; otherwise an empty XDG_DATA_HOME would hide HOME and give a
// path relative to the working directory.
const char* nonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

Result<std::filesystem::path> EntryPath() {
  std::filesystem::path data;
  if (const char* x = nonEmptyEnv("XDG_DATA_HOME")) {
    data = x;
  } else if (const char* home = nonEmptyEnv("HOME")) {
    data = std::filesystem::path(home) / ".local" / "share";
  } else {
    return Fail(
        NewError("sendto: the applications folder is unknown: neither XDG_DATA_HOME nor HOME is set"));
  }
  return data / "applications" / std::string(kDesktopEntryName);
}

Result<std::string> desktopEntry(std::string_view exe) {
  Result<std::string> exec = deeplink::desktopExec(exe);
  if (!exec) return Fail(exec.error());
  // The same quoting of the program as the link handler's entry, with the
  // chosen files as its arguments.
  std::string program = exec->substr(0, exec->rfind(" run %u"));
  // An exec of "/opt/x run %u" is cut to "/opt/x", giving "Exec=/opt/x send-to %F". %F expands to
  // all the chosen files as separate arguments, and NoDisplay keeps the entry out of menus.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         std::string(kDescription) +
         "\n"
         "Comment=" +
         std::string(kDescription) +
         "\n"
         "Exec=" +
         program +
         " send-to %F\n"
         "MimeType=application/octet-stream;\n"
         "NoDisplay=true\n"
         "Terminal=false\n";
}

Error Install() {
  Result<std::filesystem::path> exe = platform::ExecutablePath();
  if (!exe) return exe.error();
  Result<std::filesystem::path> path = EntryPath();
  if (!path) return path.error();
  Result<std::string> entry = desktopEntry(exe->string());
  if (!entry) return Errorf("sendto: %w", entry.error());
  // The applications folder may not exist yet in a new home, and the file needs it.
  if (Error e = fsutil::MkdirAll(path->parent_path(), 0755)) return e;
  return fsutil::WriteFileAtomic(*path, *entry, {.mode = 0644});
}

}  // namespace tarnel::sendto
