/*
 * Implements the file helpers on Win32 calls and std::filesystem, reducing system codes to errno
 * values so that errors match those on POSIX. An atomic write removes a stale .tmp, creates a new
 * one unshared, writes, flushes, closes, and then moves it over the target. Modes passed when
 * creating files or folders are ignored, since access lists govern them. Reparse points stand for
 * symbolic links throughout, which takes in junctions.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <system_error>

#include "internal/base/fsutil.hpp"

namespace tarnel::fsutil {

namespace {

// Sole owner of a Win32 handle: the destructor closes it on early returns, and copying is
// forbidden because two owners would close it twice. INVALID_HANDLE_VALUE marks that nothing is
// held.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit Handle(HANDLE x) : h(x) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  bool Close() {
    BOOL ok = CloseHandle(h);
    // Cleared even when closing failed, so that the destructor does not close the same value
    // again.
    h = INVALID_HANDLE_VALUE;
    return ok != 0;
  }
};

int errnoOf(DWORD code) {
  return ErrnoOfWin32(code);
}

// An error_code in the generic category already holds an errno value; otherwise the value is taken
// as a Win32 code and mapped. So 5 from the system category, ERROR_ACCESS_DENIED, becomes EACCES.
int errnoOf(const std::error_code& ec) {
  if (ec.category() == std::generic_category()) return ec.value();
  return errnoOf(static_cast<DWORD>(ec.value()));
}

// Call it right after the failing call: another Win32 call in between may replace the thread's
// last error.
Error lastError(std::string_view op, const std::filesystem::path& path) {
  return MakePathError(op, path, errnoOf(GetLastError()));
}

// The attributes are those of the link itself, not of its target. A missing path has none and
// answers false.
bool isReparsePoint(const std::filesystem::path& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

Error RefuseSymlink(const std::filesystem::path& path) {
  if (isReparsePoint(path)) return MakePathError("open", path, ErrSymlink);
  return {};
}

// _O_BINARY keeps bytes as they are; in text mode a written "\n" would become "\r\n". _O_EXCL
// makes an existing name fail with EEXIST.
Result<Fd> CreateNew(const std::filesystem::path& path, uint32_t) {
  // The folder's access list decides who reads the file.
  Fd f(::_wopen(path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE));
  if (!f) return Fail(MakePathError("open", path, errno));
  return f;
}

Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data, const WriteOptions& opt) {
  if (opt.refuse_symlink) {
    if (Error e = RefuseSymlink(path)) return e;
  }
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  // Only a missing file is passed over. When the folder itself is missing the code is
  // ERROR_PATH_NOT_FOUND, so the write already ends here, with ENOENT under "remove".
  if (!DeleteFileW(tmp.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return lastError("remove", tmp);
  // Modes do not apply here: the folder's access list decides who reads the file.
  Handle f(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (f.h == INVALID_HANDLE_VALUE) return lastError("open", tmp);
  // The handle is closed first because the file was opened without sharing and could not be
  // deleted while open. The error passed in was built earlier, so these calls cannot disturb it.
  auto failed = [&](Error e) {
    if (f.h != INVALID_HANDLE_VALUE) f.Close();
    DeleteFileW(tmp.c_str());
    return e;
  };
  while (!data.empty()) {
    // WriteFile counts in 32 bits, so a larger size would be cut short. 2.5 GiB goes out as 1 GiB,
    // 1 GiB and 0.5 GiB.
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(f.h, data.data(), chunk, &written, nullptr)) return failed(lastError("write", tmp));
    data.remove_prefix(written);
  }
  if (opt.sync && !FlushFileBuffers(f.h)) return failed(lastError("sync", tmp));
  // The close must precede the move: a share mode of 0 would make MoveFileExW fail with a sharing
  // violation.
  if (!f.Close()) return failed(lastError("close", tmp));
  // Write-through makes the call return only once the move is on the disk, the part that the
  // folder's fsync plays on Linux.
  DWORD flags = MOVEFILE_REPLACE_EXISTING | (opt.sync ? MOVEFILE_WRITE_THROUGH : 0);
  if (!MoveFileExW(tmp.c_str(), path.c_str(), flags)) return failed(lastError("rename", path));
  return {};
}

Result<std::string> ReadFile(const std::filesystem::path& path, const ReadOptions& opt) {
  if (opt.refuse_symlink && isReparsePoint(path)) return Fail(MakePathError("open", path, ErrSymlink));
  // Full sharing lets others write, rename or delete the file while it is read. A folder fails at
  // this open, as FILE_FLAG_BACKUP_SEMANTICS is not given.
  Handle f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (f.h == INVALID_HANDLE_VALUE) return Fail(lastError("open", path));
  // Pipes and consoles report another type and are turned away before a read could wait on them.
  if (opt.regular_only && GetFileType(f.h) != FILE_TYPE_DISK) {
    return Fail(MakePathError("read", path, ErrNotRegular));
  }
  LARGE_INTEGER size{};
  if (GetFileSizeEx(f.h, &size) && opt.max_bytes && static_cast<uint64_t>(size.QuadPart) > opt.max_bytes) {
    return Fail(MakePathError("read", path, ErrTooLarge));
  }
  std::string out;
  char buf[65536];
  while (true) {
    DWORD n = 0;
    // The leading :: picks the Win32 function; without it the name would resolve to the ReadFile
    // of this namespace. Success with 0 bytes is the end of the file.
    if (!::ReadFile(f.h, buf, sizeof buf, &n, nullptr)) return Fail(lastError("read", path));
    if (n == 0) break;
    out.append(buf, n);
    // Checked again while reading, as the file may grow after its size was taken.
    if (opt.max_bytes && out.size() > opt.max_bytes) return Fail(MakePathError("read", path, ErrTooLarge));
  }
  return out;
}

Error MkdirAll(const std::filesystem::path& path, uint32_t) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return {};
  if (std::filesystem::exists(path, ec)) return MakePathError("mkdir", path, ENOTDIR);
  std::filesystem::create_directories(path, ec);
  // Another process may have made the folder in the meantime, so an error counts only if there is
  // still no folder.
  if (ec && !std::filesystem::is_directory(path)) return MakePathError("mkdir", path, errnoOf(ec));
  return {};
}

Error MkdirOwnerOnly(const std::filesystem::path& path) {
  if (Error e = RefuseSymlink(path)) return e;
  // Who may enter the folder is set by its access list, which the callers
  // that need it apply through the platform's access-control seam.
  return MkdirAll(path, 0700);
}

Result<uint32_t> Mode(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(st)) return Fail(MakePathError("lstat", path, ENOENT));
  return static_cast<uint32_t>(st.permissions()) & 07777u;
}

Error Chmod(const std::filesystem::path& path, uint32_t mode) {
  std::error_code ec;
  // Windows keeps only the read-only attribute from these bits: 0444 sets it and 0644 clears it.
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode), ec);
  if (ec) return MakePathError("chmod", path, errnoOf(ec));
  return {};
}

Error RemoveIfExists(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return MakePathError("remove", path, errnoOf(ec));
  return {};
}

// Several codes share one errno value: a missing file and a missing parent folder are both ENOENT,
// and a file locked or held open by another process reads as EACCES. Codes not listed become EIO,
// so add a case when callers need to tell one apart.
int ErrnoOfWin32(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

Result<EntryInfo> Lstat(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(FromUtf8(path).c_str(), GetFileExInfoStandard, &data)) {
    DWORD code = GetLastError();
    return Fail(MakePathError("lstat", FromUtf8(path), ErrnoOfWin32(code)));
  }
  EntryInfo info;
  // Tested first because a link to a folder carries the directory attribute too and would
  // otherwise pass for a folder.
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    info.kind = EntryKind::Link;  // links and junctions alike
  } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    info.kind = EntryKind::Dir;
  } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) {
    info.kind = EntryKind::Other;
  } else {
    info.kind = EntryKind::Regular;
  }
  // The size comes in two 32-bit halves: high 1 and low 0 make 4294967296 bytes. Widening before
  // the shift keeps the high half.
  info.size = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  // FILETIME counts 100 ns from 1601.
  constexpr int64_t kEpochDiff = 116444736000000000LL;
  const FILETIME& ft = data.ftLastWriteTime;
  // 10,000,000 ticks above kEpochDiff become 1,000,000,000 ns, one second after the epoch of
  // SysTime.
  int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  info.mtime = SysTime(
      std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds((ticks - kEpochDiff) * 100)));
  return info;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // Either separator at the end is accepted, so "C:/x/" gains none, while "C:\x" gets a backslash.
  if (out.empty() || (out.back() != '\\' && out.back() != '/')) out += '\\';
  out += name;
  return out;
}

std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace tarnel::fsutil
