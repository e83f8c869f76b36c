#include <windows.h>

#include <string>

#include "internal/config/registry_links.hpp"

namespace tarnel::config::detail {

// Opening the folder itself (not a link's target name) and asking for its
// final name resolves junctions and symbolic links and gives the long names
// in their stored letter case.
std::optional<std::filesystem::path> resolveLinks(const std::filesystem::path& p) {
  HANDLE h = CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  if (n >= buf.size()) {
    buf.assign(n + 1, L'\0');
    n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  }
  CloseHandle(h);
  if (n == 0 || n >= buf.size()) return std::nullopt;
  buf.resize(n);

  // "\\?\C:\x" -> "C:\x"; "\\?\UNC\server\share" -> "\\server\share".
  if (buf.starts_with(L"\\\\?\\UNC\\")) {
    buf = L"\\\\" + buf.substr(8);
  } else if (buf.starts_with(L"\\\\?\\")) {
    buf = buf.substr(4);
  }
  if (buf.size() >= 2 && buf[1] == L':' && buf[0] >= L'a' && buf[0] <= L'z') buf[0] = buf[0] - L'a' + L'A';
  return std::filesystem::path(buf);
}

}  // namespace tarnel::config::detail
