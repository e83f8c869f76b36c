/*
 * Creates, writes, renames and removes files in one output folder on Windows. OutputDir::Open
 * checks the folder and keeps a handle to it, and later calls join their names to the stored path,
 * so that open handle is what stops the folder being swapped between calls. Create hands out a
 * NewFile that owns its own handle, with -1 meaning none. That file is opened without sharing, so
 * it has to be closed before Rename or Remove can act on it.
 */
#include <windows.h>

#include "internal/base/fsutil.hpp"
#include "internal/base/win32_windows.hpp"
#include "internal/print/output.hpp"

namespace tarnel::print::detail {

NewFile::~NewFile() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Goes on from the count WriteFile reports, in chunks of at most 1 MiB, so that a size_t length
// always fits the DWORD parameter: 2.5 MiB goes out as 1, 1 and 0.5 MiB. An error part way leaves
// the earlier chunks in the file.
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

Error NewFile::MakeReadable() {
  return {};  // the folder's inherited permissions stand
}

Error NewFile::Close() {
  // The handle is given up before it is closed, so neither a second Close nor the destructor
  // closes it again, even when CloseHandle fails.
  intptr_t h = std::exchange(handle_, -1);
  if (h != -1 && !CloseHandle(reinterpret_cast<HANDLE>(h))) return win32::LastError("CloseHandle");
  return {};
}

Result<OutputDir> OutputDir::Open(const std::filesystem::path& folder) {
  // The folder itself (a junction or link in its place is opened as what it
  // is, not followed), shared for reading and writing but not for deleting:
  // while it is held it can be neither renamed nor removed.
  HANDLE h = CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(win32::LastError("CreateFileW " + fsutil::ToUtf8(folder)));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    // The error is taken before CloseHandle, which could overwrite the thread's last error.
    Error e = win32::LastError("GetFileInformationByHandle");
    CloseHandle(h);
    return Fail(e);
  }
  // The reparse check comes before the folder check because a junction also carries the directory
  // attribute and would pass as a plain folder.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    CloseHandle(h);
    return Fail(Errorf("%s: %w", fsutil::ToUtf8(folder), ErrReplacedFolder));
  }
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    return Fail(Errorf("%s: not a folder", fsutil::ToUtf8(folder)));
  }
  // Volume serial and 64-bit file index together tell one folder from another whatever its path.
  // The high half is widened before the shift: serial 7, high 1 and low 5 give "7:4294967301".
  std::string identity =
      std::to_string(info.dwVolumeSerialNumber) + ":" +
      std::to_string((static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
  return OutputDir(folder, std::move(identity), reinterpret_cast<intptr_t>(h));
}

OutputDir::~OutputDir() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::filesystem::path OutputDir::PathOf(const std::string& name) const {
  return folder_ / fsutil::FromUtf8(name);
}

// Only a definite "not found" counts as free. Another failure, such as access denied, answers
// taken, so a name that can't be examined is not offered as free.
bool OutputDir::Taken(const std::string& name) const {
  DWORD attrs = GetFileAttributesW(PathOf(name).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) return true;
  DWORD err = GetLastError();
  return err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND;
}

Result<NewFile> OutputDir::Create(const std::string& name) const {
  std::filesystem::path path = PathOf(name);
  // CREATE_NEW makes the existence test and the creation one step, so two creators can't both get
  // the same name.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  // A taken name answers fsutil::ErrExist.
  if (h == INVALID_HANDLE_VALUE) return Fail(win32::LastError("CreateFileW " + fsutil::ToUtf8(path)));
  return NewFile(reinterpret_cast<intptr_t>(h));
}

Error OutputDir::Rename(const std::string& from, const std::string& to, bool replace) const {
  // Without MOVEFILE_REPLACE_EXISTING a taken name fails in the same step.
  DWORD flags = replace ? MOVEFILE_REPLACE_EXISTING : 0;
  if (!MoveFileExW(PathOf(from).c_str(), PathOf(to).c_str(), flags))
    return win32::LastError("MoveFileExW " + fsutil::ToUtf8(PathOf(to)));
  return {};
}

void OutputDir::Remove(const std::string& name) const {
  // The result is dropped: a file that is absent or still open gives the caller no sign.
  DeleteFileW(PathOf(name).c_str());
}

}  // namespace tarnel::print::detail
