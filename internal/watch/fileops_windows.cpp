/*
 * Carries out the watcher's file operations on Windows: paths arrive as UTF-8, are widened for the
 * Win32 calls, and a failed call comes back as an Error that names the operation and the path.
 * Handle closes what these functions open on early returns too, while openShared passes its raw
 * handle on to a ReadShared, which keeps it open for as long as the caller holds the object.
 * openSharedIn first asks dirIdentity about the root folder and only then goes on to openShared.
 * Nothing is kept between calls.
 */
#include <windows.h>

#include <cerrno>
#include <vector>

#include "internal/base/fsutil.hpp"
#include "internal/watch/fileops.hpp"

namespace tarnel::watch::detail {
namespace {

int errnoOf(DWORD code) {
  return fsutil::ErrnoOfWin32(code);
}

Error lastError(const char* op, const std::string& path) {
  return fsutil::MakePathError(op, fsutil::FromUtf8(path), errnoOf(GetLastError()));
}

// FILETIME counts 100 ns from 1601.
constexpr int64_t kEpochDiff = 116444736000000000LL;

FILETIME fileTimeOf(SysTime t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The Unix epoch itself gives 116444736000000000 ticks, and one second later gives 10000000
  // more. The two halves below split this 64-bit count.
  int64_t ticks = ns / 100 + kEpochDiff;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return ft;
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (ok()) CloseHandle(h_);
  }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  // Closes early so that the caller can see the result, which the destructor drops. Marking the
  // handle invalid, even after a failure, keeps the destructor from closing it twice.
  bool close() {
    BOOL r = CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return r != 0;
  }

 private:
  HANDLE h_;
};

class ReadShared : public SharedFile {
 public:
  ReadShared(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    DWORD got = 0;
    // ReadFile takes a 32-bit count: a request of exactly 4 GiB would be cut to 0 and look like
    // the end of the file. Capped at 1 GiB it is merely a short read, so a caller reads on until 0
    // comes back.
    DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (!ReadFile(h_.get(), buf, want, &got, nullptr)) return Fail(lastError("read", path_));
    return static_cast<size_t>(got);
  }

 private:
  Handle h_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<SharedFile>> openShared(const std::string& path) {
  // Sharing with readers only: the open fails while a writer has the file.
  HANDLE h = CreateFileW(fsutil::FromUtf8(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Taken before any other call, since building the error converts the path and could change the
    // thread's last error.
    DWORD code = GetLastError();
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) return Fail(ErrHeldForWriting);
    return Fail(fsutil::MakePathError("open", fsutil::FromUtf8(path), errnoOf(code)));
  }
  return std::unique_ptr<SharedFile>(new ReadShared(h, path));
}

Error removeFile(const std::string& path) {
  if (!DeleteFileW(fsutil::FromUtf8(path).c_str())) return lastError("remove", path);
  return {};
}

Error renameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target fails the move.
  if (!MoveFileExW(fsutil::FromUtf8(from).c_str(), fsutil::FromUtf8(to).c_str(), 0))
    return lastError("rename", from);
  return {};
}

Error copyNew(const std::string& from, const std::string& to) {
  Handle in(CreateFileW(fsutil::FromUtf8(from).c_str(), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                        FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in.ok()) return lastError("open", from);
  Handle out(CreateFileW(fsutil::FromUtf8(to).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  // Returns without the cleanup below: CREATE_NEW also fails when the target exists, and that file
  // belongs to someone else.
  if (!out.ok()) return lastError("open", to);
  auto fail = [&](const char* op, const std::string& p) {
    // The order matters: the error is read before the next calls overwrite it, and the target is
    // closed before its deletion because it was opened with no sharing at all.
    Error e = lastError(op, p);
    out.close();
    DeleteFileW(fsutil::FromUtf8(to).c_str());
    return e;
  };
  std::vector<char> buf(1 << 20);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in.get(), buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr))
      return fail("read", from);
    if (got == 0) break;
    DWORD put = 0;
    if (!WriteFile(out.get(), buf.data(), got, &put, nullptr) || put != got) return fail("write", to);
  }
  if (!out.close()) {
    Error e = lastError("close", to);
    DeleteFileW(fsutil::FromUtf8(to).c_str());
    return e;
  }
  return {};
}

Error setModTime(const std::string& path, SysTime t) {
  Handle h(CreateFileW(fsutil::FromUtf8(path).c_str(), FILE_WRITE_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.ok()) return lastError("chtimes", path);
  FILETIME ft = fileTimeOf(t);
  // The null pointers leave the creation and last access times as they are.
  if (!SetFileTime(h.get(), nullptr, nullptr, &ft)) return lastError("chtimes", path);
  return {};
}

std::string identityText(const DirIdentity& id) {
  return std::to_string(id.Device) + ":" + std::to_string(id.Inode);
}

// Windows opens no file relative to a folder's handle through this API: the
// folder is checked just before the file is opened by its path.
Result<std::unique_ptr<SharedFile>> openSharedIn(const std::string& root, const std::string& identity,
                                                 const std::string& path) {
  Result<DirIdentity> id = dirIdentity(root);
  if (!id) return Fail(id.error());
  // An empty identity skips only the comparison; dirIdentity has already refused a link or a
  // non-folder.
  if (!identity.empty() && identityText(*id) != identity) return Fail(ErrNotTheFolder);
  return openShared(path);
}

Result<DirIdentity> dirIdentity(const std::string& path) {
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS, and
  // FILE_FLAG_OPEN_REPARSE_POINT makes it open a link itself instead of its target.
  Handle h(CreateFileW(fsutil::FromUtf8(path).c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.ok()) return Fail(lastError("open", path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return Fail(lastError("stat", path));
  // Tested before the folder bit, because a link to a folder carries both attributes.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Fail(ErrIsLink);
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return Fail(ErrNotDir);
  return DirIdentity{.Device = info.dwVolumeSerialNumber,
                     .Inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace tarnel::watch::detail
