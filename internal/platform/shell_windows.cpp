// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdint>

#include "internal/base/win32_windows.hpp"
#include "internal/platform/shell.hpp"

namespace tarnel::platform::detail {

Error shellOpen(const std::string& path) {
  // The shell's file handler started hidden, as a double click in Explorer
  // would open the file. A Windows path cannot hold a double quote, so
  // quoting it whole is enough.
  std::wstring args = L"url.dll,FileProtocolHandler \"" + win32::Widen(path) + L"\"";
  HINSTANCE rc = ShellExecuteW(nullptr, L"open", L"rundll32.exe", args.c_str(), nullptr, SW_HIDE);
  auto code = reinterpret_cast<intptr_t>(rc);
  if (code <= 32) {
    return Errorf("open %s: the shell could not start its file handler: %s", path,
                  win32::SystemMessage(GetLastError()));
  }
  return {};
}

}  // namespace tarnel::platform::detail
