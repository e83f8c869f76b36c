/*
 * Holds the instance lock as a byte-range lock on an open file handle. Take opens or creates the
 * file, locks it and hands the handle to the returned object, whose destruction closes it.
 */
#include <windows.h>

#include "internal/base/fsutil.hpp"
#include "internal/platform/instance_lock.hpp"

namespace tarnel::platform {

struct InstanceLock::Impl {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Impl() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);  // closing releases the lock
  }
};

InstanceLock::~InstanceLock() = default;
InstanceLock::InstanceLock(InstanceLock&& o) noexcept = default;

Result<InstanceLock> InstanceLock::Take(const std::filesystem::path& path) {
  auto impl = std::make_unique<Impl>();
  // Full sharing lets a second process open the file too, so the conflict shows up at LockFileEx
  // as ErrLockHeld and not as a failed open.
  impl->h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (impl->h == INVALID_HANDLE_VALUE) {
    return Fail(
        Errorf("open %s: system error %d", fsutil::ToUtf8(path), static_cast<int64_t>(GetLastError())));
  }
  OVERLAPPED ov{};
  // Locks one byte at offset 0, taken from the zeroed OVERLAPPED. Windows allows a range past the
  // end, so an empty file will do.
  if (!LockFileEx(impl->h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    DWORD err = GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING)
      return Fail(Errorf("%s: %w", fsutil::ToUtf8(path), ErrLockHeld));
    return Fail(Errorf("lock %s: system error %d", fsutil::ToUtf8(path), static_cast<int64_t>(err)));
  }
  InstanceLock l;
  l.impl_ = std::move(impl);
  return l;
}

}  // namespace tarnel::platform
