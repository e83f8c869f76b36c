#include <windows.h>

#include "internal/base/win32_windows.hpp"
#include "internal/edit/edit.hpp"

namespace tarnel::edit {

bool InUse(const std::string& path) {
  // Opening with no sharing at all fails while any other program has the
  // file open.
  HANDLE h = CreateFileW(win32::Widen(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
  }
  CloseHandle(h);
  return false;
}

}  // namespace tarnel::edit
