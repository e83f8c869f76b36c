// Helpers of the Windows sides in this folder: UTF-8 and UTF-16 texts, system
// error texts, and reading a text value of an open registry key.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace tarnel::platform::detail {

inline std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

inline std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// The system's message for an error code, without its line end.
inline std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? narrow(std::wstring_view(buf, n)) : "Windows error " + std::to_string(code);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

inline Error systemError(std::string_view what, DWORD code) {
  return NewError(std::string(what) + ": " + systemMessage(code));
}

// A REG_SZ or REG_EXPAND_SZ value of an open key, without its final NULs.
inline Result<std::wstring> queryText(HKEY key, const wchar_t* name) {
  DWORD type = 0, size = 0;
  LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return Fail(systemError("registry", static_cast<DWORD>(rc)));
  if (type != REG_SZ && type != REG_EXPAND_SZ) return Fail(NewError("registry: the value is not a text"));
  std::wstring w(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = static_cast<DWORD>(w.size() * sizeof(wchar_t));
  rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(w.data()), &got);
  if (rc != ERROR_SUCCESS) return Fail(systemError("registry", static_cast<DWORD>(rc)));
  w.resize(got / sizeof(wchar_t));
  while (!w.empty() && w.back() == L'\0') w.pop_back();
  return w;
}

}  // namespace tarnel::platform::detail
