#include <windows.h>

#include "internal/platform/machine.hpp"
#include "internal/platform/registry_windows.hpp"

namespace tarnel::platform {

namespace {

// A key of HKEY_LOCAL_MACHINE opened for reading values in the 64-bit view,
// closed when it goes out of scope.
struct OpenKey {
  HKEY h = nullptr;
  explicit OpenKey(const wchar_t* path) {
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &h) != ERROR_SUCCESS)
      h = nullptr;
  }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  ~OpenKey() {
    if (h) RegCloseKey(h);
  }
};

// A text value (REG_SZ) of an open key, or empty.
std::string textValue(HKEY key, const wchar_t* name) {
  Result<std::wstring> w = detail::queryText(key, name);
  return w ? detail::narrow(*w) : std::string();
}

}  // namespace

std::string MachineGUID() {
  OpenKey key(L"SOFTWARE\\Microsoft\\Cryptography");
  if (!key.h) return "";
  return textValue(key.h, L"MachineGuid");
}

OSVersionValues ReadOSVersionValues() {
  OSVersionValues v;
  OpenKey key(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  if (!key.h) return v;
  v.Found = true;
  v.DisplayVersion = textValue(key.h, L"DisplayVersion");
  v.Build = textValue(key.h, L"CurrentBuild");
  return v;
}

Result<std::string> HostName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n)) {
    return Fail(win32::LastError("GetComputerNameExW"));
  }
  return detail::narrow(std::wstring(buf, n));
}

}  // namespace tarnel::platform
