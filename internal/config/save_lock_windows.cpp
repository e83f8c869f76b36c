/*
 * Holds an exclusive lock on a file, one that other processes honour, for as long as the SaveLock
 * object lives. Take opens or creates the file, retries the lock every 20 ms for about ten
 * seconds, then moves the open handle into the object it returns.
 */
#include <windows.h>

#include <chrono>
#include <thread>

#include "internal/base/fsutil.hpp"
#include "internal/config/save_lock.hpp"

namespace {}  // namespace

namespace tarnel::config {

struct SaveLock::Impl {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Impl() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);  // closing releases the lock
  }
};

SaveLock::~SaveLock() = default;
SaveLock::SaveLock(SaveLock&& o) noexcept = default;

Result<SaveLock> SaveLock::Take(const std::filesystem::path& path) {
  auto impl = std::make_unique<Impl>();
  impl->h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  if (impl->h == INVALID_HANDLE_VALUE) {
    return Fail(
        Errorf("open %s: system error %d", fsutil::ToUtf8(path), static_cast<int64_t>(GetLastError())));
  }
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    OVERLAPPED ov{};
    // The zeroed OVERLAPPED makes this byte 0, one byte long; the range may lie past the end of an
    // empty file.
    if (LockFileEx(impl->h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) break;
    DWORD err = GetLastError();
    // These two codes mean another holder has the byte, so waiting can help; on other errors
    // Impl's destructor closes the handle.
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) {
      return Fail(Errorf("lock %s: system error %d", fsutil::ToUtf8(path), static_cast<int64_t>(err)));
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      return Fail(Errorf("config: %s is locked by another process", fsutil::ToUtf8(path)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  SaveLock l;
  l.impl_ = std::move(impl);
  return l;
}

}  // namespace tarnel::config
