/*
 * Writes the text from zoneIdentifier into a named stream beside the file's content. The file must
 * exist before the stream is opened; the whole text then goes out in one write, and a failed step
 * is reported as a path error with an errno value.
 */
#include <windows.h>

#include <cerrno>

#include "internal/base/fsutil.hpp"
#include "internal/origin/origin.hpp"

namespace tarnel::origin {

Error Mark(const std::filesystem::path& file, std::string_view address) {
  std::wstring stream = file.wstring() + L":Zone.Identifier";
  std::string content = zoneIdentifier(address);
  auto fail = [&](DWORD code) {
    int e = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ENOENT
            : code == ERROR_ACCESS_DENIED                                ? EACCES
                                                                         : EIO;
    return Errorf("the file could not be marked as downloaded: %w", fsutil::MakePathError("open", file, e));
  };
  // Opening the stream of a missing file would make an empty file.
  if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) return fail(GetLastError());
  // CREATE_ALWAYS empties an existing stream, so a shorter mark keeps no tail of a longer one.
  HANDLE h =
      CreateFileW(stream.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(GetLastError());
  DWORD written = 0;
  BOOL ok = WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  // Read before CloseHandle, which may change the last error.
  DWORD code = GetLastError();
  CloseHandle(h);
  if (!ok || written != content.size()) return fail(code);
  return {};
}

}  // namespace tarnel::origin
