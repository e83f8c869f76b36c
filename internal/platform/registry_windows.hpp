// Helpers of the Windows sides in this folder: UTF-8 and UTF-16 texts and
// reading a text value of an open registry key.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/win32_windows.hpp"

namespace tarnel::platform::detail {

inline std::wstring widen(std::string_view s) {
  return win32::Widen(s);
}
inline std::string narrow(std::wstring_view w) {
  return win32::Narrow(w);
}

// A REG_SZ or REG_EXPAND_SZ value of an open key, without its final NULs.
inline Result<std::wstring> queryText(HKEY key, const wchar_t* name) {
  DWORD type = 0, size = 0;
  LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return Fail(win32::ErrorOf("RegQueryValueExW", static_cast<DWORD>(rc)));
  if (type != REG_SZ && type != REG_EXPAND_SZ) return Fail(NewError("registry: the value is not a text"));
  std::wstring w(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = static_cast<DWORD>(w.size() * sizeof(wchar_t));
  rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(w.data()), &got);
  if (rc != ERROR_SUCCESS) return Fail(win32::ErrorOf("RegQueryValueExW", static_cast<DWORD>(rc)));
  w.resize(got / sizeof(wchar_t));
  while (!w.empty() && w.back() == L'\0') w.pop_back();
  return w;
}

}  // namespace tarnel::platform::detail
