/*
 * Holds the instance lock as an flock on an open descriptor. Take hands that descriptor to the
 * returned object, and destroying the object closes it.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/fsutil.hpp"
#include "internal/platform/instance_lock.hpp"

namespace tarnel::platform {

struct InstanceLock::Impl {
  int fd = -1;
  ~Impl() {
    if (fd >= 0) ::close(fd);  // closing releases the lock
  }
};

InstanceLock::~InstanceLock() = default;
InstanceLock::InstanceLock(InstanceLock&& o) noexcept = default;

Result<InstanceLock> InstanceLock::Take(const std::filesystem::path& path) {
  auto impl = std::make_unique<Impl>();
  // O_CLOEXEC matters for the lock too: a program started from here would otherwise inherit the
  // descriptor and keep the lock after this process ends.
  impl->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (impl->fd < 0) return Fail(fsutil::MakePathError("open", path, errno));
  while (::flock(impl->fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    // A signal interrupted the call, which says nothing about the lock, so try again.
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK) return Fail(Errorf("%s: %w", path.string(), ErrLockHeld));
    return Fail(fsutil::MakePathError("flock", path, err));
  }
  InstanceLock l;
  l.impl_ = std::move(impl);
  return l;
}

}  // namespace tarnel::platform
