/*
 * Converts text at the Win32 boundary and turns system error codes into typed errors. LastError
 * reads the thread's code and passes it to ErrorOf, which joins the call's name with
 * SystemMessage's text and attaches a CallError, so callers can later test the cause with Is.
 */
#include "internal/base/win32_windows.hpp"

#include <windows.h>

#include <cerrno>

#include "internal/base/fsutil.hpp"

namespace tarnel::win32 {

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call only measures and the second fills. The length is passed explicitly, so no
  // terminator is counted: the two bytes of "é" give n = 1.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  // The last two arguments must be null for CP_UTF8, or the call fails.
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                              nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

std::string SystemMessage(unsigned long code) {
  wchar_t* buf = nullptr;
  // IGNORE_INSERTS leaves placeholders such as %1 as they are, since no arguments are supplied.
  // ALLOCATE_BUFFER makes the system store its own buffer's address in buf, hence the cast and the
  // LocalFree.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? Narrow(std::wstring_view(buf, n)) : std::string();
  if (buf) LocalFree(buf);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

bool CallError::Is(const Error& target) const {
  switch (fsutil::ErrnoOfWin32(Code)) {
    case ENOENT:
      return target == fsutil::ErrNotExist;
    case EEXIST:
      return target == fsutil::ErrExist;
    case EACCES:
      return target == fsutil::ErrPermission;
    case ENOTDIR:
      return target == fsutil::ErrNotDirectory;
    default:
      return false;
  }
}

Error ErrorOf(std::string_view call, unsigned long code) {
  CallError e;
  e.Call = std::string(call);
  e.Code = code;
  // Built before e is moved away, because it reads e.Call.
  std::string text = e.Call + ": " + SystemMessage(code);
  return TypedError(std::move(text), std::move(e));
}

Error LastError(std::string_view call) {
  return ErrorOf(call, GetLastError());
}

}  // namespace tarnel::win32
