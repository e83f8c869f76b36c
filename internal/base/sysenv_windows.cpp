/*
 * Implements the process surroundings over the wide Windows calls. Text from the system goes
 * through win32::Narrow and names passed to it through win32::Widen, so callers handle narrow
 * strings only. UseUtf8Console changes state that other processes on the console share, so it
 * records the old code pages and restores them at exit.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdlib>

#include "internal/base/sysenv.hpp"
#include "internal/base/win32_windows.hpp"

namespace tarnel::sysenv {

std::vector<std::string> Arguments(int /*argc*/, char** /*argv*/) {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return out;
  for (int i = 1; i < n; ++i) out.push_back(win32::Narrow(wide[i]));
  // The array and its strings are one block, released with a single LocalFree.
  LocalFree(wide);
  return out;
}

std::optional<std::string> LookupEnv(std::string_view name) {
  std::wstring wname = win32::Widen(name);
  // A variable that is set but empty also returns 0, so the last error decides; it is cleared
  // first lest an older error be taken for this call's.
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // The sizing call counts the terminator and the second does not: "abc" gives 4, then 3, and the
  // resize drops the spare character.
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return win32::Narrow(value);
}

std::FILE* OpenFile(const std::filesystem::path& path, const char* mode) {
  return _wfopen(path.c_str(), win32::Widen(mode).c_str());
}

int OpenDescriptor(const std::filesystem::path& path, int flags, int mode) {
  return _wopen(path.c_str(), flags, mode);
}

std::string UserName() {
  wchar_t name[257] = {};
  DWORD n = static_cast<DWORD>(std::size(name));
  if (!GetUserNameW(name, &n) || n == 0) return Getenv("USERNAME");
  // The count from GetUserNameW includes the terminator, which is left out.
  return win32::Narrow(std::wstring_view(name, n - 1));
}

namespace {

// The console is the parent's as well (cmd.exe, PowerShell): it gets its own
// code pages back when this process ends.
UINT savedOutputCP = 0;
UINT savedInputCP = 0;

void restoreConsole() {
  if (savedOutputCP != 0) SetConsoleOutputCP(savedOutputCP);
  if (savedInputCP != 0) SetConsoleCP(savedInputCP);
}

}  // namespace

void UseUtf8Console() {
  UINT out = GetConsoleOutputCP();
  if (out == 0) return;  // no console
  if (out == CP_UTF8 && GetConsoleCP() == CP_UTF8) return;
  // Saved only once, so a later call cannot record UTF-8 as the original or register the restore
  // again.
  if (savedOutputCP == 0) {
    savedOutputCP = out;
    savedInputCP = GetConsoleCP();
    std::atexit(restoreConsole);
  }
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

}  // namespace tarnel::sysenv
