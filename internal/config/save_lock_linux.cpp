/*
 * Holds a flock on the lock file for as long as the SaveLock owning its descriptor lives. Take
 * puts the descriptor into Impl at once, so its error returns close it too.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "internal/base/fsutil.hpp"
#include "internal/config/save_lock.hpp"

namespace tarnel::config {

struct SaveLock::Impl {
  int fd = -1;
  ~Impl() {
    if (fd >= 0) ::close(fd);  // closing releases the lock
  }
};

// Defined here because unique_ptr can destroy Impl only where the type is complete.
SaveLock::~SaveLock() = default;
SaveLock::SaveLock(SaveLock&& o) noexcept = default;

Result<SaveLock> SaveLock::Take(const std::filesystem::path& path) {
  auto impl = std::make_unique<Impl>();
  // O_CLOEXEC matters for the lock: a started program that inherited the descriptor would keep it
  // held after this process closes its own.
  impl->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (impl->fd < 0) return Fail(fsutil::MakePathError("open", path, errno));
  // Another save holds it for milliseconds; a holder that hangs must not hang
  // this process too.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // LOCK_NB makes flock return at once, so the loop can watch the deadline between tries.
  while (::flock(impl->fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return Fail(fsutil::MakePathError("flock", path, err));
    if (std::chrono::steady_clock::now() >= give_up) {
      return Fail(Errorf("config: %s is locked by another process", path.string()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  SaveLock l;
  l.impl_ = std::move(impl);
  return l;
}

}  // namespace tarnel::config
