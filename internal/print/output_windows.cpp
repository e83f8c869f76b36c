#include <windows.h>

#include "internal/base/win32_windows.hpp"
#include "internal/print/output.hpp"

namespace tarnel::print::detail {

Result<NewFile> NewFile::Create(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(win32::LastError("CreateFileW " + path.string()));
  return NewFile(reinterpret_cast<intptr_t>(h));
}

NewFile::~NewFile() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Error NewFile::Write(std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 20) ? (1u << 20) : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), data.data(), chunk, &n, nullptr)) {
      return win32::LastError("WriteFile");
    }
    data.remove_prefix(n);
  }
  return {};
}

Error NewFile::Close() {
  intptr_t h = std::exchange(handle_, -1);
  if (h != -1 && !CloseHandle(reinterpret_cast<HANDLE>(h))) return win32::LastError("CloseHandle");
  return {};
}

Error renameFile(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) {
  // Without MOVEFILE_REPLACE_EXISTING a taken name fails in the same step.
  DWORD flags = replace ? MOVEFILE_REPLACE_EXISTING : 0;
  if (!MoveFileExW(from.c_str(), to.c_str(), flags)) return win32::LastError("MoveFileExW " + to.string());
  return {};
}

}  // namespace tarnel::print::detail
