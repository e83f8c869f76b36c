#include <windows.h>

#include "internal/base/win32_windows.hpp"
#include "internal/print/print_file.hpp"

namespace tarnel::print::detail {

namespace {

std::filesystem::path exeFolder() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf).parent_path();
    }
    buf.resize(buf.size() * 2);
  }
}

std::string environment(const char* name) {
  std::wstring wname = win32::Widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return win32::Narrow(value);
}

}  // namespace

std::vector<std::filesystem::path> platformSumatraCandidates(const std::string& configured) {
  return sumatraCandidates(configured, exeFolder(), environment);
}

}  // namespace tarnel::print::detail
