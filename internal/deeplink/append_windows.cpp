#include <windows.h>

#include <cerrno>

#include "internal/base/fsutil.hpp"
#include "internal/deeplink/append.hpp"

namespace tarnel::deeplink {

Error appendLine(const std::filesystem::path& path, std::string_view line) {
  HANDLE h =
      CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fsutil::MakePathError("open", path, EACCES);
  // Appends from other threads and processes must not land on the same end
  // of the file: the whole file is locked for the length of the write (wine
  // does not make appending writes atomic as Windows does).
  OVERLAPPED whole{};
  bool locked = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) != 0;
  DWORD written = 0;
  BOOL ok = WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  if (locked) UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &whole);
  CloseHandle(h);
  if (!ok) return fsutil::MakePathError("write", path, EIO);
  return {};
}

}  // namespace tarnel::deeplink
