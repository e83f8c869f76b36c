// Wide-character calls throughout: a UTF-8 path given to the C runtime's
// narrow calls would be read in the ANSI code page. Descriptors are made
// from handles where the runtime has no flag for what is needed (no link
// followed, the name removed on close).
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

#include "internal/base/fsutil.hpp"
#include "internal/base/win32_windows.hpp"
#include "internal/data/datafile_io.hpp"

namespace tarnel::data::io {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int failLast() {
  errno = fsutil::ErrnoOfWin32(GetLastError());
  return -1;
}

int64_t nsSinceEpoch(FILETIME t) {
  // FILETIME counts 100 ns from 1601; the epoch is 11644473600 s later.
  int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  return (ticks - 116444736000000000LL) * 100;
}

// A descriptor owning h, or -1 (h closed) when the runtime has none left.
int adopt(HANDLE h, int flags) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
  }
  return fd;
}

}  // namespace

int stat(const std::string& path, Facts& out) {
  HANDLE h = CreateFileW(win32::Widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failLast();
  BY_HANDLE_FILE_INFORMATION info{};
  BOOL ok = GetFileInformationByHandle(h, &info);
  DWORD code = GetLastError();
  CloseHandle(h);
  if (!ok) {
    errno = fsutil::ErrnoOfWin32(code);
    return -1;
  }
  out.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  out.writable = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
  out.dev = info.dwVolumeSerialNumber;
  out.ino = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  out.links = info.nNumberOfLinks;
  out.size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  out.mtime_ns = nsSinceEpoch(info.ftLastWriteTime);
  out.mode = out.writable ? 0600 : 0400;
  return 0;
}

int openRead(const std::string& path) {
  return _wopen(win32::Widen(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

int openOverwrite(const std::string& path) {
  HANDLE h = CreateFileW(win32::Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failLast();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(h);
    errno = ELOOP;
    return -1;
  }
  FILE_END_OF_FILE_INFO end{};
  if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)) {
    int r = failLast();
    CloseHandle(h);
    return r;
  }
  return adopt(h, _O_WRONLY);
}

int openReadThenRemove(const std::string& path) {
  HANDLE h =
      CreateFileW(win32::Widen(path).c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    int r = failLast();
    DeleteFileW(win32::Widen(path).c_str());
    return r;
  }
  return adopt(h, _O_RDONLY);
}

int64_t seek(int fd, int64_t offset) {
  return _lseeki64(fd, offset, SEEK_SET);
}

int setMode(int, uint32_t) {
  // Only the read-only attribute would follow, and a read-only file is never
  // rewritten: the access list the new file takes from its folder stands.
  return 0;
}

int sync(int fd) {
  return _commit(fd);
}

int remove(const std::string& path) {
  return _wunlink(win32::Widen(path).c_str());
}

int replace(const char* from, const char* to) {
  if (!MoveFileExW(win32::Widen(from).c_str(), win32::Widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return failLast();
  return 0;
}

std::optional<std::string> realPath(const std::string& path) {
  HANDLE h = CreateFileW(win32::Widen(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    failLast();
    return std::nullopt;
  }
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  }
  DWORD code = GetLastError();
  CloseHandle(h);
  if (n == 0 || n >= buf.size()) {
    errno = fsutil::ErrnoOfWin32(code);
    return std::nullopt;
  }
  buf.resize(n);
  // The answer carries the long-path prefix, which plain calls do not need.
  std::wstring_view v(buf);
  if (v.starts_with(L"\\\\?\\UNC\\")) return "\\\\" + win32::Narrow(v.substr(8));
  if (v.starts_with(L"\\\\?\\")) return win32::Narrow(v.substr(4));
  return win32::Narrow(v);
}

}  // namespace tarnel::data::io
